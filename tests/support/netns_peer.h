#pragma once
// A second network namespace joined to the test's own by a veth pair: this side is
// 10.231.7.1/24, the peer 10.231.7.2/24 plus any further addresses it is given, and each of
// `routes` is a subnet this side reaches only through 10.231.7.2 (not on the link). Removed
// with everything in it when the test ends. Needs root, as the suites' namespace does.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/run_cmd.h"

namespace vorn::testing {

struct NetnsPeerOptions {
  std::string tag;                     // tells the namespace and link names of two fixtures apart
  std::vector<std::string> addresses;  // more addresses on the peer's end, CIDR form
  std::vector<std::string> routes;     // subnets routed through the peer, CIDR form
};

class NetnsPeer {
 public:
  static constexpr const char* kOurAddress = "10.231.7.1";
  static constexpr const char* kPeerAddress = "10.231.7.2";

  explicit NetnsPeer(const NetnsPeerOptions& opts)
      : name_("vorn" + opts.tag + "-" + std::to_string(::getpid())),
        ours_("v" + opts.tag + "a" + std::to_string(::getpid() % 100000)),
        theirs_("v" + opts.tag + "b" + std::to_string(::getpid() % 100000)) {
    if (run_cmd({"ip", "netns", "add", name_}).code != 0) return;
    made_ = true;
    std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", ours_, "type", "veth", "peer", "name", theirs_, "netns", name_},
        {"ip", "addr", "add", std::string(kOurAddress) + "/24", "dev", ours_},
        {"ip", "link", "set", ours_, "up"},
    };
    for (const auto& r : opts.routes) steps.push_back({"ip", "route", "add", r, "via", kPeerAddress});
    steps.push_back(inside({"ip", "addr", "add", std::string(kPeerAddress) + "/24", "dev", theirs_}));
    for (const auto& a : opts.addresses) steps.push_back(inside({"ip", "addr", "add", a, "dev", theirs_}));
    steps.push_back(inside({"ip", "link", "set", theirs_, "up"}));
    steps.push_back(inside({"ip", "link", "set", "lo", "up"}));
    for (const auto& s : steps)
      if (run_cmd(s).code != 0) return;
    ready_ = true;
  }
  NetnsPeer(const NetnsPeer&) = delete;
  NetnsPeer& operator=(const NetnsPeer&) = delete;
  ~NetnsPeer() {
    if (made_) run_cmd({"ip", "netns", "del", name_});
  }

  bool ready() const { return ready_; }

  // `argv` as a command run inside the namespace.
  std::vector<std::string> inside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return argv;
  }

  // One more address on the peer's end of the link.
  bool add_address(const std::string& cidr) const {
    return run_cmd(inside({"ip", "addr", "add", cidr, "dev", theirs_})).code == 0;
  }

  // Runs `fn` on a thread that has joined the namespace; false when it could not join.
  bool run_inside(const std::function<void()>& fn) const {
    bool joined = false;
    std::thread([&] {
      const int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      joined = ::setns(ns, CLONE_NEWNET) == 0;
      ::close(ns);
      if (joined) fn();
    }).join();
    return joined;
  }

 private:
  std::string name_, ours_, theirs_;
  bool made_ = false;
  bool ready_ = false;
};

}  // namespace vorn::testing
