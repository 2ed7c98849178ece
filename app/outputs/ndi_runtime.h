#pragma once
// The NDI runtime as the NDI output uses it: a process-wide, counted acquisition of the
// runtime, the one sender, the picture and sound records it takes, and the runtime's
// location for the setup checks.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vorn::outputs {

// Sound on the NDI output: 1,600 stereo frames at 48 kHz per audio frame (1/30 s), which
// is one chunk of the audio pipe.
inline constexpr uint32_t kNdiSampleRate = 48000;
inline constexpr uint32_t kNdiChannels = 2;
inline constexpr size_t kNdiChunkSamples = 1600;
inline constexpr size_t kNdiChunkFloats = kNdiChunkSamples * kNdiChannels;
// A stopped clip is followed by this many silent audio frames.
inline constexpr int kSilenceBurstFrames = 16;

// One acquisition of the runtime: the first initialises it, the release of the last one
// ends it. A failed initialisation acquires nothing; the next attempt tries again.
class NdiRuntime {
 public:
  // Error "Failed to initialize the NDI runtime: NDIlib_initialize failed".
  static Result<NdiRuntime> acquire();
  NdiRuntime(NdiRuntime&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  NdiRuntime& operator=(NdiRuntime&&) = delete;
  NdiRuntime(const NdiRuntime&) = delete;
  ~NdiRuntime();

 private:
  NdiRuntime() = default;
  bool held_ = false;
};

// A BGRA picture with the frame rate it is sent at.
struct NdiVideoFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t fps_num = 30;
  int32_t fps_den = 1;
  std::vector<uint8_t> data;  // width x height x 4 bytes, rows top to bottom
};

// Opaque black at 30/1: every byte 0 but each pixel's alpha.
NdiVideoFrame ndi_black_frame(uint32_t width, uint32_t height);

// The NDI source. It holds its own acquisition of the runtime for its lifetime; its end
// flushes the runtime's queue and destroys the instance.
class NdiSender {
 public:
  // Refuses an empty or all-white-space name ("Invalid configuration: ...") and one with a
  // NUL byte ("Invalid CString: ..."); a runtime that makes no instance gives "Failed to
  // initialize the NDI runtime: Failed to create NDI send instance".
  static Result<NdiSender> create(std::string_view name);
  NdiSender(NdiSender&& o) noexcept;
  NdiSender& operator=(NdiSender&&) = delete;
  NdiSender(const NdiSender&) = delete;
  ~NdiSender();

  // Blocks until the runtime's video clock takes the picture (about one frame period
  // after the previous one).
  void send_video(const NdiVideoFrame& frame) const { send_video(frame, frame.fps_num, frame.fps_den); }
  // The same picture at another rate: the clock gives it that rate's interval after the
  // picture before it (a clip's black at the clip's rate follows its last picture by one of
  // the clip's frame intervals).
  void send_video(const NdiVideoFrame& frame, int32_t fps_num, int32_t fps_den) const;
  // `interleaved` is one chunk of 3,200 floats, left/right; it goes out planar. A block of
  // any other length is not sent. Never waits.
  void send_audio(std::span<const float> interleaved) const;
  // 16 silent audio frames back to back.
  void send_silence_burst() const;

 private:
  NdiSender(void* instance, NdiRuntime runtime) : instance_(instance), runtime_(std::move(runtime)) {}
  void* instance_ = nullptr;
  NdiRuntime runtime_;
  mutable std::vector<float> planar_;  // scratch, reused for every audio frame
};

// True when `name` is empty or holds only Unicode white space.
bool blank_sender_name(std::string_view name);

// Where the runtime library is, as the shim reports it (invalid UTF-8 replaced); none when
// the shim answers null. Works whether the NDI output runs or not.
std::optional<std::string> ndi_runtime_path();

}  // namespace vorn::outputs
