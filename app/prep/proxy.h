#pragma once
// A clip's playback proxy: an MP4 at the output size (letterboxed, 30 fps, the configured
// encoder, AAC stereo) for a file with real video, an M4A with AAC stereo for anything else.
// Proxies are named after the media id, so two files that share a name never share a proxy
// (firing one clip must never put the other on air).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"

namespace vorn::prep {

inline constexpr std::string_view kSoftwareProxyEncoder = "libx264";

// "{folder}/{id}_proxy.mp4" (video) or "{folder}/{id}_proxy.m4a": a plain join with one slash.
std::string proxy_path(std::string_view folder, std::string_view media_id, bool video);

// Names ending in _nvenc, _vaapi, _amf, _qsv or _videotoolbox; these fall back to libx264.
bool is_hardware_encoder(std::string_view encoder);

// The encoders tried in order: the configured one, then libx264 after a hardware encoder.
std::vector<std::string> proxy_encoders(std::string_view encoder);

// The options an encoder gets after "-c:v NAME".
std::vector<std::string> proxy_encoder_options(std::string_view encoder);

// Resample to 30 fps, fit inside W x H keeping the displayed aspect ratio (pixel aspect and
// rotation counted), centre on black, square pixels.
std::string proxy_video_filter(uint32_t width, uint32_t height);

// The full ffmpeg argument lists (without the program).
std::vector<std::string> video_proxy_args(std::string_view input, std::string_view output, std::string_view encoder,
                                          uint32_t width, uint32_t height);
std::vector<std::string> audio_proxy_args(std::string_view input, std::string_view output);

// The last `lines` lines of a tool's error output (UTF-8 with invalid bytes replaced): split at
// LF, a CR before the LF dropped, empty lines counted, no line after a final LF; joined by LF.
std::string stderr_tail(std::string_view err_output, size_t lines = 8);

// Why an ffmpeg run failed, from its error output as "-loglevel level+info" tags it: the last
// `lines` lines marked error, fatal or panic (the real cause hides among dozens of statistics
// lines), else the plain tail. The level tags themselves are left out.
std::string ffmpeg_failure_text(std::string_view err_output, size_t lines = 8);
// Only the lines marked as errors (none: empty).
std::string ffmpeg_error_lines(std::string_view err_output, size_t lines = 8);

// The arguments every ffmpeg run of ours starts with: the level tag on each line.
inline constexpr std::array<std::string_view, 2> kFfmpegLevelArgs = {"-loglevel", "level+info"};

// A proxy is kept only when it lasts the source's length, less this much (a frame or an audio
// packet of rounding; a truncated transcode is far shorter).
double proxy_duration_slack(double source_secs);

// Whether ffprobe finds a video stream that is not an attached picture. Any failure of the
// probe counts as no real video.
rt::Task<bool> has_real_video(std::string input);

// One ffmpeg run under the job lock file of (media id, proxy), which names the child while it
// runs and is gone once the run is over, however it ends (a cancelled run kills ffmpeg first).
// The error text is "ffmpeg not found (install ffmpeg): {}" or ffmpeg_failure_text.
rt::Task<Status> run_ffmpeg(std::string media_id, std::vector<std::string> args);

enum class ProxyReuse { Allowed, Never };

// Makes (or, with reuse allowed, reuses a sound) proxy of `input` in `folder`; returns its path.
// One transcode per item at a time (a second call waits for the first). ffmpeg writes beside
// the proxy under a temporary name, renamed into place only once it exited 0 and the result
// reads back with the source's length: a failed or cancelled run leaves the old proxy as it
// was. Errors: the system text when the folder cannot be created, else
// "ffmpeg failed for {input}:\n{why}".
rt::Task<Result<std::string>> make_proxy(std::string media_id, std::string input, std::string folder,
                                         std::string encoder, uint32_t width, uint32_t height,
                                         ProxyReuse reuse = ProxyReuse::Allowed);

}  // namespace vorn::prep
