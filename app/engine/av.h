#pragma once
// In-process decoding of clips for the kvq video output: raw NV12 frames, or H.264/H.265
// access units paired with the frames they were made from, with the clip's sound as
// interleaved float stereo at 48 kHz; and the quick frame-rate and decodability probes.
//
// A decode thread owns its job. Its senders are the only ones, so when the thread ends,
// for whatever reason, both channels close; the playout stops a thread by dropping the
// frame (or unit) receiver, which makes the next send fail.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bounded_queue.h"
#include "engine/audio_convert.h"
#include "engine/frame_rate.h"
#include "engine/nv12.h"
#include "engine/preview.h"

namespace vorn::engine {

// Capacities the playout gives the channels.
constexpr size_t kFrameChannelCapacity = 4;
constexpr size_t kAudioChannelCapacity = 8;

// Every sixth output frame refreshes the preview still.
constexpr uint64_t kPreviewEveryNthFrame = 6;

struct Nv12DecodeJob {
  std::optional<double> end_secs;  // out point in source seconds; none: to the end
  std::string path;
  Sender<Nv12Frame> video_sender;
  Sender<AudioChunk> audio_sender;
  double start_secs = 0.0;
  SharedPreviewSlot preview;  // null: no preview updates
  uint32_t out_width = 0;
  uint32_t out_height = 0;
  // The output's frame rate, whose grid the pictures are put on; unset: the stream's.
  std::optional<FrameRate> rate = {};
  // Where each further pass of a looping clip starts, and whether one follows (asked at
  // each pass end; unset: none).
  double in_secs = 0.0;
  std::function<bool()> loop_again = {};
};

// Body of one decode thread per raw clip.
void nv12_decode_thread(Nv12DecodeJob job);

class SpareEncoder;

struct EncodedUnit {
  std::vector<uint8_t> data;     // one Annex-B access unit
  std::optional<Nv12Frame> raw;  // the frame it was encoded from; none for the final flush
};

struct EncodeJob {
  std::optional<double> end_secs;
  std::string path;
  std::string encoder_name;
  Sender<EncodedUnit> unit_sender;
  Sender<AudioChunk> audio_sender;
  double start_secs = 0.0;
  SharedPreviewSlot preview;
  bool fps_given = false;
  uint32_t fps_num = 0;
  uint32_t fps_den = 0;
  uint32_t out_width = 0;
  uint32_t out_height = 0;
  uint32_t bitrate_kbps = 0;
  uint32_t gop = 0;
  bool vaapi = false;
  bool hevc = false;
  // The output's encoder opened ahead, if it keeps one: taken when it fits the clip, and
  // the next one opened once the clip's first unit is out.
  std::shared_ptr<SpareEncoder> spare;
  // Whether anyone takes the pictures raw beside the units (the shared-memory ring's
  // readers); unset: always. A picture nobody takes is not copied out of the encoder's
  // input: at 1080p that copy and its fresh pages cost more than a tenth of the encode.
  std::function<bool()> raw_wanted;
  // As for a raw clip: the in point of a further pass and whether one follows.
  double in_secs = 0.0;
  std::function<bool()> loop_again = {};
};

// Body of one encode thread per clip on an encoded kvq video output.
void encoded_decode_thread(EncodeJob job);

// The rate to encode at: the given one when both parts are at least 1, else the stream's
// average rate when both parts are above 0, else 30/1.
FrameRate choose_frame_rate(std::optional<FrameRate> given, AVRational stream_avg);

// The average rate of the first video stream that has one; 30/1 on any failure. Blocking.
FrameRate probe_frame_rate(const std::string& path);

// Whether the in-process decoder can decode a picture of the file (true without a video
// stream). Blocking; never logs.
bool probe_video_decodable(const std::string& path);

}  // namespace vorn::engine
