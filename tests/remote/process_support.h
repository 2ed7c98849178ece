#pragma once
// Waiting on a condition, and the socket descriptors of a process (this one included).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::remote::test {

using namespace std::chrono_literals;

// The socket descriptors of a process, and those of them that a child would inherit.
struct ProcessSockets {
  int count = 0;
  std::vector<std::string> inheritable;
};
inline ProcessSockets process_sockets(pid_t pid) {
  ProcessSockets out;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc / "fd", ec)) {
    if (!std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) continue;
    ++out.count;
    std::ifstream info(proc / "fdinfo" / e.path().filename());
    std::string key, flags;
    while (info >> key && key != "flags:") {
    }
    info >> flags;
    if (flags.empty() || !(std::stoul(flags, nullptr, 8) & O_CLOEXEC)) out.inheritable.push_back(e.path().filename());
  }
  return out;
}

// Polls until `found` holds or the time is up.
inline bool eventually(const std::function<bool()>& found, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (found()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// This process's own sockets (listener, server side and client side alike).
inline int own_socket_count() { return process_sockets(::getpid()).count; }

}  // namespace vorn::remote::test
