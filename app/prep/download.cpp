/*
 * Fetches a media item's source with yt-dlp child processes and keeps the library item current
 * while they run. The job asks for title and duration, runs the download while reading its
 * progress lines, asks a further run for the file name, and hands the file to preparation.
 * Argument building and line parsing are plain functions; the coroutines below them share one
 * `Download` record by reference, so the job has to stay alive while it awaits them. Progress
 * tasks run beside the job and may finish late, so they own copies of what they need, and the
 * final update closes their shared gate under the library lock.
 */
#include "prep/download.h"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>

#include "core/json_record.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/tools.h"
#include "model/notify.h"
#include "prep/job_steps.h"
#include "prep/jobs.h"
#include "prep/metadata_job.h"

namespace vorn::prep {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDownloadSource = "Download";
constexpr std::string_view kProgressMarker = "[download]";
constexpr uint32_t kStepPercent = 5;

const json::Shape<VideoInfo>& video_info_shape() {
  static const json::Shape<VideoInfo> shape("VideoInfo", json::required("title", &VideoInfo::title),
                                            json::optional("duration", &VideoInfo::duration));
  return shape;
}

}  // namespace

std::unique_ptr<json::Sink> sink_for(VideoInfo& info) { return video_info_shape().sink(info); }

Result<VideoInfo> read_video_info(std::string_view bytes) { return json::from_json<VideoInfo>(bytes); }

// yt-dlp tries the choices between slashes from left to right. For 1080 that is an mp4 and m4a
// pair up to 1080 lines, then a pair of any type, then one combined stream, each within the limit.
// The last choice has no limit, so a source with nothing small enough still downloads. Zero means
// no limit at all.
std::string download_format(uint32_t output_height) {
  if (output_height == 0) return "bestvideo+bestaudio/best";
  return fmt::format("bestvideo[height<={0}][ext=mp4]+bestaudio[ext=m4a]/bestvideo[height<={0}]+bestaudio/"
                     "best[height<={0}]/best",
                     output_height);
}

namespace {

// A percent sign starts a field in yt-dlp's output template, so literal ones are doubled: "50%"
// becomes "50%%".
void append_literal(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
}

}  // namespace

std::string download_template(std::string_view download_path, std::string_view media_id) {
  std::string out;
  out.reserve(download_path.size() + media_id.size() + 16);
  append_literal(out, download_path);
  out += '/';
  append_literal(out, file_safe_id(media_id));
  // yt-dlp fills in the extension itself, which is why the job has to ask for the final name
  // afterwards.
  out += ".%(ext)s";
  return out;
}

std::vector<std::string> info_query_args(std::string_view url) {
  // "--" ends the options, so a link that begins with a dash is still read as a link.
  return {"-j", "--no-playlist", "--", std::string(url)};
}

namespace {

// The arguments the download run and the file-name query share after their own first ones.
void append_shared_args(std::vector<std::string>& args, const DownloadTarget& t, const std::optional<std::string>& ffmpeg) {
  // Both runs need the same container, format and template; if they differed, the query could name
  // a file other than the one the download wrote.
  args.insert(args.end(), {"--merge-output-format", "mp4"});
  if (ffmpeg) args.insert(args.end(), {"--ffmpeg-location", *ffmpeg});
  args.insert(args.end(), {"-f", download_format(t.output_height), "-o",
                           download_template(t.download_path, t.media_id), "--", std::string(t.url)});
}

}  // namespace

std::vector<std::string> download_run_args(const DownloadTarget& target, const std::optional<std::string>& ffmpeg) {
  // "--newline" puts each progress report on its own line, which `follow_progress` needs because
  // it splits at '\n'. "--continue" resumes a partly downloaded file.
  std::vector<std::string> args{"--no-playlist", "--newline", "--continue"};
  append_shared_args(args, target, ffmpeg);
  return args;
}

std::vector<std::string> file_name_query_args(const DownloadTarget& target, const std::optional<std::string>& ffmpeg) {
  std::vector<std::string> args{"--no-playlist", "--get-filename"};
  append_shared_args(args, target, ffmpeg);
  return args;
}

