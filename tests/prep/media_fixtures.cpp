/*
 * Makes test clips from fixed ffmpeg argument lists and writes shell scripts that take a tool's
 * place on PATH. The real tools' paths are stored during static initialisation, and the recording
 * scripts hand over to them. A script appends its arguments to a log beside it, which
 * recorded_runs turns back into one list per run. Problems with a clip become test failures, not
 * exceptions, so the calling test goes on.
 */
#include "media_fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/tools.h"
#include "support/lavfi_media.h"
#include "support/state_seed.h"

namespace prep_test {

namespace {

// Resolved before any test runs, so a test that puts fakes on PATH still reaches the real tools.
const std::map<std::string, std::string> kRealTools = [] {
  std::map<std::string, std::string> found;
  for (const char* name : {"ffmpeg", "ffprobe"}) found[name] = vorn::find_tool(name).value_or(std::string("/usr/bin/") + name);
  return found;
}();

const std::string& real_tool(const std::string& name) { return kRealTools.at(name); }

const std::map<std::string, std::vector<std::string>>& recipes() {
  // blank60.mp4 joins 12 black frames and 48 testsrc frames at 1 fps into 60 s. Its "-g 1" makes
  // each frame a key frame, so a seek to a given second need not decode from an earlier one.
  static const std::map<std::string, std::vector<std::string>> r = {
      {"v25.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "1", "-c:v", "libx264", "-preset", "ultrafast",
        "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}},
      {"v30.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=3", "-c:v", "libx264", "-preset", "ultrafast",
        "-pix_fmt", "yuv420p"}},
      {"cover.mp3",
       {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=1:duration=1",
        "-map", "0:a", "-map", "1:v", "-frames:v", "1", "-c:a", "libmp3lame", "-c:v", "mjpeg", "-disposition:v",
        "attached_pic", "-id3v2_version", "3"}},
      {"a.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1", "-ac", "1"}},
      {"silent.wav", {"-f", "lavfi", "-i", "anullsrc=channel_layout=mono:sample_rate=8000", "-t", "1"}},
      {"blank60.mp4",
       {"-f", "lavfi", "-i", "color=black:size=160x90:rate=1:duration=12", "-f", "lavfi", "-i",
        "testsrc=size=160x90:rate=1:duration=48", "-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0", "-c:v",
        "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "1"}},
  };
  return r;
}

}  // namespace

std::string real_tools_dir() { return fs::path(real_tool("ffprobe")).parent_path().string(); }

std::string media(const std::string& name) {
  auto recipe = recipes().find(name);
  if (recipe == recipes().end()) {
    ADD_FAILURE() << "no recipe for " << name;
    return name;
  }
  try {
    return vorn::testing::lavfi_media(name, recipe->second);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return name;
  }
}

ScopedPath::ScopedPath(const std::string& value) {
  // Copied before setenv, which may invalidate the pointer getenv returned. An unset PATH leaves
  // old without a value, and the destructor then unsets it again instead of leaving an empty one.
  if (const char* p = ::getenv("PATH")) old = p;
  ::setenv("PATH", value.c_str(), 1);
}

ScopedPath::~ScopedPath() {
  if (old) ::setenv("PATH", old->c_str(), 1);
  else ::unsetenv("PATH");
}

void write_fake_tool(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  fs::path script = dir / name;
  // printf keeps arguments such as -n intact where echo might swallow them. The log path stands in
  // single quotes, so dir must not contain one.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "{ echo --run; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" << (dir / name).string()
                        << ".log'\n"
                        << body << "\n";
  fs::permissions(script, fs::perms(0755));
}

void write_recording_tool(const fs::path& dir, const std::string& name) {
  // exec replaces the shell, so the caller sees the real tool's exit status and its signals reach
  // that tool. "$@" keeps arguments with spaces whole.
  write_fake_tool(dir, name, "exec '" + real_tool(name) + "' \"$@\"");
}

std::vector<std::vector<std::string>> recorded_runs(const fs::path& dir, const std::string& name) {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(dir / (name + ".log"));
  for (std::string line; std::getline(in, line);) {
    // An argument that is itself --run would be read as the start of another run. A log that does
    // not exist gives no runs.
    if (line == "--run") runs.emplace_back();
    else if (!runs.empty()) runs.back().push_back(line);
  }
  return runs;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

vorn::State small_proxy_library(const fs::path& home, std::vector<vorn::MediaItem> media) {
  vorn::State st;
  vorn::Scene scene;
  scene.id = "S1";
  scene.name = "Scene 1";
  // The ids are copied before media is moved into the state below.
  for (const auto& m : media) scene.media_ids.push_back(m.id);
  st.scenes = {scene};
  st.active_scene_id = "S1";
  st.media = std::move(media);
  vorn::Settings s = vorn::testing::home_settings(home);
  s.proxy_encoder = "libx264";
  s.output_width = 320;
  s.output_height = 240;
  st.settings = s;
  return st;
}

}  // namespace prep_test
