#pragma once
// A private X server for one test: Xvfb on a display number it picks itself, stopped by pid.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace vorn::testing {

inline std::string shell_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class Xvfb {
 public:
  static bool available() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x800x24", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // Up to the newline: Xvfb writes the number and the newline apart, and ends itself
    // when the second write finds the pipe closed.
    std::string number;
    char c = 0;
    while (number.size() < 16 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty() || c != '\n') return false;
    display_ = ":" + number;
    return true;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }
  std::string run(const std::string& cmd) const { return shell_capture("DISPLAY=" + display_ + " " + cmd + " 2>/dev/null"); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vorn::testing
