#pragma once
// A private X server for one test: Xvfb on a display number it picks itself, stopped by pid.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The abstract socket an X server of display `number` listens on: only processes in its own
// network namespace reach it.
inline socklen_t x_abstract_address(const std::string& number, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + number;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

class Xvfb {
 public:
  static bool available() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

  // Xvfb picks the first display number whose sockets it can make, but a server in another
  // network namespace cannot see this one's abstract socket: two servers started side by side
  // can both take a number, and the loser ends itself after it has announced the number. A
  // server counts as started once it answers on its abstract socket (which only this namespace
  // sees) and is still running; otherwise it is started again.
  bool start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (start_once() && answers()) return true;
      stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * (attempt + 1)));
    }
    return false;
  }
  ~Xvfb() { stop(); }
  const std::string& display() const { return display_; }
  std::string run(const std::string& cmd) const { return shell_capture("DISPLAY=" + display_ + " " + cmd + " 2>/dev/null"); }

 private:
  bool start_once() {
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
    number_ = number;
    display_ = ":" + number;
    return true;
  }

  // Connects to the abstract socket twice, 100 ms apart, with the server still running.
  bool answers() const {
    for (int i = 0; i < 2; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      sockaddr_un addr;
      const socklen_t len = x_abstract_address(number_, addr);
      const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
      ::close(fd);
      if (!ok) return false;
    }
    return true;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string number_;
  std::string display_;
};

}  // namespace vorn::testing
