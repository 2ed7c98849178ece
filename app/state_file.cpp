#include "state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/text.h"

namespace vorn {

namespace {

constexpr std::string_view kStateFileName = "vorn-ziru.json";

// Writes all of `text` to `fd`, repeating interrupted and short writes.
Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Replaces `path` with `text`: a temporary file beside it is written, synced and renamed
// over it, so a reader (the next start) sees either the old text or the new one whole.
Status replace_file(const std::string& dir, const std::string& path, std::string_view text) {
  std::string temp = (dir.empty() ? std::string() : dir + "/") + "." + std::string(kStateFileName) + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Error::from_errno(errno);
  Status st = write_all(fd, text);
  if (st && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) st = Error::from_errno(errno);
  if (st && ::fsync(fd) != 0) st = Error::from_errno(errno);
  if (::close(fd) != 0 && st) st = Error::from_errno(errno);
  if (st && ::rename(temp.c_str(), path.c_str()) != 0) st = Error::from_errno(errno);
  if (!st) {
    ::unlink(temp.c_str());
    return st;
  }
  // The rename itself survives a power cut only once the folder is synced.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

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
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::from_errno(ec.value()).context(fmt::format("creating {}", dir));
  }
  // An operator who made the state file a link to a file elsewhere keeps the link: the
  // file it points to is the one replaced.
  std::string target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    const auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) target = resolved.string();
  }
  const std::string target_dir = std::filesystem::path(target).parent_path().string();
  return replace_file(target_dir, target, state_file_text(state)).context(fmt::format("writing {}", path));
}

Result<State> read_state(std::string_view text) { return json::from_json<State>(text); }

Scene* active_scene_mut(State& state) {
  if (!state.active_scene_id) return nullptr;
  for (auto& scene : state.scenes) {
    if (scene.id == *state.active_scene_id) return &scene;
  }
  return nullptr;
}

}  // namespace vorn
