#include "prep/thumbnail.h"

#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/process.h"
#include "core/tools.h"
#include "prep/jobs.h"

namespace vorn::prep {
namespace fs = std::filesystem;

namespace {

// 320 wide at the displayed aspect, in square pixels: a card shows an anamorphic source as
// it plays, and a rotated one stands upright (ffmpeg turns it before the filter).
constexpr const char* kThumbnailFilter = "scale=w=320:h='max(2,trunc(320/dar/2+0.5)*2)',setsar=1,format=yuvj420p";
constexpr double kBlankRetryStep = 10.0;
constexpr double kBlankDeviation = 15.0;

std::string one_decimal(double secs) {
  std::string s = fmt::format("{:.1f}", secs);
  return s == "-0.0" ? "0.0" : s;
}

struct Render {
  std::optional<Error> spawn_error;  // ffmpeg could not be started or waited for
  bool ok = false;
  std::string last_line;  // why it failed, from ffmpeg's error output
};

bool non_empty_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// One frame grab into "{path}.tmp", moved onto `path` only when ffmpeg succeeded and wrote
// something: ffmpeg exits 0 without an image for a time past the end.
rt::Task<Render> render_frame(std::optional<double> seek, const std::string& input, const std::string& path) {
  const std::string tmp = path + ".tmp";
  ChildOptions opts;
  opts.argv = {tool_path("ffmpeg")};
  if (seek) opts.argv.insert(opts.argv.end(), {"-ss", seek_arg(*seek)});
  opts.argv.insert(opts.argv.end(), {"-i", tool_input_arg(input), "-map", "0:v:0", "-vframes", "1", "-vf",
                                     kThumbnailFilter, "-q:v", "4", "-f", "image2", "-y", tmp});
  // ffmpeg reads keystrokes from its standard input ("q" stops it): never hand it ours.
  opts.in = ChildStream::Null;
  opts.out = ChildStream::Null;
  opts.err = ChildStream::Pipe;
  auto ran = co_await run_child(std::move(opts));
  Render r;
  if (!ran) {
    r.spawn_error = std::move(ran).error();
    co_return r;
  }
  std::error_code ec;
  if (ran->status.success() && non_empty_file(tmp)) {
    fs::rename(tmp, path, ec);
    if (!ec) {
      r.ok = true;
      co_return r;
    }
    r.last_line = Error::from_errno(ec.value()).plain();
  } else {
    r.last_line = last_error_line(ran->err);
  }
  fs::remove(tmp, ec);
  co_return r;
}

Status create_folder(const std::string& folder) {
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) return Error(fmt::format("create thumbnail dir: {}", Error::from_errno(ec.value()).plain()));
  return {};
}

}  // namespace

std::string thumbnail_path(std::string_view folder, std::string_view media_id) {
  return fmt::format("{}/{}.jpg", folder, media_id);
}

double thumbnail_time(std::optional<double> d) {
  if (!d || std::isinf(*d)) return 1.0;
  // fmax/fmin ignore a NaN operand, so a NaN duration lands on 0.
  return std::fmin(std::fmax(*d - 0.1, 0.0), std::fmax(*d * 0.1, 0.0));
}

std::string seek_arg(double secs) {
  std::string s = fmt::format("{:.3f}", secs);
  return s == "-0.000" ? "0.000" : s;
}

rt::Task<Result<std::string>> make_thumbnail(std::optional<double> duration, std::string input, std::string folder,
                                             std::string media_id, bool audio) {
  // One grab at a time per item: both write the one thumbnail and its temporary file.
  const AsyncMutex::Guard claimed = co_await claim_item_file(media_id, JobKind::Thumb);
  if (auto made = create_folder(folder); !made) co_return std::move(made).error();
  const std::string path = thumbnail_path(folder, media_id);
  auto spawn_failed = [](const Error& e) {
    return Error(fmt::format("ffmpeg spawn for thumbnail: {}", system_text(e)));
  };

  if (audio) {
    Render cover = co_await render_frame(std::nullopt, input, path);
    if (cover.spawn_error) co_return spawn_failed(*cover.spawn_error);
    if (!cover.ok) co_return Error(fmt::format("no embedded cover art in {}", input));
    co_return path;
  }

  const double t = thumbnail_time(duration);
  Render first = co_await render_frame(t, input, path);
  if (first.spawn_error) co_return spawn_failed(*first.spawn_error);
  if (!first.ok) co_return Error(fmt::format("ffmpeg thumbnail failed for {}: {}", input, first.last_line));

  // A fade-in or a black leader gives a flat card; one later frame is tried while it still
  // lies inside the clip. Its outcome never changes the result.
  const bool later_fits = duration && std::isfinite(*duration) && std::fmax(*duration - 0.1, 0.0) > t + kBlankRetryStep;
  if (later_fits) {
    auto blank_test = [path] { return is_blank_frame(path); };  // named: see rt::run_blocking
    if (co_await rt::run_blocking(std::move(blank_test))) co_await render_frame(t + kBlankRetryStep, input, path);
  }
  co_return path;
}

rt::Task<Result<std::string>> make_thumbnail_at(std::string input, std::string folder, std::string media_id,
                                                double secs) {
  const AsyncMutex::Guard claimed = co_await claim_item_file(media_id, JobKind::Thumb);
  if (auto made = create_folder(folder); !made) co_return std::move(made).error();
  const std::string path = thumbnail_path(folder, media_id);
  Render r = co_await render_frame(secs, input, path);
  if (r.spawn_error)
    co_return Error(fmt::format("ffmpeg thumbnail at {}s: {}", one_decimal(secs), system_text(*r.spawn_error)));
  if (!r.ok)
    co_return Error(fmt::format("thumbnail at {}s failed for {}: {}", one_decimal(secs), input, r.last_line));
  co_return path;
}

bool is_blank_frame(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext != ".jpg" && ext != ".jpeg") return false;

  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty()) return false;

  tjhandle tj = tjInitDecompress();
  if (!tj) return false;
  struct Closer {
    tjhandle h;
    ~Closer() { tjDestroy(h); }
  } closer{tj};
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, data.data(), data.size(), &width, &height, &subsamp, &colorspace) != 0) return false;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (n == 0) return false;
  std::vector<unsigned char> rgb(n * 3);
  // Warnings count as failures too: a truncated file decodes to grey padding, not a picture.
  if (tjDecompress2(tj, data.data(), data.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) != 0) return false;

  // Double sums: in single precision the variance of a flat frame rounds below zero.
  double sum = 0, sum_sq = 0;
  for (size_t i = 0; i < n; ++i) {
    double y = 0.299 * rgb[3 * i] + 0.587 * rgb[3 * i + 1] + 0.114 * rgb[3 * i + 2];
    sum += y;
    sum_sq += y * y;
  }
  const double mean = sum / static_cast<double>(n);
  const double variance = std::max(0.0, sum_sq / static_cast<double>(n) - mean * mean);
  return std::sqrt(variance) < kBlankDeviation;
}

}  // namespace vorn::prep
