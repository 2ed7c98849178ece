#pragma once
// A media item's card picture: one 320-pixel-wide JPEG "{folder}/{id}.jpg" made by ffmpeg.
// Every render goes to "{path}.tmp" first and replaces the card only when ffmpeg really wrote
// an image, so a failed or empty grab never leaves a stale or missing picture behind a success.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/runtime.h"

namespace vorn::prep {

std::string thumbnail_path(std::string_view folder, std::string_view media_id);

// Where `make_thumbnail` grabs its frame: a tenth of the way in, never later than 0.1 s before
// the end; 1 s when the duration is unknown (or infinite).
double thumbnail_time(std::optional<double> duration_secs);

// A time as ffmpeg's "-ss" argument: three decimals, never "-0.000".
std::string seek_arg(double secs);

// With `audio` set, the embedded cover art; otherwise a frame at `thumbnail_time`, taken again
// 10 s later when that one is blank and the clip is long enough. Returns the thumbnail path.
rt::Task<Result<std::string>> make_thumbnail(std::optional<double> duration_secs, std::string input,
                                             std::string folder, std::string media_id, bool audio);

// The frame at `secs`, used as given (not clamped to the clip).
rt::Task<Result<std::string>> make_thumbnail_at(std::string input, std::string folder, std::string media_id,
                                                double secs);

// True when the JPEG at `path` is one flat colour (luma deviation under 15); false for anything
// that cannot be read as a JPEG.
bool is_blank_frame(const std::string& path);

}  // namespace vorn::prep
