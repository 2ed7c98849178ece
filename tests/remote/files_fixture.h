#pragma once
// A folder of library files for the "/files" tests, and the library that names them.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <random>

#include "api_fixture.h"

namespace vorn::remote::test {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kClipBytes = 300000;

inline std::string random_bytes(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline void write_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Each byte outside the unreserved set and "/" as %XX.
inline std::string encode_path(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

inline MediaItem paths_item(std::string id, std::optional<fs::path> local, std::optional<fs::path> proxy = {},
                     std::optional<fs::path> thumb = {}) {
  MediaItem m = item(std::move(id), "clip", MediaKind::local_video);
  if (local) m.local_path = local->string();
  if (proxy) m.proxy_path = proxy->string();
  if (thumb) m.thumbnail_path = thumb->string();
  return m;
}

// A library over a folder T: clip.mp4 (random bytes) with a thumbnail link thumb.jpg to
// an extensionless file, "a #1%.mp4", an item whose proxy was deleted, a directory item,
// a FIFO item and an empty file; neighbour.mp4 and link.mp4 (to clip.mp4) are in no item.
struct Folder {
  TempDir t;
  std::string clip = random_bytes(kClipBytes);

  Folder() {
    write_bytes(t / "clip.mp4", clip);
    write_bytes(t / "thumbdata", "jpeg bytes");
    fs::create_symlink(t / "thumbdata", t / "thumb.jpg");
    write_bytes(t / "a #1%.mp4", "odd name");
    write_bytes(t / "other.mp4", "other");
    write_bytes(t / "neighbour.mp4", "not in the library");
    write_bytes(t / "empty.mp4", "");
    fs::create_symlink(t / "clip.mp4", t / "link.mp4");
    fs::create_directories(t / "folder.mp4");
    fs::create_directories(t / "sub");
    ::mkfifo((t / "pipe.mp4").c_str(), 0600);
  }

  State library() const {
    State st;
    st.media.push_back(paths_item(kA, t / "clip.mp4", std::nullopt, t / "thumb.jpg"));
    st.media.push_back(paths_item(kB, t / "a #1%.mp4"));
    st.media.push_back(paths_item("c3", t / "other.mp4", t / "gone_proxy.mp4"));
    st.media.push_back(paths_item("d4", t / "folder.mp4"));
    st.media.push_back(paths_item("e5", t / "pipe.mp4"));
    st.media.push_back(paths_item("f6", t / "empty.mp4"));
    return st;
  }
  std::string url(const std::string& name) const { return "/files" + encode_path((t / name).string()); }
};

}  // namespace vorn::remote::test