namespace {

// A decimal f32 (sign, digits, fraction, exponent; also inf and NaN), nothing else.
std::optional<float> parse_f32(std::string_view text) {
  // `from_chars` refuses a leading plus, so one is removed here. The second check stops "+-5" from
  // being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  // from_chars also takes "nan(chars)", which is not a number's text.
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  const char* last = text.data() + text.size();
  float v = 0;
  auto [end, ec] = std::from_chars(text.data(), last, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range && end == last) {
    // Beyond f32: the infinity or zero it rounds to, as a float parse gives.
    double wide = 0;
    // A double has room for many texts a float cannot hold: "1e-50" parses here and becomes 0 in
    // the cast.
    auto [wide_end, wide_ec] = std::from_chars(text.data(), last, wide, std::chars_format::general);
    if (wide_ec == std::errc() && wide_end == last) return static_cast<float>(wide);
    // Out of range even for a double, so the sign of the exponent picks the result: "1e-400" gives
    // 0 and "-1e400" gives minus infinity.
    const size_t e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    const bool negative = text.front() == '-';
    if (tiny) return negative ? -0.0f : 0.0f;
    return negative ? -HUGE_VALF : HUGE_VALF;
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// The first word ending in a percent sign decides: "[download]  42.7% of 10MiB" gives 42.7. If
// that word is no number the result is empty, and later words are not tried.
std::optional<float> progress_value(std::string_view line) {
  if (line.find(kProgressMarker) == std::string_view::npos) return std::nullopt;
  for (std::string_view piece : split_unicode_space(line)) {
    // `back()` needs a non-empty piece, so this relies on the splitter yielding no empty ones.
    if (piece.back() != '%') continue;
    while (!piece.empty() && piece.back() == '%') piece.remove_suffix(1);
    return parse_f32(piece);
  }
  return std::nullopt;
}

uint32_t progress_percent(float value) {
  const float fraction = value / 100.0f;
  const float percent = 100.0f * fraction;
  // Converting a NaN, negative or too large float to an unsigned integer is undefined, so these
  // cases are settled before the cast. The cast drops the fraction: 42.7 gives 42.
  if (std::isnan(percent) || percent <= 0.0f) return 0;
  if (percent >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(percent);
}

std::optional<ProgressSteps::Step> ProgressSteps::on_line(std::string_view line) {
  auto value = progress_value(line);
  if (!value) return std::nullopt;
  const uint32_t percent = progress_percent(*value);
  // After a step at 10, 14 is dropped and 15 passes. The sum is 64 bits wide because a last value
  // near UINT32_MAX would otherwise wrap round to a small one. The last value does not fall here,
  // so when a second stream starts again from 0 after the first reached 100, its lines up to 100
  // give no step.
  if (uint64_t{percent} < uint64_t{last_percent_} + kStepPercent) return std::nullopt;
  last_percent_ = percent;
  // The fraction keeps the exact value, 0.427 for 42.7, while the whole percent serves just for
  // spacing. The rising number lets the gate tell the steps' order, since their tasks may reach
  // the lock in another one.
  return Step{*value / 100.0f, ++steps_};
}

namespace {

using SharedLibrary = std::shared_ptr<AsyncLocked<State>>;

// What one download job knows while it runs.
struct Download {
  shell::Shell& app;
  SharedLibrary library;
  Settings settings;
  std::string media_id;
  std::string url;
  std::string shown_url;  // the link as logs and notices show it
  std::optional<std::string> ffmpeg;
  // Shared with the progress tasks, which can outlive this record.
  std::shared_ptr<ProgressGate> gate = std::make_shared<ProgressGate>();

  std::string shown(std::string_view text) const { return mask_url_in(text, url); }
  DownloadTarget target() const {
    return {.url = url, .media_id = media_id, .download_path = settings.download_path,
            .output_height = settings.output_height};
  }
  std::vector<std::string> argv(std::vector<std::string> args) const {
    args.insert(args.begin(), tool_path("yt-dlp"));
    return args;
  }
};

Error not_started(const Error& spawn_error) { return Error(fmt::format("yt-dlp not found: {}", system_text(spawn_error))); }

// Fails in three ways, each with its own text: the child did not start, it exited with an error
// (its error output is quoted), or its JSON could not be read.
rt::Task<Result<VideoInfo>> query_video_info(const Download& d) {
  ChildOptions opts;
  opts.argv = d.argv(info_query_args(d.url));
  opts.out = ChildStream::Pipe;
  opts.err = ChildStream::Pipe;  // read beside standard output, so neither pipe can fill up
  auto ran = co_await run_child(std::move(opts));
  if (!ran) co_return not_started(ran.error());
  if (!ran->status.success()) co_return Error(fmt::format("yt-dlp info failed: {}", utf8_lossy(ran->err)));
  auto info = read_video_info(ran->out);
  if (!info) co_return Error(fmt::format("yt-dlp JSON: {}", info.error().plain()));
  co_return std::move(*info);
}

// One progress step of the item, beside the job (which never waits for it). Its arguments
// live in its own frame.
rt::Task<void> download_progress_task(shell::Shell& app, SharedLibrary library, std::shared_ptr<ProgressGate> gate,
                                      std::string media_id, float fraction, uint64_t sequence) {
  std::optional<StateWrite> write;
  {
    auto lib = co_await library->lock();
    // A refused step writes nothing and sends no update.
    if (gate->admit(sequence)) {
      if (MediaItem* item = find_media(*lib, media_id)) item->download_progress = fraction;
      // Requested while the lock is held, so it belongs to the change just made; the wait for it
      // comes after the lock is released and holds nobody up.
      write.emplace(request_state_write(*lib));
    }
  }
  if (!write) co_return;
  auto written = write->outcome();
  (void)co_await std::move(written);
  emit_media_updated(app, media_id);
}

// Reads the download run's standard output line by line until its end, starting a progress
// task for every step. Lines are decoded with invalid bytes replaced: one odd byte in a
// display line must not fail a good download. Only a read error fails.
rt::Task<Status> follow_progress(const Download& d, asio::posix::stream_descriptor& out) {
  ProgressSteps steps;
  std::string buf;
  std::array<char, 8192> chunk;
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto step = steps.on_line(utf8_lossy(line)))
      rt::spawn(download_progress_task(d.app, d.library, d.gate, d.media_id, step->fraction, step->sequence));
  };
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await out.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    buf.append(chunk.data(), n);
    size_t start = 0;
    // A read can end in the middle of a line. With "[download] 42" in one chunk and ".7%\n" in the
    // next, the first part stays in `buf` until the newline arrives.
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
      take_line(std::string_view(buf).substr(start, nl - start));
    buf.erase(0, start);
    if (ec == asio::error::eof) break;
    // A cancel is thrown rather than returned, so it unwinds the whole job instead of being
    // reported as a failed download.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return Error::from_errno(ec.value());
  }
  // The last line may lack a newline.
  if (!buf.empty()) take_line(buf);
  co_return Status{};
}

bool file_status_readable(const std::string& path) {
  // `c_str()` would end at the NUL, and `stat` would then look at a different, shorter path.
  if (path.find('\0') != std::string::npos) return false;
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0;
}

// Steps 2 to 5: the download folder, the download run with its progress, the written file.
rt::Task<Result<std::string>> fetch_file(const Download& d) {
  const Settings& s = d.settings;
  if (!s.download_path.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(s.download_path, ec);
    if (ec) co_return Error::from_errno(ec.value());
  }

  ChildOptions run;
  run.argv = d.argv(download_run_args(d.target(), d.ffmpeg));
  run.out = ChildStream::Pipe;  // where yt-dlp prints its progress
  run.err = ChildStream::Null;
  // yt-dlp merges and converts with ffmpeg children of its own: a cancel must end them too.
  run.own_process_group = true;
  // Names the download's child while the download and the file-name query run; gone however
  // this ends. Made before the child so it goes after it: a cancelled job kills the child
  // first, and no later start can see the lock gone while the child still runs.
  JobLockFile lock;
  auto spawned = Child::spawn(run);
  if (!spawned) co_return not_started(spawned.error());
  Child child = std::move(*spawned);
  if (child.pid() > 0) lock = JobLockFile(d.media_id, JobKind::Download, static_cast<uint32_t>(child.pid()));

  // The output is read to its end before the wait; a child blocked on a full pipe would never
  // exit.
  Status followed = co_await follow_progress(d, child.stdout_pipe());
  if (!followed) co_return std::move(followed).error();
  const ExitStatus exit = co_await child.wait();
  if (!exit.success()) co_return Error("yt-dlp download failed");

  ChildOptions query;
  query.argv = d.argv(file_name_query_args(d.target(), d.ffmpeg));
  query.out = ChildStream::Pipe;
  query.err = ChildStream::Null;
  auto named = co_await run_child(std::move(query));
  // Released before the query's result is examined, so a failed query gives it up as well.
  lock.release();
  if (!named) co_return Error(std::string(system_text(named.error())));
  std::string path(trim_unicode_space(utf8_lossy(named->out)));
  // The query's exit status is not consulted. If it printed nothing, the path is empty and `stat`
  // refuses it.
  if (!file_status_readable(path)) co_return Error(fmt::format("downloaded file not found at {}", path));
  co_return path;
}

void notify_download(const Download& d, std::string message) {
  emit_notify(d.app, kDownloadSource, kErrorSeverity, d.shown(message));
}

rt::Task<void> record_video_info(const Download& d, const VideoInfo& info) {
  auto change = [&info](MediaItem& item) {
    item.name = info.title;
    item.duration_secs = info.duration;
    // Zero shows a download that has begun; both endings of the job clear the field instead.
    item.download_progress = 0.0f;
  };
  co_await record_in_library(d.app, *d.library, d.media_id, change);
}

// The job's final update of the download: no progress step applies after it.
template <class Change>
rt::Task<void> record_download_end(const Download& d, Change change) {
  std::optional<StateWrite> write;
  {
    auto lib = co_await d.library->lock();
    // Set under the lock the progress tasks also take: a task that came earlier has its value
    // replaced by `change`, and a later one finds the gate closed.
    d.gate->closed = true;
    if (MediaItem* item = find_media(*lib, d.media_id)) change(*item);
    write.emplace(request_state_write(*lib));
  }
  auto written = write->outcome();
  (void)co_await std::move(written);
  emit_media_updated(d.app, d.media_id);
}

}  // namespace

// Failing to read the title and duration is reported but does not stop the job; the download is
// still tried. A failed download ends it before preparation.
rt::Task<void> download_job(shell::Shell& app, std::shared_ptr<AsyncLocked<State>> library, Settings settings,
                            std::string media_id, std::string source, MediaKind kind) {
  auto& log = app_log();
  Download d{.app = app,
             .library = std::move(library),
             .settings = std::move(settings),
             .media_id = std::move(media_id),
             .url = std::move(source),
             .shown_url = {},
             .ffmpeg = std::nullopt};
  d.shown_url = d.shown(d.url);
  // Without ffmpeg the option is left out of the arguments and the job goes on.
  if (auto found = find_tool("ffmpeg")) d.ffmpeg = utf8_lossy(*found);

  Result<VideoInfo> info = co_await query_video_info(d);
  if (info) {
    co_await record_video_info(d, *info);
  } else {
    const std::string why = d.shown(info.error().alternate());
    log.error("[download] yt-dlp info failed for {}: {}", d.shown_url, why);
    notify_download(d, "Couldn't read source info: " + why);
  }

  Result<std::string> file = co_await fetch_file(d);
  if (!file) {
    const std::string why = d.shown(file.error().alternate());
    log.error("[download] FAILED for {}: {}", d.shown_url, why);
    notify_download(d, "Download failed: " + why);
    // Clears the progress alone; a path or availability the item already had stays as it was.
    auto failed = [](MediaItem& item) { item.download_progress.reset(); };
    co_await record_download_end(d, failed);
    co_return;
  }

  const std::string& path = *file;
  log.info("[download] completed: {}", path);
  auto completed = [&path](MediaItem& item) {
    item.local_path = path;
    item.download_progress.reset();
    item.available = true;
  };
  // The item has its path and is marked available before preparation starts, so it does not wait
  // for that to finish.
  co_await record_download_end(d, completed);

  co_await prepare_media_file(d.app, d.library, metadata_job_input(d.media_id, path, d.settings),
                              DownloadPreparation{.multichannel_needs_proxy = kind == MediaKind::you_tube});
}

}  // namespace vorn::prep
