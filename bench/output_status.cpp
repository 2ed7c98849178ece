// The kvq video output as the console sees it.
// Targets: get_output_status answers within 1 ms while a 1080p raw frame is on the wire
// (status reads never wait on a send); an idle video output with one receiver costs at
// most 2 % of a core.
// Announces go to 127.0.0.1 only, so this runs safely outside a test namespace too.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <atomic>
#include <thread>
#include <vector>

#include "model/app_state.h"
#include "kvq/proto.h"
#include "outputs/kvq_output.h"
#include "outputs/status.h"
#include "support/udp.h"

namespace kvq = vorn::kvq;
using namespace vorn::outputs;
using namespace std::chrono_literals;

namespace {

// Sender factory passed to both outputs of Bench through the seams. The interface callback returns
// an empty optional, and address and port are stored in network byte order, as sockaddr_in
// requires.
kvq::Result<kvq::KvqSender> loopback_sender(const kvq::KvqSenderConfig& c) {
  kvq::KvqTuning t;
  t.list_interfaces = [] { return std::optional<kvq::Ipv4List>{}; };
  t.announce_target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  t.announce_target.sin_port = htons(9);
  return kvq::KvqSender::create(c, t);
}

// One UDP receiver: joins, returns the nonce, keeps alive and drains what comes.
class Receiver {
 public:
  // The thread starts last because loop() uses fd_ and ctrl_ straight away.
  explicit Receiver(uint16_t ctrl_port) {
    fd_ = vorn::bench::bound_loopback_udp(16 << 20);
    ctrl_.sin_family = AF_INET;
    ctrl_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ctrl_.sin_port = htons(ctrl_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the loop notices the flag after at most about one 50 ms poll, and the
  // socket is closed only once the thread has ended, so poll and recvfrom never run on a closed or
  // reused descriptor.
  ~Receiver() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  // Without a token the datagram is the 12-byte header alone; with one, the nonce follows at
  // offset 12 and makes it 20 bytes. The unfilled tail of d is never sent.
  void join(std::optional<uint64_t> token) {
    uint8_t d[20];
    kvq::write_header(d, kvq::KvqPacketType::Join, 0);
    if (token) kvq::put_u64(d + 12, *token);
    sendto(fd_, d, token ? 20 : 12, 0, reinterpret_cast<sockaddr*>(&ctrl_), sizeof ctrl_);
  }
  // Joins at once and then on a one-second schedule. Until the challenge arrives nonce_ is empty
  // and the joins are bare; afterwards the same call repeats the nonce and serves as the
  // keepalive.
  void loop() {
    std::vector<uint8_t> buf(65536);
    auto next_join = std::chrono::steady_clock::now();
    while (!stop_) {
      if (std::chrono::steady_clock::now() >= next_join) {
        join(nonce_);
        next_join += 1s;
      }
      pollfd p{fd_, POLLIN, 0};
      // A timeout or error goes back to the top, so stop_ and the join schedule are checked even
      // when nothing arrives.
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      // Only the first 20-byte datagram from the control port sets the nonce, and it is answered
      // immediately instead of at the next scheduled join. Everything else, video included, is
      // read and dropped. A failed recvfrom gives -1 and falls through here too.
      if (n == 20 && from.sin_port == ctrl_.sin_port && !nonce_) {  // the challenge
        nonce_ = kvq::get_u64(buf.data() + 12);
        join(nonce_);
      }
    }
  }
  int fd_ = -1;
  sockaddr_in ctrl_{};
  // Touched by the loop thread alone, so it needs no lock, unlike stop_, which the destructor sets
  // from another thread.
  std::optional<uint64_t> nonce_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Bench {
  std::shared_ptr<vorn::ClipVolumes> volumes = std::make_shared<vorn::ClipVolumes>();
  vorn::AppState st;

  explicit Bench(VideoPlayouts playouts) {
    KvqOutputSeams seams{.make_sender = loopback_sender, .probe = {}, .playouts = std::move(playouts)};
    st.kvq_video = create_kvq_sender(KvqOutputSpec{.name = "bench-video", .width = 1920, .height = 1080, .fec_n = 4},
                                     nullptr, volumes, seams);
    st.kvq_audio = create_kvq_sender(
        KvqOutputSpec{.name = "bench-video Audio", .width = 1920, .height = 1080, .audio_only = true, .fec_n = 1},
        nullptr, volumes, seams);
  }
  // Polls the status up to 400 times with 5 ms sleeps, so it gives up after roughly two seconds.
  bool wait_receivers(uint32_t n) {
    for (int i = 0; i < 400; ++i) {
      if (output_status(st).kvq_video_receivers >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// A raw playout that keeps sending one 1080p frame after another until a command comes.
ClipOutcome send_frames_until_command(const PlayoutContext& ctx, const ClipRun&, std::vector<vorn::engine::Nv12Frame>) {
  // One 4:2:0 frame with 8-bit samples: 2,073,600 luma bytes plus half as many for chroma,
  // 3,110,400 in all. The fill wraps modulo 256, so byte 36 is 252 and byte 37 is 3.
  std::vector<uint8_t> frame(1920 * 1080 * 3 / 2);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  for (;;) {
    // Commands are looked at between frames only, so one that arrives during a send waits for that
    // send to finish. Whatever the command is, it ends the playout as Stopped.
    if (auto cmd = ctx.commands.try_recv()) return ClipOutcome::Stopped{};
    ctx.sender.send_video(ns_since(ctx.time_base), frame);
  }
}

void BM_OutputStatusDuringA1080pSend(benchmark::State& state) {
  VideoPlayouts p = default_video_playouts();
  p.raw = send_frames_until_command;
  Bench b(p);
  // Declared after b, so it is destroyed first and its thread is gone before the outputs are torn
  // down.
  Receiver rx(b.st.kvq_video->sender->get().ctrl_port());
  if (!b.wait_receivers(1)) {
    state.SkipWithError("the receiver was not validated");
    return;
  }
  PlayRequest r;
  r.path = "/bench/frames";
  r.id = "bench";
  send_kvq_command_blocking(*b.st.kvq_video, KvqCommand::Play{r});
  std::this_thread::sleep_for(100ms);  // frames are on the wire
  std::vector<double> us;
  vorn::Args none("get_output_status", nlohmann::json::object());
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = get_output_status(b.st, none);
    benchmark::DoNotOptimize(reply);
    // The end time is taken before push_back runs, so growth of the vector does not count towards
    // the sample.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // The playout loop ends only on a command, so it is stopped here before b goes out of scope.
  send_kvq_command_blocking(*b.st.kvq_video, KvqCommand::Stop{});
  std::sort(us.begin(), us.end());
  // With the fixed 20,000 samples this is index 19,800 of the sorted list, leaving 199 slower ones
  // above it.
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
  state.counters["target_max_us"] = 1000;
}
BENCHMARK(BM_OutputStatusDuringA1080pSend)->Unit(benchmark::kMicrosecond)->Iterations(20000);

// User plus system time summed over all threads of the process.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's threads, by thread name.
std::map<std::string, double> thread_cpu_seconds() {
  std::map<std::string, double> out;
  // The kernel reports thread times in clock ticks; at 100 ticks a second, 250 ticks are 2.5 s.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm"), stat(t.path() / "stat");
    std::string name, line;
    std::getline(comm, name);
    std::getline(stat, line);
    // The thread name sits in parentheses and may itself hold spaces or brackets, so parsing
    // starts after the last ')' and its space. The first field read is therefore number 3, and
    // user and system time are numbers 14 and 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14) utime = std::stod(f);
      if (i == 15) {
        stime = std::stod(f);
        break;
      }
    }
    // Threads with the same name are added together.
    out[name] += (utime + stime) / tick;
  }
  return out;
}

void BM_IdleVideoOutputWithOneReceiver(benchmark::State& state) {
  Bench b(default_video_playouts());
  Receiver rx(b.st.kvq_video->sender->get().ctrl_port());
  if (!b.wait_receivers(1)) {
    state.SkipWithError("the receiver was not validated");
    return;
  }
  double share = 0, wall = 0;
  std::map<std::string, double> before, after;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    before = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    after = thread_cpu_seconds();
    // CPU seconds over wall seconds: 0.05 s of CPU in a 5 s window gives 0.01, shown as 1 percent.
    share = (process_cpu_seconds() - cpu0) / wall;
  }
  // The whole process includes the senders' control threads and this benchmark's receiver.
  state.counters["core_percent"] = share * 100;
  // A name absent from a map reads as 0 here, since operator[] inserts a zero entry.
  state.counters["kvq_video_thread_percent"] = (after["kvq-video"] - before["kvq-video"]) / wall * 100;
  state.counters["target_core_percent"] = 2;
}
// One iteration is already a whole 5 s window.
BENCHMARK(BM_IdleVideoOutputWithOneReceiver)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
