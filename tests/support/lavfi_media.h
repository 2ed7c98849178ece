#pragma once
// Small media made with `ffmpeg -f lavfi` at test time, once per test process: a file is
// keyed by its name and ffmpeg arguments, so the cases of a suite that ask for the same clip
// share one file, and the folder that holds them goes when the process ends.
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/tools.h"
#include "support/run_cmd.h"
#include "support/temp_dir.h"

namespace vorn::testing {

// ffmpeg as found when the test process starts, before any case puts a fake first on PATH.
inline const std::string kMediaFfmpeg = vorn::find_tool("ffmpeg").value_or("/usr/bin/ffmpeg");

// The path of `name` (its extension picks the container) made by
// `ffmpeg -nostdin -v error -y ARGS <path>`. Each file sits in a folder of its own, so its
// name is the one asked for. Throws with ffmpeg's message when ffmpeg fails.
inline std::string lavfi_media(const std::string& name, const std::vector<std::string>& args) {
  static const TempDir dir("vorn-media");
  static std::mutex mu;
  static std::map<std::pair<std::string, std::vector<std::string>>, std::string> made;
  std::lock_guard lock(mu);
  auto key = std::make_pair(name, args);
  if (auto it = made.find(key); it != made.end()) return it->second;

  const std::filesystem::path folder = dir / std::to_string(made.size());
  std::filesystem::create_directories(folder);
  const std::string path = (folder / name).string();
  // ffmpeg's messages come back on the captured output; the media goes to its file.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kMediaFfmpeg, "-nostdin", "-v", "error",
                                   "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  const CmdResult r = run_cmd(argv);
  if (r.code != 0) {
    std::filesystem::remove(path);
    throw std::runtime_error("ffmpeg failed for " + name + ": " + r.out);
  }
  made.emplace(std::move(key), path);
  return path;
}

}  // namespace vorn::testing
