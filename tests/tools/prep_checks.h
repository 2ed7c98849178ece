/*
 * Runs the preparation functions from a plain synchronous program and turns each outcome into one
 * line on standard output and an exit status. The functions that return tasks are driven to their
 * end by run_task; their Result then goes to print when it holds a value and to print_error when
 * it does not. The blank-frame check is called directly and has no error path. Nothing is shared
 * between calls.
 */
#pragma once
// The preparation subcommands of vorn-mediacheck: each prints one JSON value, or
// "error: <text>" with exit status 1.
//
//   probe F
//   thumb F DIR ID [--audio] [--duration D]
//   thumb-at F DIR ID T
//   blank JPG
//   peaks F [--cache DIR ID]
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "prep/metadata.h"
#include "prep/thumbnail.h"
#include "prep/waveform.h"
#include "tests/support/run_task.h"

namespace prep_checks {

// ordered_json keeps keys in insertion order, so probe's fields come out in the order it assigns
// them.
inline int print(const nlohmann::ordered_json& v) {
  std::puts(v.dump().c_str());
  return 0;
}

inline int print_error(const vorn::Error& e) {
  std::printf("error: %s\n", e.plain().c_str());
  return 1;
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  // Both arms are spelled as ordered_json to give the conditional one type. An unset value
  // therefore stays in the object as null instead of its key going missing.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

inline int probe(const std::string& file) {
  auto r = test_support::run_task(vorn::prep::probe_media_metadata(file));
  if (!r) return print_error(r.error());
  nlohmann::ordered_json j;
  j["duration_secs"] = or_null(r->duration_secs);
  j["video_codec"] = or_null(r->video_codec);
  j["width"] = or_null(r->width);
  j["height"] = or_null(r->height);
  j["fps_num"] = or_null(r->fps_num);
  j["fps_den"] = or_null(r->fps_den);
  j["audio_channels"] = or_null(r->audio_channels);
  j["audio_only"] = r->audio_only;
  return print(j);
}

inline int thumb(const std::string& file, const std::string& dir, const std::string& id, bool audio,
                 std::optional<double> duration) {
  auto r = test_support::run_task(vorn::prep::make_thumbnail(duration, file, dir, id, audio));
  return r ? print(*r) : print_error(r.error());
}

inline int thumb_at(const std::string& file, const std::string& dir, const std::string& id, const std::string& secs) {
  auto r = test_support::run_task(vorn::prep::make_thumbnail_at(file, dir, id, std::stod(secs)));
  return r ? print(*r) : print_error(r.error());
}

inline int blank(const std::string& jpg) { return print(vorn::prep::is_blank_frame(jpg)); }

inline int peaks(const std::string& file, const std::optional<std::string>& cache_dir, const std::string& id) {
  auto r = test_support::run_task(vorn::prep::extract_waveform_peaks(file));
  if (!r) return print_error(r.error());
  if (cache_dir) {
    // The cache is written before anything is printed, so a failed write yields only the error
    // line, never peaks followed by an error.
    if (auto w = vorn::prep::write_peaks_cache(*cache_dir, id, *r); !w) return print_error(w.error());
  }
  return print(*r);
}

}  // namespace prep_checks
