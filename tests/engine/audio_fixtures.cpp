/*
 * Builds the inputs and the isolated tool that the audio tests work on. The sound files come from
 * lavfi_media under fixed names, so a name must stand for one set of arguments. A CopiedTool owns
 * a numbered folder with a copy of vorn-mediacheck; a test writes an ffmpeg script into it, calls
 * run(), then reads back what the script logged, all before the destructor removes the folder.
 */
#include "audio_fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "core/tools.h"

namespace audio_test {
namespace fs = std::filesystem;
using engine_test::lavfi_media;

std::string stereo48_wav() {
  return lavfi_media("s48.wav", {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):s=48000:d=1.5",
                             "-c:a", "pcm_f32le"});
}

// Level and pitch both rise from channel to channel, so a swapped or mixed-in channel changes the
// samples a test compares.
std::string six_channel48_wav() {
  return lavfi_media("c6.wav", {"-f", "lavfi", "-i",
                            "aevalsrc=0.1*sin(2*PI*200*t)|0.2*sin(2*PI*300*t)|0.3*sin(2*PI*400*t)|"
                            "0.4*sin(2*PI*500*t)|0.5*sin(2*PI*600*t)|0.6*sin(2*PI*700*t):c=5.1:s=48000:d=1",
                            "-c:a", "pcm_f32le"});
}

std::string mono441_wav(int freq) {
  return lavfi_media("m441_" + std::to_string(freq) + ".wav",
                 {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*" + std::to_string(freq) + "*t):s=44100:d=2",
                  "-c:a", "pcm_f32le"});
}

std::string random_bytes_file() {
  std::string path = engine_test::scratch_dir() + "/random.bin";
  if (fs::exists(path)) return path;
  std::mt19937 gen(12345);
  std::vector<uint8_t> bytes(64 * 1024);
  for (auto& b : bytes) b = static_cast<uint8_t>(gen());
  engine_test::write_bytes(path, bytes);
  return path;
}

std::string real_ffmpeg() {
  auto found = vorn::find_tool("ffmpeg");
  if (!found) throw std::runtime_error("ffmpeg is not installed");
  return *found;
}

CopiedTool::CopiedTool() {
  static int n = 0;
  dir_ = engine_test::scratch_dir() + "/tool" + std::to_string(n++);
  fs::create_directories(dir_);
  // copy_file refuses an existing target, so a copy left over under the same number makes the
  // constructor throw.
  fs::copy_file(std::string(VORN_TOOLS_DIR) + "/vorn-mediacheck", dir_ + "/vorn-mediacheck");
}

CopiedTool::~CopiedTool() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

void CopiedTool::fake_ffmpeg(const std::string& body) {
  std::string path = dir_ + "/ffmpeg";
  // The temporary stream closes at the end of this statement, so the script is complete before
  // anything runs it.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

void CopiedTool::recording_ffmpeg(const std::string& after) {
  // `exec` keeps the shell's process id, so the `$$` logged beforehand is also the id of the real
  // ffmpeg. Both logs are appended to and gather the runs of this object.
  fake_ffmpeg("{ echo --run; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" + dir_ +
              "/ffmpeg.log'\necho $$ >> '" + dir_ + "/ffmpeg.pids'\n" +
              (after.empty() ? "exec '" + real_ffmpeg() + "' \"$@\"" : after));
}

std::vector<std::vector<std::string>> CopiedTool::ffmpeg_runs() const {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(dir_ + "/ffmpeg.log");
  for (std::string line; std::getline(in, line);) {
    if (line == "--run") {
      runs.emplace_back();
    } else if (!runs.empty()) {
      runs.back().push_back(line);
    }
  }
  return runs;
}

std::vector<int> CopiedTool::ffmpeg_pids() const {
  std::vector<int> pids;
  std::ifstream in(dir_ + "/ffmpeg.pids");
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

engine_test::RunResult CopiedTool::run(const std::vector<std::string>& args, const std::vector<std::string>& env) const {
  std::vector<std::string> argv = {dir_ + "/vorn-mediacheck"};
  argv.insert(argv.end(), args.begin(), args.end());
  return engine_test::run_program(argv, env);
}

}  // namespace audio_test
