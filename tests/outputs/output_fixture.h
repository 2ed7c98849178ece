#pragma once
// A kvq output under test: the real sender and output thread with scripted playouts, a
// recording event sink, and kvq-probe as the peer on the network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "outputs/handles.h"
#include "outputs/kvq_output.h"
#include "shell/headless.h"
#include "tests/kvq/child.h"

namespace outtest {

// A clip run from the start of `path`, ending at `end` seconds when given.
inline vorn::outputs::ClipRun run_of(const std::string& path, std::optional<double> end = std::nullopt,
                                     double start = 0.0,
                                     std::optional<vorn::engine::FrameRate> rate = std::nullopt) {
  return vorn::outputs::ClipRun{.path = path, .id = "clip", .end_secs = end, .start_secs = start, .frame_rate = rate};
}

using namespace std::chrono_literals;
using namespace vorn::outputs;
using vorn::engine::Nv12Frame;
using Clock = std::chrono::steady_clock;

// A stream name no other test (or test process) uses: rings live in the host's /dev/shm.
inline std::string unique_name(const std::string& what) {
  static std::atomic<int> n{0};
  return "o1-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// Every event the outputs emit, with the time it came.
class EventLog {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    Clock::time_point at;
  };
  EventLog() {
    for (const char* e : {"kvq-clip-ended", "kvq-audio-level", "kvq-video-audio-level", "vorn-notify"}) {
      shell_.listen(e, [this, name = std::string(e)](const std::string& payload) {
        std::lock_guard lock(mu_);
        events_.push_back({name, nlohmann::json::parse(payload), Clock::now()});
        cv_.notify_all();
      });
    }
  }
  vorn::shell::Shell* app() { return &shell_; }
  std::vector<Event> all() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> named(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : all())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until `count` events of that name have come.
  bool wait(const std::string& name, size_t count, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }

 private:
  vorn::shell::HeadlessShell shell_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Playouts that record each call and answer with the next scripted step. With nothing
// scripted a playout "plays" until a command reaches it and answers as a real one would.
class ScriptedPlayouts {
 public:
  struct Step {
    std::optional<ClipOutcome> outcome;  // none: play until a command
    std::vector<Nv12Frame> frames;       // sent with send_video before answering
  };
  struct Call {
    std::string kind;  // "raw", "encoded", "audio_only"
    ClipRun run;
    std::vector<Nv12Frame> prepared;
    std::optional<EncodedStream> encoded;
    Clock::time_point at;
  };

  void script(Step s) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(s));
  }
  void script(ClipOutcome o) { script(Step{std::move(o), {}}); }

  VideoPlayouts table() {
    return VideoPlayouts{
        .raw = [this](const PlayoutContext& c, const ClipRun& r,
                      std::vector<Nv12Frame> p) { return call(c, {"raw", r, std::move(p), std::nullopt, {}}); },
        .encoded = [this](const PlayoutContext& c, const ClipRun& r,
                          const EncodedStream& e) { return call(c, {"encoded", r, {}, e, {}}); },
        .audio_only = [this](const PlayoutContext& c,
                             const ClipRun& r) { return call(c, {"audio_only", r, {}, std::nullopt, {}}); },
    };
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool wait_calls(size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  // Lets a playout that plays until a command see that one has come.
  size_t playing() const { return playing_.load(); }

 private:
  ClipOutcome call(const PlayoutContext& ctx, Call c) {
    c.at = Clock::now();
    Step step;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(c);
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      cv_.notify_all();
    }
    for (auto& f : step.frames) ctx.sender.send_video(vorn::outputs::ns_since(ctx.time_base), f);
    if (step.outcome) return std::move(*step.outcome);
    ++playing_;
    for (;;) {
      vorn::RecvStatus st;
      auto cmd = ctx.commands.recv_until(Clock::now() + 50ms, &st);
      if (st == vorn::RecvStatus::Closed) return ClipOutcome::Stopped{};
      if (!cmd) continue;
      if (auto* p = cmd->get_if<KvqCommand::Play>()) return outcome_of_play(std::move(p->request), c.run.path);
      if (cmd->is<KvqCommand::Stop>() || cmd->is<KvqCommand::Reconfigure>()) return ClipOutcome::Stopped{};
      if (cmd->is<KvqCommand::Pause>()) return ClipOutcome::Paused{};
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  std::vector<Call> calls_;
  std::atomic<size_t> playing_{0};
};

// A probe gate: the encoder choice at start blocks on it, so commands can be queued
// while the output takes none.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Drops the test's handle, which closes the output's queue, and waits for the output
// thread to end (it holds the volume map until then), so nothing it borrowed dies first.
inline void close_output(std::shared_ptr<KvqOutputHandle>& h, const std::shared_ptr<vorn::ClipVolumes>& volumes) {
  if (!h) return;
  h.reset();
  const auto deadline = Clock::now() + 5s;
  while (volumes.use_count() > 1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(volumes.use_count(), 1) << "the output thread did not end";
}

// Runs one task of the program's runtime to its end.
inline void run_task(vorn::rt::Task<void> task) {
  vorn::rt::start();
  boost::asio::co_spawn(vorn::rt::io(), std::move(task), boost::asio::use_future).get();
}

inline PlayRequest request(const std::string& id, const std::string& path = "/clips/a.mp4") {
  PlayRequest r;
  r.path = path;
  r.id = id;
  return r;
}

// An NV12 frame of one grey level (luma `y`, chroma neutral).
inline Nv12Frame grey_frame(uint32_t w, uint32_t h, uint8_t y) {
  Nv12Frame f(size_t{w} * h * 3 / 2, 128);
  std::fill(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(size_t{w} * h), y);
  return f;
}

inline std::string probe_tool() { return std::string(VORN_TOOLS_DIR) + "/kvq-probe"; }

// kvq-probe with its arguments, run in the background.
inline std::unique_ptr<kvqtest::Child> probe(std::vector<std::string> args) {
  args.insert(args.begin(), probe_tool());
  return std::make_unique<kvqtest::Child>(std::move(args));
}

// Waits until the sender in the handle counts `n` validated UDP receivers.
inline bool wait_receivers(const KvqOutputHandle& h, uint32_t n, std::chrono::milliseconds timeout = 3s) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (h.sender->get().udp_receivers() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace outtest
