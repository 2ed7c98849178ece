#pragma once
// The download job of one link item: yt-dlp asked for the title and duration, the media
// downloaded into the download folder with its progress on the item, the written file found,
// then the file prepared as a local file is (metadata, thumbnail or peaks, proxy when needed).
// Failures the operator must see are "vorn-notify" notices of source "Download" or "Proxy".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_mutex.h"
#include "core/error.h"
#include "core/runtime.h"
#include "model/records.h"
#include "model/settings.h"
#include "shell/shell.h"

namespace vorn::prep {

// What the job takes from yt-dlp's description of a link.
struct VideoInfo {
  std::string title;
  std::optional<double> duration;
};

// The info query's whole standard output: one object (or the array [title, duration]),
// other keys skipped. The error is the JSON reader's message.
Result<VideoInfo> read_video_info(std::string_view bytes);

// yt-dlp's format choice: the best mp4 pair up to the output height, falling back step by
// step to anything; no limit when the height is 0.
std::string download_format(uint32_t output_height);
// The output template "{folder}/{media id}.%(ext)s". Named after the item, never after what
// the site calls the media: two links whose pages share a name ("clip.mp4", "index.m3u8")
// must not share a file, and "--continue" must only ever resume the item's own partial file.
// A "%" of the folder or the id is written "%%" so no text of ours is read as a template field.
std::string download_template(std::string_view download_path, std::string_view media_id);

// What the download run and the file-name query are told.
struct DownloadTarget {
  std::string_view url;
  std::string_view media_id;
  std::string_view download_path;
  uint32_t output_height = 0;
};

// The argument lists of the three yt-dlp runs, without the program. The URL always follows
// "--", so no text of a link is ever read as an option.
std::vector<std::string> info_query_args(std::string_view url);
std::vector<std::string> download_run_args(const DownloadTarget& target, const std::optional<std::string>& ffmpeg);
std::vector<std::string> file_name_query_args(const DownloadTarget& target, const std::optional<std::string>& ffmpeg);

// The progress value of one output line: in a line containing "[download]", the first piece
// between Unicode white space that ends in "%", every trailing "%" removed, read as a
// decimal f32. Nothing when the line has no such piece or the piece does not read.
std::optional<float> progress_value(std::string_view line);
// The whole percent of a value, in f32 as yt-dlp's own rounding would not give it:
// 100 × (value / 100) truncated, negative and NaN 0, 2^32 and beyond the u32 maximum.
uint32_t progress_percent(float value);

// The progress memory of one download: which lines become steps (each at least 5 points
// past the last one), numbered in the order of the lines.
class ProgressSteps {
 public:
  struct Step {
    float fraction;
    uint64_t sequence;  // 1, 2, ... in line order
  };
  std::optional<Step> on_line(std::string_view line);

 private:
  uint32_t last_percent_ = 0;
  uint64_t steps_ = 0;
};

// Keeps the progress steps of one download in order: a step applies only when it is newer
// than the last applied one and the job's final update has not closed the gate. Used only
// under the library lock, which orders every access.
struct ProgressGate {
  uint64_t applied = 0;
  bool closed = false;
  bool admit(uint64_t sequence) {
    if (closed || sequence <= applied) return false;
    applied = sequence;
    return true;
  }
};

// The job's work, run under spawn_download_job (label the media id). `kind` and `source`
// are the item's at the start; the settings are a copy taken then.
rt::Task<void> download_job(shell::Shell& app, std::shared_ptr<AsyncLocked<State>> library, Settings settings,
                            std::string media_id, std::string source, MediaKind kind);

}  // namespace vorn::prep
