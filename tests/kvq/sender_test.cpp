/*
 * Checks how a sender comes up, announces itself and shuts down, using real UDP sockets on the
 * local machine. The tests create a sender from a small shared configuration, and the announce
 * tests gather its datagrams for a fixed window and judge their number, content or timing. The
 * listener has to be open before the sender is created, or the first announces go uncounted. The
 * last test runs creation in a forked child, because it uses up the process's descriptors and
 * lowers their limit, and the child reports back through a pipe.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

#include "kvq/lib.h"
#include "kvq_testrx/testrx.h"
#include "log_capture.h"
#include "ready_line.h"
#include "udp.h"

using namespace std::chrono_literals;
using vorn::kvq::KvqSender;
using vorn::kvq::KvqSenderConfig;
using vorn::kvq::KvqTuning;

namespace {

// The default codec 1 gives a stream without a shared-memory ring; codec 0 gives one with it.
KvqSenderConfig config(std::string name, uint8_t codec = 1) {
  KvqSenderConfig c;
  c.name = std::move(name);
  c.width = 320;
  c.height = 180;
  c.codec = codec;
  c.fec_n = 4;
  return c;
}

// At 40 ms a 300 ms window spans about seven cycles, so a test that asks for four announces
// tolerates a slow machine.
KvqTuning fast_cycle() {
  KvqTuning t;
  t.cycle = 40ms;
  return t;
}

// Announces from the sender whose control port is `ctrl_port`, with their arrival times.
std::vector<std::pair<std::chrono::steady_clock::time_point, kvq_testrx::Announce>> collect_announces(
    const kvqtest::UdpSocket& listener, uint16_t ctrl_port, std::chrono::milliseconds window) {
  std::vector<std::pair<std::chrono::steady_clock::time_point, kvq_testrx::Announce>> out;
  auto end = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < end) {
    // The short timeout lets the loop look at the clock again when nothing arrives, so the window
    // overruns by about 10 ms at most. The port filter drops announces from other senders that
    // reach the same listener.
    auto d = listener.recv(10ms);
    if (!d || d->from_port() != ctrl_port) continue;
    auto p = kvq_testrx::parse(d->bytes);
    EXPECT_TRUE(p.ok()) << p.violation;
    // The time is taken when the datagram is read, not when it reached the socket, so one that
    // waited in the queue looks newer than it is.
    if (p.ok()) out.emplace_back(std::chrono::steady_clock::now(), std::get<kvq_testrx::Announce>(*p.packet));
  }
  return out;
}

size_t open_fd_count() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory stream itself
}

}  // namespace

TEST(KvqSender, CreationLogsReadyLineAndAnnounces) {
  kvqtest::LogCapture log;
  auto listener = kvqtest::UdpSocket::announce_listener();
  auto created = KvqSender::create(config("Foo"), fast_cycle());
  ASSERT_TRUE(created) << created.error().text();
  KvqSender s = created.value();
  EXPECT_NE(s.data_port(), s.ctrl_port());
  EXPECT_FALSE(s.shm_present()) << "an encoded stream has no ring";

  const std::string ready = fmt::format("info [KVQ] sender 'Foo' ready at 320x180, data_port={}, ctrl_port={}, stream_id=0x{:08x}",
                                        s.data_port(), s.ctrl_port(), s.stream_id());
  EXPECT_TRUE(log.contains(ready)) << ready;
  // Only the last captured line is parsed, so this also requires that creation logs nothing after
  // the ready line.
  auto parsed = kvqtest::parse_ready_line(log.lines().back(), "Foo", 320, 180);
  ASSERT_TRUE(parsed) << log.lines().back();
  EXPECT_EQ(parsed->ctrl_port, s.ctrl_port());

  auto got = collect_announces(*listener, s.ctrl_port(), 300ms);
  ASSERT_GE(got.size(), 4u) << "one announce per 40 ms cycle";
  for (auto& [at, a] : got) {
    EXPECT_EQ(a.name, "Foo");
    EXPECT_EQ(a.ctrl_port, s.ctrl_port());
    EXPECT_EQ(a.stream_id, s.stream_id());
    EXPECT_EQ(a.audio_only, 0);
  }
  s.stop_control();
}

TEST(KvqSender, StopControlEndsAnnouncesAndFreesTheControlPort) {
  auto listener = kvqtest::UdpSocket::announce_listener();
  auto created = KvqSender::create(config("Stopper"));
  ASSERT_TRUE(created);
  KvqSender s = created.value();
  ASSERT_FALSE(collect_announces(*listener, s.ctrl_port(), 300ms).empty());
  s.stop_control();
  const auto stopped = std::chrono::steady_clock::now();
  // An announce already queued at the stop is read here and stamped after it, which is why one
  // early arrival is accepted below.
  auto after = collect_announces(*listener, s.ctrl_port(), 800ms);
  for (auto& [at, a] : after) EXPECT_LT(at - stopped, 500ms) << "announce after the stop";
  EXPECT_LE(after.size(), 1u);
  EXPECT_TRUE(kvqtest::port_is_free(s.ctrl_port())) << "control socket still open";
  EXPECT_FALSE(kvqtest::port_is_free(s.data_port())) << "the data socket lives while the handle does";
}

TEST(KvqSender, AnnouncesOncePerUsableInterface) {
  // Two documentation-range addresses on this namespace's loopback device stand in for
  // real interfaces; nothing sent to them leaves the namespace.
  ASSERT_STREQ(getenv("VORN_IN_NETNS"), "1") << "must run inside tests/netns-run.sh";
  ASSERT_EQ(system("ip addr add 192.0.2.1/32 dev lo && ip addr add 192.0.2.2/32 dev lo"), 0);
  struct Case {
    const char* what;
    std::optional<vorn::kvq::Ipv4List> addrs;
    size_t per_cycle;
  };
  auto ip = [](const char* s) { return inet_addr(s); };
  Case cases[] = {
      {"loopback only: default interface", vorn::kvq::Ipv4List{ip("127.0.0.1")}, 1},
      {"loopback and link-local", vorn::kvq::Ipv4List{ip("127.0.0.1"), ip("169.254.3.4")}, 1},
      {"no interface list", std::nullopt, 1},
      {"two usable addresses", vorn::kvq::Ipv4List{ip("127.0.0.1"), ip("192.0.2.1"), ip("192.0.2.2")}, 2},
      {"an address that is not ours is skipped", vorn::kvq::Ipv4List{ip("192.0.2.1"), ip("192.0.2.99")}, 1},
  };
  auto listener = kvqtest::UdpSocket::announce_listener();
  for (auto& c : cases) {
    KvqTuning t;
    t.cycle = 100ms;
    // Replaces the interface lookup with the case's own list; nullopt plays a lookup that gave no
    // list.
    t.list_interfaces = [a = c.addrs] { return a; };
    auto created = KvqSender::create(config(c.what), t);
    ASSERT_TRUE(created);
    auto got = collect_announces(*listener, created.value().ctrl_port(), 350ms);
    created.value().stop_control();
    EXPECT_GE(got.size(), 3 * c.per_cycle) << c.what;
    EXPECT_LE(got.size(), 4 * c.per_cycle) << c.what;
  }
  EXPECT_EQ(system("ip addr del 192.0.2.1/32 dev lo && ip addr del 192.0.2.2/32 dev lo"), 0);
}

// With room for exactly one more descriptor, the control socket cannot be made: creation
// fails naming it and closes the data socket again.
TEST(KvqSender, FailedCreationLeavesNoDescriptorBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtimes open descriptors of their own (UBSan's type checks read /proc)";
#endif
  for (uint8_t codec : {uint8_t{0}, uint8_t{1}}) {
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    // The descriptor limit and the filler descriptors stay in the child, so the parent and later
    // tests keep theirs.
    pid_t pid = fork();
    if (pid == 0) {
      // Fill every gap below the highest descriptor so the limit leaves exactly one number.
      int highest = 0;
      DIR* d = opendir("/proc/self/fd");
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') highest = std::max(highest, atoi(e->d_name));
      closedir(d);
      // Going upwards, open() returns the lowest free number, which is the gap just found. This
      // also refills the number the directory stream has just given up.
      for (int fd = 0; fd <= highest; ++fd)
        if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDONLY);
      // The limit is one above the highest number allowed: with highest = 7 it is 9, numbers 0 to
      // 7 are taken and only 8 is left.
      rlimit rl{static_cast<rlim_t>(highest + 2), static_cast<rlim_t>(highest + 2)};
      setrlimit(RLIMIT_NOFILE, &rl);
      // Counting borrows the one free number for its directory stream and returns it before
      // creation needs it.
      size_t before = open_fd_count();
      auto r = KvqSender::create(config("Limited", codec));
      size_t after = open_fd_count();
      std::string msg = r ? std::string("created") : r.error().text();
      msg += "|" + std::to_string(before) + "|" + std::to_string(after);
      if (write(pipefd[1], msg.data(), msg.size()) < 0) _exit(3);
      // _exit skips the exit handlers inherited from the test process.
      _exit(0);
    }
    // Without closing the parent's write end, the read loop would never see end of file.
    close(pipefd[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    auto bar = got.find('|');
    std::string text = got.substr(0, bar);
    EXPECT_EQ(text.rfind("bind ctrl socket: ", 0), 0u) << got;
    auto bar2 = got.find('|', bar + 1);
    EXPECT_EQ(got.substr(bar + 1, bar2 - bar - 1), got.substr(bar2 + 1)) << "open descriptors before|after: " << got;
  }
}
