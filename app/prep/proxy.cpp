#include "prep/proxy.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/tools.h"
#include "prep/jobs.h"
#include "prep/metadata.h"

namespace vorn::prep {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr size_t kTailLines = 8;
// A long transcode's error output is cut at line boundaries once it passes this size; what is
// kept always holds the lines the tail needs.
constexpr size_t kTrimAbove = 64 * 1024;

constexpr std::array<std::string_view, 5> kHardwareSuffixes = {"_nvenc", "_vaapi", "_amf", "_qsv", "_videotoolbox"};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Drops everything before the last `keep + 1` line feeds' first one, so at least `keep`
// complete lines (and any unterminated rest) stay.
void trim_to_last_lines(std::string& buf, size_t keep) {
  if (buf.size() < kTrimAbove) return;
  size_t pos = buf.size();
  for (size_t seen = 0; pos > 0;) {
    size_t lf = buf.rfind('\n', pos - 1);
    if (lf == std::string::npos) return;
    if (++seen == keep + 1) {
      buf.erase(0, lf + 1);
      return;
    }
    pos = lf;
  }
}

rt::Task<std::string> read_error_output(asio::posix::stream_descriptor& pipe) {
  std::string out;
  std::array<char, 8192> chunk;
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    out.append(chunk.data(), n);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) break;
    trim_to_last_lines(out, kTailLines);
  }
  co_return out;
}

bool is_attached_picture(const nlohmann::json& stream) {
  auto d = stream.find("disposition");
  if (d == stream.end() || !d->is_object()) return false;
  auto pic = d->find("attached_pic");
  if (pic == d->end() || !pic->is_number_integer()) return false;
  return pic->is_number_unsigned() ? pic->get<uint64_t>() != 0 : pic->get<int64_t>() != 0;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A proxy left half-written by an interrupted run does not probe: it is made anew over.
rt::Task<bool> readable_proxy(std::string path) {
  if (!path_exists(path)) co_return false;
  auto probe = co_await probe_media_metadata(path);
  co_return probe.ok();
}

}  // namespace

std::string proxy_path(std::string_view folder, std::string_view media_id, bool video) {
  return fmt::format("{}/{}_proxy.{}", folder, media_id, video ? "mp4" : "m4a");
}

bool is_hardware_encoder(std::string_view encoder) {
  for (auto suffix : kHardwareSuffixes)
    if (ends_with(encoder, suffix)) return true;
  return false;
}

std::vector<std::string> proxy_encoders(std::string_view encoder) {
  std::vector<std::string> out{std::string(encoder)};
  if (is_hardware_encoder(encoder)) out.emplace_back(kSoftwareProxyEncoder);
  return out;
}

std::vector<std::string> proxy_encoder_options(std::string_view encoder) {
  if (encoder == "libx264" || encoder == "libx265") return {"-crf", "23", "-preset", "fast"};
  if (ends_with(encoder, "_videotoolbox")) return {"-b:v", "8M"};
  return {};
}

std::string proxy_video_filter(uint32_t w, uint32_t h) {
  return fmt::format("fps=30,scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2:black", w,
                     h, w, h);
}

std::vector<std::string> video_proxy_args(std::string_view input, std::string_view output, std::string_view encoder,
                                          uint32_t w, uint32_t h) {
  std::vector<std::string> a = {"-i",  tool_input_arg(input),  "-map",     "0:v:0",  "-map",
                                "0:a:0?", "-vf", proxy_video_filter(w, h), "-pix_fmt", "yuv420p",
                                "-c:v", std::string(encoder)};
  for (auto& opt : proxy_encoder_options(encoder)) a.push_back(std::move(opt));
  a.insert(a.end(), {"-c:a", "aac", "-ac", "2", "-movflags", "+faststart", "-y", std::string(output)});
  return a;
}

std::vector<std::string> audio_proxy_args(std::string_view input, std::string_view output) {
  return {"-i",   tool_input_arg(input), "-vn",        "-map",        "0:a:0", "-c:a", "aac", "-ac", "2", "-b:a",
          "192k", "-movflags",           "+faststart", "-f",          "mp4",   "-y",   std::string(output)};
}

