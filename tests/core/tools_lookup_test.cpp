// The tool lookup depends on where the running executable sits, so each case runs a hard link
// (or copy) of this test binary placed in a scratch folder beside chosen files; in that mode
// the binary prints what it finds and exits before any test runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/process.h"
#include "core/runtime.h"
#include "core/tools.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kReportEnv = "VORN_TOOL_LOOKUP_REPORT";
const char* const kNames[] = {"ffmpeg", "ffprobe", "yt-dlp"};

[[maybe_unused]] const bool kReportMode = [] {
  if (!std::getenv(kReportEnv)) return false;
  for (const char* name : kNames) {
    auto found = vorn::find_tool(name);
    std::printf("tool_path %s=%s\nfind_tool %s=%s\n", name, vorn::tool_path(name).c_str(), name,
                found ? found->c_str() : "(none)");
  }
  std::fflush(stdout);
  std::_Exit(0);
}();

struct Scratch : vorn::testing::TempDir {
  Scratch() : TempDir("vorn-tools") {}
  fs::path dir(const std::string& rel) {
    fs::create_directories(path() / rel);
    return path() / rel;
  }
  fs::path file(const std::string& rel, fs::perms mode = fs::perms(0755)) {
    fs::create_directories((path() / rel).parent_path());
    std::ofstream(path() / rel) << "#!/bin/sh\nexit 0\n";
    fs::permissions(path() / rel, mode);
    return path() / rel;
  }
  // This test binary placed in `rel`, linked when the file system allows it.
  fs::path self_in(const std::string& rel) {
    fs::path target = dir(rel) / "probe-host";
    fs::path self = fs::read_symlink("/proc/self/exe");
    std::error_code ec;
    fs::create_hard_link(self, target, ec);
    if (ec) fs::copy_file(self, target);
    return target;
  }
};

// Runs the placed binary with PATH set to `path` (unset when nullopt) in `cwd`.
std::map<std::string, std::string> report(const fs::path& host, std::optional<std::string> path, const fs::path& cwd) {
  vorn::ChildOptions o;
  o.argv = {"/usr/bin/env"};
  if (path) {
    o.argv.push_back("PATH=" + *path);
  } else {
    o.argv.insert(o.argv.end(), {"-u", "PATH"});
  }
  o.argv.push_back(std::string(kReportEnv) + "=1");
  o.argv.push_back(host.string());
  o.out = vorn::ChildStream::Pipe;
  o.cwd = cwd.string();
  auto r = test_support::run_task(vorn::run_child(o));
  EXPECT_TRUE(r.ok() && r->status.success());
  std::map<std::string, std::string> found;
  std::istringstream lines(r.ok() ? r->out : "");
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) found[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return found;
}

TEST(ToolLookup, ExecutableFolderFirstThenPathInOrder) {
  Scratch s;
  fs::path host = s.self_in("app");
  fs::path app = host.parent_path();
  fs::path a = s.dir("a"), b = s.dir("b"), cwd = s.dir("cwd");
  std::string abc = a.string() + "::" + b.string();

  // A regular file beside the executable wins for both.
  s.file("app/ffmpeg");
  s.file("b/ffmpeg");
  // A folder beside the executable is taken by tool_path only; find_tool goes to PATH.
  s.dir("app/ffprobe");
  s.file("b/ffprobe", fs::perms(0644));  // not executable: still found
  auto r = report(host, abc, cwd);
  EXPECT_EQ(r["tool_path ffmpeg"], (app / "ffmpeg").string());
  EXPECT_EQ(r["find_tool ffmpeg"], (app / "ffmpeg").string());
  EXPECT_EQ(r["tool_path ffprobe"], (app / "ffprobe").string());
  EXPECT_EQ(r["find_tool ffprobe"], (b / "ffprobe").string());
  EXPECT_EQ(r["tool_path yt-dlp"], "yt-dlp");
  EXPECT_EQ(r["find_tool yt-dlp"], "(none)");

  // The empty PATH entry is the working folder, searched between its neighbours.
  s.file("cwd/yt-dlp");
  s.file("b/yt-dlp");
  EXPECT_EQ(report(host, abc, cwd)["find_tool yt-dlp"], "yt-dlp");
  s.file("a/yt-dlp");
  EXPECT_EQ(report(host, abc, cwd)["find_tool yt-dlp"], (a / "yt-dlp").string());
  EXPECT_EQ(report(host, abc, cwd)["tool_path yt-dlp"], "yt-dlp");

  // Without PATH only the executable's folder counts.
  auto unset = report(host, std::nullopt, cwd);
  EXPECT_EQ(unset["find_tool ffmpeg"], (app / "ffmpeg").string());
  EXPECT_EQ(unset["find_tool ffprobe"], "(none)");
  EXPECT_EQ(unset["find_tool yt-dlp"], "(none)");
}

TEST(ToolLookup, SymbolicLinksAreFollowed) {
  Scratch s;
  fs::path host = s.self_in("app");
  fs::path app = host.parent_path();
  fs::create_symlink(s.file("real/ffmpeg"), app / "ffmpeg");
  fs::create_symlink(s / "nowhere", app / "ffprobe");
  auto r = report(host, std::string(), s.dir("cwd"));
  EXPECT_EQ(r["tool_path ffmpeg"], (app / "ffmpeg").string());
  EXPECT_EQ(r["find_tool ffmpeg"], (app / "ffmpeg").string());
  EXPECT_EQ(r["tool_path ffprobe"], "ffprobe");
  EXPECT_EQ(r["find_tool ffprobe"], "(none)");
}

TEST(ToolLookup, SharedArgumentAndErrorRules) {
  EXPECT_EQ(vorn::tool_input_arg("/media/a.mp4"), "/media/a.mp4");
  EXPECT_EQ(vorn::tool_input_arg("-x.mp4"), "file:-x.mp4");
  EXPECT_EQ(vorn::tool_input_arg("http:evil"), "file:http:evil");
  EXPECT_EQ(vorn::tool_input_arg("clips/a.mp4"), "file:clips/a.mp4");

  struct Case {
    std::string err, line;
  } cases[] = {
      {"", "(no output)"},
      {" \n\r\n\t\n", "(no output)"},
      {"first\nlast one  \r\n\n  \n", "last one"},
      {"only", "only"},
      {"a\n  b\xff  ", "b\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::last_error_line(c.err), c.line) << c.err;

  auto spawn = vorn::Error("No such file or directory (os error 2)").context("running ffmpeg");
  EXPECT_EQ(vorn::ffmpeg_spawn_error(spawn).plain(), "ffmpeg spawn: No such file or directory (os error 2)");
}

}  // namespace
