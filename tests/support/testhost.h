#pragma once
// Drives a test tool (vorn-testhost by default) over JSON lines from a test: start it with
// a chosen HOME, working folder and environment, send commands, wait for replies and
// events, and read its log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace vorn::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string tool_path(const std::string& name) { return std::string(VORN_TOOLS_DIR) + "/" + name; }

struct HostOptions {
  std::string program = tool_path("vorn-testhost");
  std::vector<std::string> args;
  std::optional<std::string> home;  // unset HOME when empty optional and unset_home
  bool unset_home = false;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
};

class Host {
 public:
  explicit Host(HostOptions opts = {}) : opts_(std::move(opts)) {}
  Host(const Host&) = delete;
  ~Host() { kill(); }

  bool start() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return false;
    std::vector<std::string> env_strs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto key = kv.substr(0, kv.find('='));
      if (key == "HOME" && (opts_.home || opts_.unset_home)) continue;
      if (opts_.env.count(key)) continue;
      env_strs.push_back(kv);
    }
    if (opts_.home) env_strs.push_back("HOME=" + *opts_.home);
    for (auto& [k, v] : opts_.env) env_strs.push_back(k + "=" + v);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (opts_.cwd && ::chdir(opts_.cwd->c_str()) != 0) ::_exit(127);
      std::vector<char*> argv{const_cast<char*>(opts_.program.c_str())};
      for (auto& a : opts_.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& s : env_strs) envp.push_back(const_cast<char*>(s.c_str()));
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    return pid_ > 0;
  }

  // Sends a command; returns its id.
  int send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    int id = next_id_++;
    std::string line = nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (::write(in_, line.data(), line.size()) < 0) return -1;
    return id;
  }

  // Writes one request line as it is (for lines a JSON writer cannot make).
  bool send_raw(const std::string& line) {
    const std::string l = line + "\n";
    return ::write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

  // Sends and waits for the reply line ({"id":..,"ok":..} or {"id":..,"err":..}).
  std::optional<nlohmann::json> call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    int id = send(cmd, args);
    return wait_for([id](const nlohmann::json& j) { return j.contains("id") && j["id"] == id; }, timeout);
  }

  // Waits for an event by name; returns its payload.
  std::optional<nlohmann::json> wait_event(const std::string& name,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto j = wait_for([&](const nlohmann::json& l) { return l.value("event", "") == name; }, timeout);
    if (!j) return std::nullopt;
    return (*j)["payload"];
  }

  // Forgets the events of that name read so far. Read while a call waited for its reply,
  // they left the program before the reply did, so before the change the call made.
  void forget_events(const std::string& name) {
    std::erase_if(seen_, [&](const nlohmann::json& l) { return l.value("event", "") == name; });
  }

  template <class Pred>
  std::optional<nlohmann::json> wait_for(Pred pred, std::chrono::milliseconds timeout) {
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (pred(*it)) {
        auto j = *it;
        seen_.erase(it);
        return j;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto line = read_line(deadline);
      if (!line) return std::nullopt;
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_discarded()) {
        text_lines_.push_back(std::move(*line));
        continue;
      }
      if (pred(j)) return j;
      seen_.push_back(std::move(j));
    }
  }

  // Waits for a line of standard output that is not JSON (the program's own prints) and
  // contains `needle`; JSON lines read meanwhile stay for wait_for.
  std::optional<std::string> wait_text(const std::string& needle,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const auto& t : text_lines_)
        if (t.find(needle) != std::string::npos) return t;
      auto line = read_line(deadline);
      if (!line) return std::nullopt;
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_discarded()) text_lines_.push_back(std::move(*line));
      else seen_.push_back(std::move(j));
    }
  }
  // Every non-JSON line read so far.
  const std::vector<std::string>& text_lines() const { return text_lines_; }

  // Closes stdin (the host exits) and waits for the exit status (-1 on timeout).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    return wait_exit(timeout);
  }

  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      ::usleep(5000);
    }
    return -1;
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
  }

  pid_t pid() const { return pid_; }

 private:
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  HostOptions opts_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int next_id_ = 1;
  std::string buf_;
  std::deque<nlohmann::json> seen_;
  std::vector<std::string> text_lines_;
};

}  // namespace vorn::testing
