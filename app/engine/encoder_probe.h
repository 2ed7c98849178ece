#pragma once
// Whether an FFmpeg video encoder can really be used on this machine. A name can be missing
// from our FFmpeg build, and a hardware encoder can be in the build yet unusable because its
// device, driver or vendor runtime is absent; only opening one tells.
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vorn::engine {

// The render node every VA-API trial and encode opens.
inline constexpr const char* kVaapiRenderNode = "/dev/dri/renderD128";

struct EncoderCandidate {
  std::string_view name;  // FFmpeg encoder name
  bool vaapi = false;     // fed VA-API hardware frames
};

// A name ending in "_nvenc", "_amf", "_qsv" or "_videotoolbox".
bool is_hardware_named(std::string_view name);

// True when the encoder may be used. Software encoders in the build are taken as usable;
// hardware-backed ones (VA-API, FFmpeg's hardware or hybrid capability) must open a small
// trial encoder first. Blocking (a trial may load a vendor runtime); shares nothing between
// calls, so it is safe on any thread. Failures log one Warn line and give false.
bool probe_encoder(std::string_view name, bool vaapi);

// How a probe is made; tests stand in for the in-process FFmpeg with it.
using ProbeFn = std::function<bool(std::string_view name, bool vaapi)>;

// A VA-API or hardware-named candidate that the external ffmpeg lists and whose trial
// succeeds. A software candidate is never "hardware usable", however well it works.
bool hardware_encoder_usable(std::span<const std::string> listed, const EncoderCandidate& c,
                             const ProbeFn& probe = probe_encoder);

// A candidate to offer: listed by the external ffmpeg, and, when it needs hardware, among the
// `verified` hardware names.
bool encoder_candidate_listed(std::span<const std::string> listed, std::span<const std::string> verified,
                              const EncoderCandidate& c);

}  // namespace vorn::engine
