/*
 * Runs external programs for the tests and turns what they leave behind into values to compare. A
 * call builds the child's environment, sends its output to files in a scratch folder shared by the
 * whole process, waits for the end and reads the files back into a result. The tool runner goes
 * through the same path, and its JSON report is parsed from the captured output. The remaining
 * helpers move bytes and samples to and from files and measure tones in them.
 */
#include "media_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace engine_test {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

const std::string& scratch_dir() {
  static const vorn::testing::TempDir dir("vorn-engine-test");
  static const std::string path = dir.str();
  return path;
}

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  static std::mutex mu;
  static int counter = 0;
  std::string base;
  {
    // The lock covers only the choice of the name, so several threads can run programs at the same
    // time with separate output files.
    std::lock_guard lock(mu);
    base = scratch_dir() + "/run" + std::to_string(counter++);
  }
  std::string out_path = base + ".out", err_path = base + ".err";

  // A map lets an extra entry replace an inherited one instead of standing beside it. The test
  // process's own environment is not touched.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& kv : extra_env) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) {
      env.erase(kv);
    } else {
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only once the list is complete, since a growing vector would move its
  // strings and leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& s : args) cargs.push_back(s.data());
  cargs.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  RunResult r;
  // posix_spawnp returns the error number rather than setting errno. The exit code stays at -1,
  // which no finished program gives.
  if (rc != 0) {
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention for a program ended by a signal: SIGKILL, number 9, gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return r;
}

nlohmann::json RunResult::json() const {
  std::string s = out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  auto nl = s.rfind('\n');
  std::string last = nl == std::string::npos ? s : s.substr(nl + 1);
  // Exceptions are turned off, so text that is not JSON gives a discarded value, for which
  // is_object() is false.
  return nlohmann::json::parse(last, nullptr, false);
}

RunResult mediacheck(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv = {std::string(VORN_TOOLS_DIR) + "/vorn-mediacheck"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, extra_env);
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::string s = slurp(path);
  return {s.begin(), s.end()};
}

std::vector<float> read_floats(const std::string& path) {
  std::string s = slurp(path);
  // Leftover bytes that do not fill a float are dropped: 10 bytes give 2 floats.
  std::vector<float> f(s.size() / sizeof(float));
  if (!f.empty()) std::memcpy(f.data(), s.data(), f.size() * sizeof(float));
  return f;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<float> channel(const std::vector<float>& stereo, int which) {
  std::vector<float> c;
  c.reserve(stereo.size() / 2);
  for (size_t i = static_cast<size_t>(which); i < stereo.size(); i += 2) c.push_back(stereo[i]);
  return c;
}

double tone_level(const std::vector<float>& samples, double freq, double rate) {
  if (samples.empty()) return 0.0;
  const double w = 2.0 * M_PI * freq / rate;
  const double c = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float v : samples) {
    double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Rounding can push the power slightly below zero, so it is clamped before the root is taken.
  return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / static_cast<double>(samples.size());
}

int zero_crossings(const std::vector<float>& samples) {
  int n = 0;
  // Zero counts as positive, so -1, 0, 1 is one crossing and not two.
  for (size_t i = 1; i < samples.size(); ++i) n += (samples[i - 1] < 0) != (samples[i] < 0);
  return n;
}

}  // namespace engine_test
