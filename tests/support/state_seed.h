#pragma once
// The state file a test leaves in a private HOME for the program to load at start-up:
//   write_state_file(home, st);           // records, in the text the program itself writes
//   write_state_text(home, "{not json");  // a hand-made or broken file, byte for byte
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "model/records.h"
#include "model/state_file.h"

namespace vorn::testing {

inline std::filesystem::path data_dir_in(const std::filesystem::path& home) {
  return home / ".local/share/vorn-ziru";
}
inline std::filesystem::path state_file_in(const std::filesystem::path& home) {
  return data_dir_in(home) / "vorn-ziru.json";
}

// Stored settings whose folders sit in `home`; a case sets the rest it is about.
inline Settings home_settings(const std::filesystem::path& home) {
  Settings s;
  s.announce_name = "Test";
  s.download_path = (home / "downloads").string();
  s.proxy_media_path = (home / "proxy").string();
  s.thumbnail_cache_path = (home / "thumbs").string();
  return s;
}

// Mode 0600, as the program leaves its own file. Throws when the file cannot be written, so
// a case does not go on to test a start-up from an empty HOME.
inline void write_state_text(const std::filesystem::path& home, std::string_view text) {
  const auto path = state_file_in(home);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out || ::chmod(path.c_str(), 0600) != 0)
    throw std::system_error(errno, std::generic_category(), "writing " + path.string());
}

inline void write_state_file(const std::filesystem::path& home, const State& state) {
  write_state_text(home, state_file_text(state));
}

}  // namespace vorn::testing
