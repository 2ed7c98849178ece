#pragma once
// Shared pieces of the preparation tests: small media made with `ffmpeg -f lavfi` on first use,
// fake tools on PATH, and test_support::run_task.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/records.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace prep_test {

namespace fs = std::filesystem;

using test_support::run_task;

using vorn::testing::TempDir;

// The media of the suite, generated once per test process. Every clip is 1-3 s but blank60.
//   v25.mp4   320x240 testsrc, 25/1, 3 s, mono AAC
//   v30.mp4   320x240 testsrc, 30/1, 3 s, no audio
//   cover.mp3 1 s sine with an attached 64x64 picture
//   a.wav     1 s 440 Hz sine, mono 8 kHz
//   silent.wav 1 s of digital silence
//   blank60.mp4 160x90 at 1 fps: black for 12 s, then testsrc to 60 s
std::string media(const std::string& name);

// Replaces PATH for its lifetime: the tools are then resolved in the given folders only.
struct ScopedPath {
  std::optional<std::string> old;
  explicit ScopedPath(const std::string& value);
  ~ScopedPath();
};

// A shell script named `name` in `dir`: it records its arguments (one per line, each run
// starting with "--run") in `dir`/`name`.log, then runs `body`.
void write_fake_tool(const fs::path& dir, const std::string& name, const std::string& body);

// A fake that records its arguments and hands them on to the real installed tool.
void write_recording_tool(const fs::path& dir, const std::string& name);

// The argument lists of every run recorded by a fake, in order.
std::vector<std::vector<std::string>> recorded_runs(const fs::path& dir, const std::string& name);

std::string read_file(const std::string& path);

// The real tools' folder, for a PATH that puts fakes first.
std::string real_tools_dir();

// A library of one active scene, S1, holding every item, with the folders in `home` and
// settings for small proxies (libx264 at 320x240).
vorn::State small_proxy_library(const fs::path& home, std::vector<vorn::MediaItem> media = {});

}  // namespace prep_test
