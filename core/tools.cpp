/*
 * Looks up external programs, beside the running executable before anywhere else, and shapes what
 * passes between them and the caller: input arguments, start errors and the last useful line of
 * error output. Lookups are not cached, so each call sees the files as they are then.
 */
#include "core/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/process.h"

namespace vorn {
namespace fs = std::filesystem;

namespace {

// Read fresh every time: the executable may have been moved or replaced since start.
std::optional<fs::path> executable_folder() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long path silently and adds no terminator, so a completely filled buffer may
    // hold only part of it; double the buffer and read again.
    if (static_cast<size_t>(n) < buf.size()) {
      fs::path exe(std::string(buf.data(), static_cast<size_t>(n)));
      if (!exe.has_parent_path()) return std::nullopt;
      return exe.parent_path();
    }
    buf.resize(buf.size() * 2);
  }
}

bool exists_followed(const fs::path& p) {
  struct stat st;
  // stat follows symbolic links, so a dangling link counts as missing.
  return ::stat(p.c_str(), &st) == 0;
}

bool is_regular_followed(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string tool_path(std::string_view name) {
  if (auto dir = executable_folder()) {
    fs::path beside = *dir / fs::path(name);
    if (exists_followed(beside)) return beside.string();
  }
  return std::string(name);
}

std::optional<std::string> find_tool(std::string_view name) {
  if (auto dir = executable_folder()) {
    fs::path beside = *dir / fs::path(name);
    if (is_regular_followed(beside)) return beside.string();
  }
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    // With PATH "/a::/b" the candidates are /a/name, name and /b/name, in that order.
    fs::path candidate = part.empty() ? fs::path(name) : fs::path(part) / fs::path(name);
    if (is_regular_followed(candidate)) return candidate.string();
    // Checked after the candidate, so the last entry, which has no colon behind it, is still
    // tried.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string tool_input_arg(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return "file:" + std::string(path);
}

const std::string& system_text(const Error& e) {
  // Static because a reference to it is returned.
  static const std::string none = "unknown error";
  return e.chain().empty() ? none : e.chain().back();
}

Error ffmpeg_spawn_error(const Error& e) { return Error(fmt::format("ffmpeg spawn: {}", system_text(e))); }

std::string last_error_line(std::string_view err_output) {
  std::string text = utf8_lossy(err_output);
  std::string_view rest(text);
  while (!rest.empty()) {
    // Walks back line by line: "bad\n\n" gives two empty lines, then "bad". The loop condition
    // keeps size() - 1 from wrapping around.
    size_t start = rest.rfind('\n', rest.size() - 1);
    std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(0, start);
    const char* ws = " \t\r\n\v\f";
    size_t b = line.find_first_not_of(ws);
    if (b == std::string_view::npos) continue;
    size_t e = line.find_last_not_of(ws);
    return std::string(line.substr(b, e - b + 1));
  }
  return "(no output)";
}

}  // namespace vorn
