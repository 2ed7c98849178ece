// Webhook costs: filling a 4 KiB body template that holds every placeholder, and one event
// handed to 50 endpoints on a loopback HTTP server until the last request is in.
// Targets: the fill <= 20 us; all 50 requests in within 1 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "outbound/webhook.h"

using namespace vorn;
using namespace vorn::outbound;

namespace {

// Measures filling webhook templates, and delivering one event to fifty endpoints. The fill
// benchmarks share the context built here and prepare their templates before timing. The delivery
// benchmark points all its endpoints at a CountingServer on loopback, dispatches the event and
// polls the server's counter until fifty more requests have been answered. That counter is the
// only link between the server's threads and the benchmark.
WebhookContext context() {
  return WebhookContext{.event = "start",
                        .clip_name = "Opening \"titles\"/take 2\n",
                        .clip_id = "0a000000-0000-4000-8000-000000000001",
                        .scene_name = "Scene 1",
                        .scene_id = "5c000000-0000-4000-8000-000000000001",
                        .lan_address = "192.168.1.20",
                        .clip_type = "audio-video"};
}

std::string template_4k() {
  std::string t;
  const std::string chunk =
      R"({"name":"{{CLIP_NAME}}","id":"{{CLIP_UUID}}","scene":"{{SCENE_HUMAN_NAME}}","sceneId":"{{SCENE_UUID}}",)"
      R"("ip":"{{VORN_IP}}","event":"{{EVENT_TYPE}}","type":"{{CLIP_TYPE}}","pad":"........................"},)";
  while (t.size() + chunk.size() <= 4096) t += chunk;
  // Pads with spaces to exactly 4096 bytes. The loop adds whole chunks only, so no placeholder is
  // cut in half.
  t.resize(4096, ' ');
  return t;
}

void BM_FillBody4KiB(benchmark::State& state) {
  const auto ctx = context();
  const auto tmpl = template_4k();
  for (auto _ : state) benchmark::DoNotOptimize(fill_body(tmpl, ctx));
}
BENCHMARK(BM_FillBody4KiB)->Unit(benchmark::kMicrosecond);

void BM_FillUrl(benchmark::State& state) {
  const auto ctx = context();
  const std::string tmpl = "http://10.0.0.9:8080/hook?n={{CLIP_NAME}}&id={{CLIP_UUID}}&e={{EVENT_TYPE}}&ip={{VORN_IP}}";
  for (auto _ : state) benchmark::DoNotOptimize(fill_url(tmpl, ctx));
}
BENCHMARK(BM_FillUrl)->Unit(benchmark::kMicrosecond);

// A loopback server that answers every request 200 and counts them.
class CountingServer {
 public:
  CountingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so bind picks a free one and getsockname reads it back into the same
    // struct. Listening begins before the constructor returns, so clients can connect as soon as
    // they know the port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 256);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Both this thread and the ones it starts are detached and use this object without end, so the
    // server must live as long as the process.
    std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // A thread per connection keeps a slow request from holding up the other 49.
        std::thread([this, c] { serve(c); }).detach();
      }
    }).detach();
  }
  int port() const { return port_; }
  int count() const { return count_.load(); }

 private:
  // Handles one request per connection. Data is gathered until the head and the announced body are
  // both in, since either may arrive split over several reads.
  void serve(int c) {
    std::string in;
    char buf[8192];
    for (;;) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        // The header name with its colon and space is 16 characters, and stoul stops at the line
        // end. Without the header the body counts as empty.
        if (auto at = in.find("Content-Length: "); at != std::string::npos) length = std::stoul(in.substr(at + 16));
        // The 4 is the blank line's CR LF CR LF: a head ending at 150 with a 31-byte body is
        // complete at 185 bytes.
        if (in.size() >= head_end + 4 + length) break;
      }
      const ssize_t n = ::read(c, buf, sizeof buf);
      // A peer that closes or fails before its request is complete is not counted.
      if (n <= 0) {
        ::close(c);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    static constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, kReply, sizeof kReply - 1);
    ::close(c);
    // Counted last, so a request shows up only once it has been read in full and its reply
    // attempted.
    count_.fetch_add(1);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> count_{0};
};

void BM_OneEventFiftyEndpoints(benchmark::State& state) {
  // Static because the server's detached threads keep using it after this function returns.
  static CountingServer server;
  rt::start();
  State lib;
  MediaItem item;
  // The same id is passed to dispatch_to_endpoints below, so the event refers to an item the
  // library holds.
  item.id = "0a000000-0000-4000-8000-000000000001";
  item.name = "Clip";
  lib.media.push_back(item);
  for (int i = 0; i < 50; ++i) {
    lib.endpoints.push_back(Endpoint{.id = std::to_string(i),
                                     .name = fmt::format("e{}", i),
                                     .url = fmt::format("http://127.0.0.1:{}/h{}", server.port(), i),
                                     .body = R"({"clip":"{{CLIP_NAME}}","event":"{{EVENT_TYPE}}"})"});
  }
  for (auto _ : state) {
    // The count is never reset, so the target is relative: 50 for the first iteration, 100 for the
    // second.
    const int target = server.count() + 50;
    dispatch_to_endpoints(lib, item.id, "start");
    while (server.count() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}
// Wall time, because this thread mostly sleeps while others deliver; the poll can add about 200
// microseconds to a result.
BENCHMARK(BM_OneEventFiftyEndpoints)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
