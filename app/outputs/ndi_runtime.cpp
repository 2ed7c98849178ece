/*
 * Wraps the NDI library for one sender at a time: a locked holder count decides when the runtime
 * starts and ends, and the sender keeps one acquisition beside its instance. Creation checks the
 * name, acquires the runtime, then makes the instance; teardown goes the other way. Pictures and
 * sound are checked for size before a record pointing at their memory is passed on.
 */
#include "outputs/ndi_runtime.h"

#include <mutex>

#include "core/process.h"
#include "ndi_shim.h"

namespace vorn::outputs {
namespace {

// `mu` covers the initialise and destroy calls as well as `holders`, so neither can overlap the
// other.
struct RuntimeCount {
  std::mutex mu;
  int holders = 0;
};
RuntimeCount& runtime_count() {
  static auto* c = new RuntimeCount;  // outlives every sender, whatever order statics end in
  return *c;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The next code point of `s` at `i` (advanced); a byte that starts no valid sequence is
// returned as itself, which is never white space above 0x7F.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // A stray or cut-off sequence gives 0xFFFD and skips one byte, so a name holding one does not
  // count as blank.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits: for C2 A0 the mask is 0x1F, leaving 2, and the loop makes
  // (2 << 6) | 0x20 = 0xA0, a no-break space.
  char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

}  // namespace

Result<NdiRuntime> NdiRuntime::acquire() {
  auto& count = runtime_count();
  std::lock_guard lock(count.mu);
  // Counted only after success, so a failed start leaves `holders` at 0 and nothing to release.
  if (count.holders == 0 && !NDIlib_initialize())
    return Error("Failed to initialize the NDI runtime: NDIlib_initialize failed");
  ++count.holders;
  NdiRuntime r;
  r.held_ = true;
  return r;
}

NdiRuntime::~NdiRuntime() {
  // A moved-from handle has `held_` false, so each acquisition is released once.
  if (!held_) return;
  auto& count = runtime_count();
  std::lock_guard lock(count.mu);
  if (--count.holders == 0) NDIlib_destroy();
}

NdiVideoFrame ndi_black_frame(uint32_t width, uint32_t height) {
  NdiVideoFrame f{.width = width, .height = height, .fps_num = 30, .fps_den = 1, .data = {}};
  // Widened first so the product is not computed in 32 bits; 1920x1080 takes 8,294,400 bytes.
  f.data.assign(size_t{width} * height * 4, 0);
  for (size_t i = 3; i < f.data.size(); i += 4) f.data[i] = 255;
  return f;
}

bool blank_sender_name(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    if (!is_white_space(next_code_point(name, i))) return false;
  }
  return true;
}

Result<NdiSender> NdiSender::create(std::string_view name) {
  if (blank_sender_name(name))
    return Error("Invalid configuration: Sender name cannot be empty or contain only whitespace");
  // The C string would end at the first NUL and shorten the name; the position is a zero-based
  // byte offset.
  if (auto nul = name.find('\0'); nul != std::string_view::npos)
    return Error(fmt::format("Invalid CString: nul byte found in provided data at position: {}", nul));
  auto runtime = NdiRuntime::acquire();
  if (!runtime) return std::move(runtime).error();
  const std::string c_name(name);
  const VornNdiSendCreate record{
      .source_name = c_name.c_str(), .groups = nullptr, .clock_video = true, .clock_audio = false};
  void* instance = NDIlib_send_create(&record);
  // On this return the local `runtime` gives its acquisition back.
  if (!instance) return Error("Failed to initialize the NDI runtime: Failed to create NDI send instance");
  return NdiSender(instance, std::move(*runtime));
}

// The source's instance becomes null, so its destructor neither flushes nor destroys it.
NdiSender::NdiSender(NdiSender&& o) noexcept
    : instance_(std::exchange(o.instance_, nullptr)), runtime_(std::move(o.runtime_)), planar_(std::move(o.planar_)) {}

// The body runs before members are destroyed, so the instance is gone before `runtime_` can end
// the runtime.
NdiSender::~NdiSender() {
  if (!instance_) return;
  // The runtime may still hold the last picture handed over: an empty asynchronous send
  // makes it let go before the instance goes.
  const VornNdiVideoFrame flush{};
  NDIlib_send_send_video_async_v2(instance_, &flush);
  NDIlib_send_destroy(instance_);
}

void NdiSender::send_video(const NdiVideoFrame& frame, int32_t fps_num, int32_t fps_den) const {
  // The record carries no buffer length, so the size must match exactly; nonzero sides also keep
  // the aspect ratio division valid.
  if (frame.data.size() != size_t{frame.width} * frame.height * 4 || frame.width == 0 || frame.height == 0) return;
  const VornNdiVideoFrame record{
      .x_resolution = static_cast<int32_t>(frame.width),
      .y_resolution = static_cast<int32_t>(frame.height),
      .fourcc = VORN_NDI_FOURCC_BGRA,
      .frame_rate_numerator = fps_num,
      .frame_rate_denominator = fps_den,
      .picture_aspect_ratio = static_cast<float>(frame.width) / static_cast<float>(frame.height),
      .frame_format = VORN_NDI_FRAME_PROGRESSIVE,
      .timecode = 0,
      // The runtime only reads the picture.
      .data = const_cast<uint8_t*>(frame.data.data()),
      .line_stride = static_cast<int32_t>(frame.width * 4),
      .metadata = nullptr,
      .timestamp = 0,
  };
  NDIlib_send_send_video_v2(instance_, &record);
}

void NdiSender::send_audio(std::span<const float> interleaved) const {
  if (interleaved.size() != kNdiChunkFloats) return;
  // Calls on one sender must not overlap, as they share this buffer.
  planar_.resize(kNdiChunkFloats);
  // Left fills 0..1599 and right 1600..3199: input floats 2 and 3 land at 1 and 1601.
  for (size_t i = 0; i < kNdiChunkSamples; ++i) {
    planar_[i] = interleaved[2 * i];
    planar_[kNdiChunkSamples + i] = interleaved[2 * i + 1];
  }
  const VornNdiAudioFrame record{
      .sample_rate = static_cast<int32_t>(kNdiSampleRate),
      .channels = static_cast<int32_t>(kNdiChannels),
      .samples = static_cast<int32_t>(kNdiChunkSamples),
      .timecode = 0,
      .fourcc = VORN_NDI_FOURCC_FLTP,
      .data = reinterpret_cast<uint8_t*>(planar_.data()),
      .channel_stride = static_cast<int32_t>(kNdiChunkSamples * sizeof(float)),
      .metadata = nullptr,
      .timestamp = 0,
  };
  NDIlib_send_send_audio_v3(instance_, &record);
}

// Together the 16 frames hold 25,600 samples per channel, about 0.53 s.
void NdiSender::send_silence_burst() const {
  for (int i = 0; i < kSilenceBurstFrames; ++i) {
    const std::vector<float> silence(kNdiChunkFloats, 0.0f);
    send_audio(silence);
  }
}

std::optional<std::string> ndi_runtime_path() {
  const char* path = ndi_shim_runtime_path();
  if (!path) return std::nullopt;
  return utf8_lossy(path);
}

}  // namespace vorn::outputs
