#pragma once
// Sound files for the audio tests (made with ffmpeg on first use) and a copy of
// vorn-mediacheck in a folder of its own, where an ffmpeg script beside it wins over the
// installed one.
#include <string>
#include <vector>

#include "media_fixture.h"

namespace audio_test {

// pcm_f32le WAV files.
std::string stereo48_wav();               // 1.5 s, 48 kHz, 440 Hz left / 660 Hz right
std::string six_channel48_wav();          // 1 s, 48 kHz 5.1, a different tone per channel
std::string mono441_wav(int freq);        // 2 s, 44.1 kHz mono sine at freq
std::string random_bytes_file();          // 64 KiB that no decoder accepts

class CopiedTool {
 public:
  CopiedTool();
  ~CopiedTool();
  CopiedTool(const CopiedTool&) = delete;
  CopiedTool& operator=(const CopiedTool&) = delete;

  const std::string& dir() const { return dir_; }

  // A shell script `ffmpeg` beside the copy that runs `body`.
  void fake_ffmpeg(const std::string& body);
  // An ffmpeg beside the copy that records its arguments (one per line after "--run") in
  // ffmpeg.log and its process id in ffmpeg.pids, then runs `after` (by default it becomes
  // the installed ffmpeg).
  void recording_ffmpeg(const std::string& after = "");

  std::vector<std::vector<std::string>> ffmpeg_runs() const;
  std::vector<int> ffmpeg_pids() const;

  engine_test::RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const;

 private:
  std::string dir_;
};

// The installed ffmpeg's full path.
std::string real_ffmpeg();

}  // namespace audio_test
