/*
 * Turns the library into text and back and puts that text on disk. Saving computes the path anew
 * from HOME, makes the folder, follows a link if the state file is one, and hands the text to the
 * atomic replace. Reading takes text from the caller and touches no file.
 */
#include "state_file.h"

#include <cstdlib>
#include <filesystem>

#include "core/atomic_file.h"
#include "core/text.h"

namespace vorn {

namespace {

constexpr std::string_view kStateFileName = "vorn-ziru.json";

}  // namespace

std::string app_data_dir() {
  const char* home = std::getenv("HOME");
  const std::string base = home && is_valid_utf8(home) ? home : "/tmp";
  return base + "/.local/share/vorn-ziru";
}

std::string state_file_path() { return app_data_dir() + "/" + std::string(kStateFileName); }

std::string state_file_text(const State& state) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Style::pretty);
  write_state_without_peaks(w, state);
  return out;
}

Status save_state(const State& state) {
  const std::string path = state_file_path();
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    std::error_code ec;
    // A folder that already exists is no error here.
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::from_errno(ec.value()).context(fmt::format("creating {}", dir));
  }
  // An operator who made the state file a link to a file elsewhere keeps the link: the
  // file it points to is the one replaced.
  std::string target = path;
  std::error_code ec;
  // A path that is no link, or does not exist yet, stays the target, and so does a link that
  // cannot be resolved.
  if (std::filesystem::is_symlink(path, ec)) {
    const auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) target = resolved.string();
  }
  return replace_file_atomically(target, state_file_text(state)).context(fmt::format("writing {}", path));
}

Result<State> read_state(std::string_view text) { return json::from_json<State>(text); }

Scene* active_scene_mut(State& state) {
  if (!state.active_scene_id) return nullptr;
  // The pointer returned goes into state.scenes and is good only until that vector changes.
  for (auto& scene : state.scenes) {
    if (scene.id == *state.active_scene_id) return &scene;
  }
  return nullptr;
}

}  // namespace vorn
