/*
 * A child process is started with its two output streams on pipes, and a reader thread drains them
 * into line and text buffers. The test thread reads those buffers under one mutex and sleeps on a
 * condition variable until the reader signals new output or the end. Exit is found by polling
 * waitpid; the reader is then joined, so output read after wait_exit is complete. The process id
 * and exit state carry no lock, so one thread should do the waiting and destroying.
 */
#pragma once
// Runs a test tool as a child process and collects its output lines as they come.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace kvqtest {

inline std::string tool(const std::string& name) { return std::string(VORN_TOOLS_DIR) + "/" + name; }

class Child {
 public:
  // argv is taken by value because posix_spawn wants mutable char pointers. There is no PATH
  // search, so argv[0] must be a path.
  explicit Child(std::vector<std::string> argv) {
    int out[2], err[2];
    // dup2 clears close-on-exec, so the child keeps just descriptors 1 and 2 and the pipe
    // originals vanish at exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held a write end, read would never report end of file and read_loop would
    // not finish.
    close(out[1]);
    close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
    // Started in the body, when mu_, cv_ and the buffers declared after reader_ already exist.
    reader_ = std::thread([this, o = out[0], e = err[0]] { read_loop(o, e); });
  }
  Child(const Child&) = delete;
  ~Child() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

  // Waits for a standard-output line for which `pred` holds; returns it.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    size_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // pred runs with mu_ held, so it must not call out_lines, err_text or another method that
      // locks.
      for (; seen < out_.size(); ++seen)
        if (pred(out_[seen])) return out_[seen];
      // Lines may arrive as the wait times out, hence one more scan before giving up.
      if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (; seen < out_.size(); ++seen)
          if (pred(out_[seen])) return out_[seen];
        return std::nullopt;
      }
    }
  }

  // The first JSON line whose "type" is `type`.
  std::optional<nlohmann::json> wait_json(const std::string& type, std::chrono::milliseconds timeout) {
    auto line = wait_line(
        [&](const std::string& l) {
          auto j = parse(l);
          return j.is_object() && j.value("type", "") == type;
        },
        timeout);
    if (!line) return std::nullopt;
    return parse(*line);
  }

  // Waits for the exit; returns the exit status, or -1 on time-out (the child is then killed).
  int wait_exit(std::chrono::milliseconds timeout) {
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Death by a signal is reported as a shell does: SIGKILL, signal 9, gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        exited_ = true;
        status_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }

  std::vector<std::string> out_lines() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::vector<nlohmann::json> json_lines(const std::string& type = "") {
    std::vector<nlohmann::json> v;
    for (auto& l : out_lines()) {
      auto j = parse(l);
      if (j.is_object() && (type.empty() || j.value("type", "") == type)) v.push_back(j);
    }
    return v;
  }
  std::string err_text() {
    std::lock_guard lock(mu_);
    return err_;
  }

  static nlohmann::json parse(const std::string& l) {
    if (l.empty() || l[0] != '{') return nullptr;
    // With exceptions off, a broken line gives a discarded value; it becomes null, so callers need
    // just is_object().
    auto j = nlohmann::json::parse(l, nullptr, false);
    return j.is_discarded() ? nlohmann::json(nullptr) : j;
  }

 private:
  void read_loop(int o, int e) {
    std::string partial;
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) continue;
      for (auto& f : fds) {
        // A closed pipe with no data left may report POLLHUP alone; ignoring it would make this
        // loop spin.
        if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(f.fd, buf, sizeof buf);
        if (n <= 0) {
          close(f.fd);
          // poll skips negative descriptors, so the other stream goes on alone.
          f.fd = -1;
          --open;
          continue;
        }
        std::lock_guard lock(mu_);
        if (f.fd == o) {
          partial.append(buf, static_cast<size_t>(n));
          size_t nl;
          // A read can end inside a line: "ab\ncd" stores "ab" and keeps "cd" for the next chunk.
          while ((nl = partial.find('\n')) != std::string::npos) {
            out_.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
          }
        } else {
          err_.append(buf, static_cast<size_t>(n));
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    if (!partial.empty()) out_.push_back(partial);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_;
  std::string err_;
  bool eof_ = false;
};

// Runs a command to its end and returns its standard output.
inline std::string run_capture(std::vector<std::string> argv) {
  Child c(std::move(argv));
  c.wait_exit(std::chrono::seconds(10));
  std::string s;
  for (auto& l : c.out_lines()) s += l + "\n";
  return s;
}

}  // namespace kvqtest