std::string stderr_tail(std::string_view err_output, size_t lines) {
  const std::string text = utf8_lossy(err_output);
  std::vector<std::string_view> all;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf == std::string_view::npos) {
      all.push_back(line);
      break;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    all.push_back(line);
    rest.remove_prefix(lf + 1);
  }
  const size_t first = all.size() > lines ? all.size() - lines : 0;
  std::string out;
  for (size_t i = first; i < all.size(); ++i) {
    if (i > first) out += '\n';
    out += all[i];
  }
  return out;
}

rt::Task<bool> has_real_video(std::string input) {
  ChildOptions opts;
  opts.argv = {tool_path("ffprobe"), "-v", "quiet", "-print_format", "json", "-show_streams", tool_input_arg(input)};
  opts.out = ChildStream::Pipe;
  opts.err = ChildStream::Null;
  auto ran = co_await run_child(std::move(opts));
  if (!ran || !is_valid_utf8(ran->out)) co_return false;
  auto report = nlohmann::json::parse(ran->out, nullptr, false);
  if (report.is_discarded() || !report.is_object()) co_return false;
  auto streams = report.find("streams");
  if (streams == report.end() || !streams->is_array()) co_return false;
  for (const auto& s : *streams) {
    if (!s.is_object()) continue;
    auto type = s.find("codec_type");
    if (type != s.end() && type->is_string() && *type == "video" && !is_attached_picture(s)) co_return true;
  }
  co_return false;
}

rt::Task<Status> run_ffmpeg(std::string media_id, std::vector<std::string> args) {
  ChildOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(tool_path("ffmpeg"));
  for (auto& a : args) opts.argv.push_back(std::move(a));
  // ffmpeg reads keystrokes from its standard input ("q" ends it); it must never take the
  // program's own input, be that a terminal or the pipe of whoever started us.
  opts.in = ChildStream::Null;
  opts.out = ChildStream::Null;
  opts.err = ChildStream::Pipe;
  // Declared before the child, so on every way out (a cancel included) ffmpeg is killed and
  // reaped before its lock goes.
  JobLockFile lock;
  auto spawned = Child::spawn(opts);
  if (!spawned)
    co_return Error(fmt::format("ffmpeg not found (install ffmpeg): {}", system_text(spawned.error())));
  Child child = std::move(*spawned);
  if (child.pid() > 0) lock = JobLockFile(media_id, JobKind::Proxy, static_cast<uint32_t>(child.pid()));
  std::string err = co_await read_error_output(child.stderr_pipe());
  ExitStatus status = co_await child.wait();
  if (status.success()) co_return Status{};
  co_return Error(stderr_tail(err, kTailLines));
}

rt::Task<Result<std::string>> make_proxy(std::string media_id, std::string input, std::string folder,
                                         std::string encoder, uint32_t width, uint32_t height) {
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) co_return Error(Error::from_errno(ec.value()).plain());
  }
  // The form the input needs and whether a readable proxy of either form is already there are
  // asked at once: reuse then costs one probe's time, not two.
  const std::string video_out = proxy_path(folder, media_id, true);
  const std::string audio_out = proxy_path(folder, media_id, false);
  auto probes = has_real_video(input) && readable_proxy(video_out) && readable_proxy(audio_out);
  const auto [video, video_readable, audio_readable] = co_await std::move(probes);
  const std::string& out = video ? video_out : audio_out;
  if (video ? video_readable : audio_readable) co_return out;

  if (!video) {
    std::vector<std::string> args = audio_proxy_args(input, out);
    auto ran = co_await run_ffmpeg(media_id, std::move(args));
    if (!ran) co_return Error(fmt::format("ffmpeg failed for {}:\n{}", input, ran.error().plain()));
    co_return out;
  }

  const std::vector<std::string> encoders = proxy_encoders(encoder);
  std::string last_failure;
  for (size_t i = 0; i < encoders.size(); ++i) {
    std::vector<std::string> args = video_proxy_args(input, out, encoders[i], width, height);
    auto ran = co_await run_ffmpeg(media_id, std::move(args));
    if (ran) {
      if (i > 0)
        log::get("vorn_ziru::proxy")
            ->warn("[proxy] hardware encoder '{}' failed for {}; fell back to software '{}'", encoder, input,
                   encoders[i]);
      co_return out;
    }
    last_failure = ran.error().plain();
  }
  co_return Error(fmt::format("ffmpeg failed for {}:\n{}", input, last_failure));
}

}  // namespace vorn::prep
