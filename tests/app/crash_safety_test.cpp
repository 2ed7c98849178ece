// The library and the access list survive the program being killed at any moment: a
// second process sends the test host SIGKILL at random times while changes stream in, and
// after every kill both files parse and hold a state that was once saved in full.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <regex>
#include <set>

#include "remote/access.h"
#include "remote/address.h"
#include "model/state_file.h"
#include "support/testhost.h"

namespace vorn {
namespace {

using testing::Host;
using testing::HostOptions;
using testing::TempDir;

std::string approved_ip(int n) { return "10.77." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1); }

// Kills `pid` after `delay` from a process of its own, as an outside killer would.
pid_t kill_later(pid_t pid, std::chrono::microseconds delay) {
  pid_t killer = ::fork();
  if (killer == 0) {
    ::usleep(static_cast<useconds_t>(delay.count()));
    ::kill(pid, SIGKILL);
    ::_exit(0);
  }
  return killer;
}

// The scenes named "s{n}" in the file, which must be s0 .. s{k-1} exactly: k. A program
// killed before its first save leaves no file, which holds no scene yet.
int saved_scene_prefix(const std::string& path) {
  if (!std::filesystem::exists(path)) return 0;
  auto st = read_state(testing::read_file(path));
  EXPECT_TRUE(st) << "the state file does not parse after a kill: " << (st ? "" : st.error().plain());
  if (!st) return -1;
  static const std::regex name_re("s([0-9]+)");
  std::vector<int> seen;
  for (const auto& sc : st->scenes) {
    std::smatch m;
    if (std::regex_match(sc.name, m, name_re)) seen.push_back(std::stoi(m[1]));
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], static_cast<int>(i)) << "the state file holds a state never saved";
  }
  return static_cast<int>(seen.size());
}

// The approved addresses, which must be the first k approvals exactly: k.
int saved_approval_prefix(const std::string& text) {
  auto set = remote::parse_access_list_text(text);
  std::set<remote::IpAddr> expect;
  for (int k = 0; k <= static_cast<int>(set.size()); ++k) {
    if (expect == set) return k;
    expect.insert(*remote::parse_ip(approved_ip(k)));
  }
  ADD_FAILURE() << "the access list holds a set never saved: " << text;
  return -1;
}

// The kvq rings a killed program leaves in /dev/shm (it had no chance to remove them).
std::set<std::string> shm_rings() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    if (e.path().filename().string().rfind("kvq-", 0) == 0) out.insert(e.path().string());
  }
  return out;
}

TEST(CrashSafety, LibraryAndAccessListSurviveSigkillAtAnyMoment) {
#if defined(__SANITIZE_ADDRESS__)
  // Hundreds of restarts of the instrumented host take minutes; the files' atomic
  // replacement is the same in the main build, where this runs.
  GTEST_SKIP() << "too slow under the sanitizers: restarts the test host hundreds of times";
#endif
  const auto rings_before = shm_rings();
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  const std::string state_path = state_file_path();
  const std::string acl_path = app_data_dir() + "/vorn-cart-acl.json";
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delay_us(2'000, 120'000);

  int scenes = 0;     // what the files hold: the next change continues from there
  int approvals = 0;
  int changes = 0;
  int kills = 0;
  // A thousand changes, or as many as a minute holds where a busy disk makes each save slow.
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (changes < 1000 && std::chrono::steady_clock::now() < budget_end) {
    Host host(HostOptions{.home = home.path().string()});
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.call("get_all_tags")) << "the test host did not come up";
    pid_t killer = kill_later(host.pid(), std::chrono::microseconds(delay_us(rng)));
    int acked_scenes = scenes;
    int acked_approvals = approvals;
    // Stream changes without waiting, so kills land mid-save as well as between saves.
    for (int i = 0; i < 400 && changes < 1000; ++i, ++changes) {
      bool scene = i % 2 == 0;
      auto reply = scene ? host.call("add_scene", {{"name", "s" + std::to_string(acked_scenes)}}, std::chrono::seconds(2))
                         : host.call("approve_client", {{"ip", approved_ip(acked_approvals)}}, std::chrono::seconds(2));
      if (!reply) break;  // killed
      ASSERT_TRUE(reply->contains("ok")) << reply->dump();
      (scene ? acked_scenes : acked_approvals) += 1;
    }
    ::waitpid(killer, nullptr, 0);
    host.kill();
    ++kills;

    scenes = saved_scene_prefix(state_path);
    ASSERT_GE(scenes, 0);
    // A save that was answered is on disk; one in flight may or may not be.
    EXPECT_GE(scenes, acked_scenes);
    EXPECT_LE(scenes, acked_scenes + 1);
    approvals = saved_approval_prefix(testing::read_file(acl_path));
    ASSERT_GE(approvals, 0);
    EXPECT_GE(approvals, acked_approvals);
    EXPECT_LE(approvals, acked_approvals + 1);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GE(kills, 3);
  std::cout << "crash safety: " << changes << " changes, " << kills << " kills\n";
  for (const auto& r : shm_rings()) {
    if (!rings_before.count(r)) std::filesystem::remove(r);
  }
}

}  // namespace
}  // namespace vorn
