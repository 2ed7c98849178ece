#include "prep/proxy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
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

// A line as "-loglevel level+info" writes it: "[level] text" or "[ctx @ 0x..] [level] text".
struct TaggedLine {
  std::string text;  // the line without its level tag
  bool error = false;
};

constexpr std::array<std::string_view, 5> kHardwareSuffixes = {"_nvenc", "_vaapi", "_amf", "_qsv", "_videotoolbox"};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

TaggedLine untag(std::string_view line);

// Drops everything before the last `keep + 1` line feeds' first one, so at least `keep`
// complete lines (and any unterminated rest) stay; the last `keep` error lines of what is
// dropped stay too, in front.
void trim_to_last_lines(std::string& buf, size_t keep) {
  if (buf.size() < kTrimAbove) return;
  size_t pos = buf.size();
  for (size_t seen = 0; pos > 0;) {
    size_t lf = buf.rfind('\n', pos - 1);
    if (lf == std::string::npos) return;
    if (++seen == keep + 1) {
      std::vector<std::string_view> errors;
      for (std::string_view rest(buf.data(), lf + 1); !rest.empty();) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (untag(line).error) errors.push_back(line);
        rest.remove_prefix(end + 1);
      }
      std::string kept;
      for (size_t i = errors.size() > keep ? errors.size() - keep : 0; i < errors.size(); ++i) {
        kept.append(errors[i]);
        kept += '\n';
      }
      buf.replace(0, lf + 1, kept);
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

// The length a file reads back with; none when it does not read (or has no length).
rt::Task<std::optional<double>> probed_length(std::string path) {
  if (!path_exists(path)) co_return std::nullopt;
  auto probe = co_await probe_media_metadata(path);
  if (!probe) co_return std::nullopt;
  co_return probe->duration_secs.value_or(0.0);
}

// Whether a proxy of `proxy_secs` stands for a source of `source_secs` (unknown: any proxy
// that reads does).
bool lasts_the_source(double proxy_secs, std::optional<double> source_secs) {
  if (!source_secs || !std::isfinite(*source_secs) || *source_secs <= 0) return true;
  return proxy_secs >= *source_secs - proxy_duration_slack(*source_secs);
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
  // Fitted by the displayed aspect ("dar" counts the pixel aspect; ffmpeg has already turned
  // a rotated source upright), and written with square pixels: a proxy of an anamorphic
  // source that kept its pixel aspect would be stretched again by whoever plays it.
  return fmt::format(
      "fps=30,scale=w='min({0},trunc({1}*dar/2+0.5)*2)':h='min({1},trunc({0}/dar/2+0.5)*2)',setsar=1,"
      "pad={0}:{1}:(ow-iw)/2:(oh-ih)/2:black",
      w, h);
}

std::vector<std::string> video_proxy_args(std::string_view input, std::string_view output, std::string_view encoder,
                                          uint32_t w, uint32_t h) {
  std::vector<std::string> a = {"-i",  tool_input_arg(input),  "-map",     "0:v:0",  "-map",
                                "0:a:0?", "-vf", proxy_video_filter(w, h), "-pix_fmt", "yuv420p",
                                "-c:v", std::string(encoder)};
  for (auto& opt : proxy_encoder_options(encoder)) a.push_back(std::move(opt));
  // The muxer is named: the temporary output name's extension does not give it.
  a.insert(a.end(), {"-c:a", "aac", "-ac", "2", "-movflags", "+faststart", "-f", "mp4", "-y", std::string(output)});
  return a;
}

std::vector<std::string> audio_proxy_args(std::string_view input, std::string_view output) {
  return {"-i",   tool_input_arg(input), "-vn",        "-map",        "0:a:0", "-c:a", "aac", "-ac", "2", "-b:a",
          "192k", "-movflags",           "+faststart", "-f",          "mp4",   "-y",   std::string(output)};
}

namespace {

std::vector<std::string_view> split_lines(std::string_view rest) {
  std::vector<std::string_view> all;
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
  return all;
}

std::string join_last(const std::vector<std::string>& all, size_t lines) {
  const size_t first = all.size() > lines ? all.size() - lines : 0;
  std::string out;
  for (size_t i = first; i < all.size(); ++i) {
    if (i > first) out += '\n';
    out += all[i];
  }
  return out;
}

TaggedLine untag(std::string_view line) {
  size_t at = 0;
  if (line.starts_with('[')) {
    const size_t close = line.find("] ");
    if (close != std::string_view::npos && line.substr(0, close).find(" @ ") != std::string_view::npos)
      at = close + 2;
  }
  static constexpr std::array<std::pair<std::string_view, bool>, 8> kLevels = {{{"[panic] ", true},
                                                                                 {"[fatal] ", true},
                                                                                 {"[error] ", true},
                                                                                 {"[warning] ", false},
                                                                                 {"[info] ", false},
                                                                                 {"[verbose] ", false},
                                                                                 {"[debug] ", false},
                                                                                 {"[trace] ", false}}};
  for (const auto& [tag, error] : kLevels) {
    if (line.substr(at).starts_with(tag)) {
      std::string text(line.substr(0, at));
      text.append(line.substr(at + tag.size()));
      return {std::move(text), error};
    }
  }
  return {std::string(line), false};
}

}  // namespace

std::string stderr_tail(std::string_view err_output, size_t lines) {
  const std::string text = utf8_lossy(err_output);
  std::vector<std::string> all;
  for (auto line : split_lines(text)) all.emplace_back(line);
  return join_last(all, lines);
}

namespace {

struct SortedLines {
  std::vector<std::string> errors, all;
};

SortedLines sort_lines(std::string_view err_output) {
  const std::string text = utf8_lossy(err_output);
  SortedLines out;
  for (auto line : split_lines(text)) {
    TaggedLine t = untag(line);
    if (t.error) out.errors.push_back(t.text);
    out.all.push_back(std::move(t.text));
  }
  return out;
}

}  // namespace

std::string ffmpeg_failure_text(std::string_view err_output, size_t lines) {
  const SortedLines sorted = sort_lines(err_output);
  return join_last(sorted.errors.empty() ? sorted.all : sorted.errors, lines);
}

std::string ffmpeg_error_lines(std::string_view err_output, size_t lines) {
  return join_last(sort_lines(err_output).errors, lines);
}

double proxy_duration_slack(double source_secs) { return std::max(1.0, source_secs * 0.05); }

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

namespace {

// One run's outcome, with the lines ffmpeg marked as errors even when it exited 0: it does so
// after a failed write of the file's end ("File too large"), leaving a file that does not read.
struct FfmpegRun {
  Status status;
  std::string error_lines;
};

rt::Task<FfmpegRun> run_ffmpeg_run(std::string media_id, std::vector<std::string> args) {
  ChildOptions opts;
  opts.argv.reserve(args.size() + 3);
  opts.argv.push_back(tool_path("ffmpeg"));
  for (auto a : kFfmpegLevelArgs) opts.argv.emplace_back(a);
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
    co_return FfmpegRun{Error(fmt::format("ffmpeg not found (install ffmpeg): {}", system_text(spawned.error()))), {}};
  Child child = std::move(*spawned);
  if (child.pid() > 0) lock = JobLockFile(media_id, JobKind::Proxy, static_cast<uint32_t>(child.pid()));
  std::string err = co_await read_error_output(child.stderr_pipe());
  ExitStatus status = co_await child.wait();
  if (status.success()) co_return FfmpegRun{Status{}, ffmpeg_error_lines(err, kTailLines)};
  co_return FfmpegRun{Error(ffmpeg_failure_text(err, kTailLines)), {}};
}

}  // namespace

rt::Task<Status> run_ffmpeg(std::string media_id, std::vector<std::string> args) {
  FfmpegRun run = co_await run_ffmpeg_run(std::move(media_id), std::move(args));
  co_return std::move(run.status);
}

namespace {

// The transcode's own file beside the proxy: deleted unless it was moved into place, also
// when the job is cancelled (after ffmpeg, which is killed first, has gone).
class TempOutput {
 public:
  explicit TempOutput(std::string final_path) : path_(std::move(final_path) + ".tmp") { ::unlink(path_.c_str()); }
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  ~TempOutput() { discard(); }
  const std::string& path() const { return path_; }
  void discard() {
    if (!moved_) ::unlink(path_.c_str());
  }
  Status move_to(const std::string& final_path) {
    if (::rename(path_.c_str(), final_path.c_str()) != 0) return Error::from_errno(errno);
    moved_ = true;
    return {};
  }

 private:
  std::string path_;
  bool moved_ = false;
};

// One transcode into `temp` and its check; the proxy goes into place only when both passed.
rt::Task<Status> transcode_checked(const std::string& media_id, TempOutput& temp, const std::string& out,
                                   std::optional<double> source_secs, std::vector<std::string> args) {
  temp.discard();
  FfmpegRun ran = co_await run_ffmpeg_run(media_id, std::move(args));
  if (!ran.status) co_return std::move(ran.status);
  // What ffmpeg said went wrong comes first: it names the cause.
  auto refused = [&ran](std::string why) {
    return Error(ran.error_lines.empty() ? why : ran.error_lines + "\n" + why);
  };
  const std::optional<double> secs = co_await probed_length(temp.path());
  if (!secs) co_return refused("the proxy written does not read back");
  if (!lasts_the_source(*secs, source_secs))
    co_return refused(fmt::format("the proxy written lasts {:.2f} s of the source's {:.2f} s", *secs, *source_secs));
  if (Status moved = temp.move_to(out); !moved) co_return Error(fmt::format("moving the proxy into place: {}", moved.error().plain()));
  co_return Status{};
}

}  // namespace

rt::Task<Result<std::string>> make_proxy(std::string media_id, std::string input, std::string folder,
                                         std::string encoder, uint32_t width, uint32_t height, ProxyReuse reuse) {
  // Two transcodes onto one file interleave into a clip that plays with thousands of errors.
  const AsyncMutex::Guard claimed = co_await claim_item_file(media_id, JobKind::Proxy);
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) co_return Error(Error::from_errno(ec.value()).plain());
  }
  // The form the input needs, its length and what proxies are already there are asked at
  // once: reuse then costs one probe's time, not three.
  const std::string video_out = proxy_path(folder, media_id, true);
  const std::string audio_out = proxy_path(folder, media_id, false);
  auto probes = has_real_video(input) && probe_media_metadata(input) && probed_length(video_out) &&
                probed_length(audio_out);
  const auto [video, source, video_secs, audio_secs] = co_await std::move(probes);
  const std::optional<double> source_secs = source ? source->duration_secs : std::nullopt;
  const std::string& out = video ? video_out : audio_out;
  const std::optional<double>& existing = video ? video_secs : audio_secs;
  if (reuse == ProxyReuse::Allowed && existing && lasts_the_source(*existing, source_secs)) co_return out;

  TempOutput temp(out);
  if (!video) {
    Status made = co_await transcode_checked(media_id, temp, out, source_secs, audio_proxy_args(input, temp.path()));
    if (!made) co_return Error(fmt::format("ffmpeg failed for {}:\n{}", input, made.error().plain()));
    co_return out;
  }

  const std::vector<std::string> encoders = proxy_encoders(encoder);
  std::string last_failure;
  for (size_t i = 0; i < encoders.size(); ++i) {
    auto args = video_proxy_args(input, temp.path(), encoders[i], width, height);
    Status made = co_await transcode_checked(media_id, temp, out, source_secs, std::move(args));
    if (made) {
      if (i > 0)
        log::get("vorn_ziru::proxy")
            ->warn("[proxy] hardware encoder '{}' failed for {}; fell back to software '{}'", encoder, input,
                   encoders[i]);
      co_return out;
    }
    last_failure = made.error().plain();
  }
  co_return Error(fmt::format("ffmpeg failed for {}:\n{}", input, last_failure));
}

}  // namespace vorn::prep
