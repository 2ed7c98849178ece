#pragma once
// The playback test ops of vorn-testhost:
//   --outputs record   recorders take the three output queues; each message they take is
//                      printed as {"queue":"ndi|kvq_video|kvq_audio","msg":"Play",...}
//                      ("req" for Play and Mix, "end_secs" for SetEnd, "id" for StopMix)
//   --clock virtual    the guard and titler clock stands still until test_clock moves it
//   test_clock {"advance_ms":N}                          -> the virtual time in ms
//   test_queue {"queue":..,"do":"hold|release|close"}    a recorder stops taking, goes on,
//                                                        or drops its queue (sends are dropped)
//   test_set {"cell":"titler_url|titler_clip","value":text|null}
//   test_set {"cell":"clip_volumes","key":id,"value":number|null}
//   test_set {"cell":"loop_overrides","queue":..,"key":id,"value":bool|null}
//   test_set {"cell":"repeat_guard","key":id,"value":null}  (removes the entry)
//   test_state {} -> volumes, guard keys, the three override maps, titler generation, clip
//                    and URL, webhook clip, pending reconfig, encoder cell, running settings,
//                    exit flags, job count and the local player's state and start position
// The local player:
//   --xid N            the console window's X11 id that play_media gives the player (0: none)
//   --mpv fake         the player on the recording libmpv stand-in; each call is printed as
//                      {"mpv":["loadfile",path,"replace"]} or {"mpv_set":["wid",4242]}
//   (otherwise)        the real libmpv, without picture or sound (vo and ao "null")
//   test_mpv_fail {"call":"wid|loadfile|pause|seek|stop|time-pos|..","code":-5}  with --mpv
//                      fake, that call answers the code from now on (0 lifts it)
//   test_mpv_position {"secs":number|null}  with --mpv fake, what "time-pos" reads
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "model/app_state.h"
#include "core/bounded_queue.h"
#include "core/json_write.h"
#include "exit_rule.h"
#include "outputs/handles.h"
#include "output_messages.h"
#include "playback/fire.h"
#include "prep/jobs.h"
#include "outbound/webhook.h"
#include "player/player.h"
#include "../support/mpv_recorder.h"

namespace playback_ops {

using nlohmann::json;
namespace outputs = vorn::outputs;

// Takes one output queue in place of its task and prints each message it takes.
class QueueRecorder {
 public:
  virtual ~QueueRecorder() = default;
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Returns once the queue is gone: every later send is dropped.
  void close() {
    std::unique_lock lock(mu_);
    closing_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return dropped_; });
  }

 protected:
  // One step of the recorder thread: waits while held; false once the queue is dropped.
  template <class T>
  bool step(const std::string& queue, vorn::Receiver<T>& rx, const std::function<void(const json&)>& print) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !held_ || closing_; });
      if (closing_) {
        rx = vorn::Receiver<T>{};
        dropped_ = true;
        cv_.notify_all();
        return false;
      }
    }
    auto msg = rx.recv_for(std::chrono::milliseconds(10));
    if (!msg) return true;
    {
      // A message taken just as a hold began waits for the release to be printed.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !held_ || closing_; });
    }
    json line = message_json(*msg);
    line["queue"] = queue;
    print(line);
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool closing_ = false;
  bool dropped_ = false;
};

template <class T>
class TypedRecorder : public QueueRecorder {
 public:
  TypedRecorder(std::string queue, vorn::Receiver<T> rx, std::function<void(const json&)> print)
      : queue_(std::move(queue)), rx_(std::move(rx)), print_(std::move(print)) {
    std::thread([this] {
      while (step(queue_, rx_, print_)) {
      }
    }).detach();
  }

 private:
  std::string queue_;
  vorn::Receiver<T> rx_;
  std::function<void(const json&)> print_;
};

struct Recorders {
  std::unique_ptr<QueueRecorder> ndi, kvq_video, kvq_audio;
  QueueRecorder* find(const std::string& q) {
    return q == "ndi" ? ndi.get() : q == "kvq_video" ? kvq_video.get() : q == "kvq_audio" ? kvq_audio.get() : nullptr;
  }
};

inline Recorders& recorders() {
  static auto* r = new Recorders;
  return *r;
}

// The outputs' handles get fresh queues taken by recorders; the handles keep their cells and
// override maps, so the commands see everything else as the outputs left it. Runs before the
// first request is served.
inline void record_outputs(vorn::AppState& st, std::function<void(const json&)> print) {
  auto& r = recorders();
  {
    auto [tx, rx] = vorn::bounded_channel<outputs::NdiCommand>(outputs::kCommandQueueCapacity);
    auto h = std::make_shared<outputs::NdiOutputHandle>(*st.ndi);
    h->commands = std::move(tx);
    st.ndi = h;
    r.ndi = std::make_unique<TypedRecorder<outputs::NdiCommand>>("ndi", std::move(rx), print);
  }
  auto kvq = [&](std::shared_ptr<outputs::KvqOutputHandle>& slot, const char* name) {
    auto [tx, rx] = vorn::bounded_channel<outputs::KvqCommand>(outputs::kCommandQueueCapacity);
    auto h = std::make_shared<outputs::KvqOutputHandle>(*slot);
    h->commands = std::move(tx);
    slot = h;
    return std::make_unique<TypedRecorder<outputs::KvqCommand>>(name, std::move(rx), print);
  };
  r.kvq_video = kvq(st.kvq_video, "kvq_video");
  r.kvq_audio = kvq(st.kvq_audio, "kvq_audio");
}

// --- the local player ---
struct PlayerOptions {
  bool fake = false;
  std::int64_t xid = 0;
};

inline json mpv_value(const std::string& text) {
  json v = json::parse(text, nullptr, false);
  return v.is_discarded() ? json(text) : v;
}

// Gives the player what the program gives it (the window id) and the libmpv the options ask
// for. Runs before the first request is served.
inline void setup_player(vorn::AppState& st, const PlayerOptions& opts, std::function<void(const json&)> print) {
  using vorn::testing::MpvRecorder;
  st.window_xid = static_cast<decltype(st.window_xid)>(opts.xid);
  auto p = st.player->blocking_lock();
  if (opts.fake) {
    MpvRecorder::set_sink([print](const MpvRecorder::Call& call) {
      if (call.size() == 3 && call[0] == "set") print({{"mpv_set", json::array({call[1], mpv_value(call[2])})}});
      else print({{"mpv", call}});
    });
    p->handle = MpvRecorder::make_handle();
    return;
  }
  (void)p->handle.set_text("vo", "null");
  (void)p->handle.set_text("ao", "null");
}

// --- the virtual clock ---
inline std::atomic<std::int64_t>& virtual_ms() {
  static std::atomic<std::int64_t> ms{0};
  return ms;
}
inline void use_virtual_clock() {
  // Far from the steady clock's zero, so "never fired" and "fired at 0" differ.
  vorn::playback::set_monotonic_clock([] {
    return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + std::chrono::milliseconds(virtual_ms().load());
  });
}

// --- the ops; each returns its reply or an error text ---
struct OpResult {
  std::optional<std::string> ok;  // JSON text
  std::string err;
};

inline json override_map(const std::shared_ptr<outputs::LoopOverrides>& m) {
  json out = json::object();
  if (m) m->with([&](auto& map) {
      for (auto& [k, v] : map) out[k] = v;
    });
  return out;
}

inline std::shared_ptr<outputs::LoopOverrides> overrides_of(vorn::AppState& st, const std::string& q) {
  if (q == "ndi") return st.ndi ? st.ndi->loop_overrides : nullptr;
  if (q == "kvq_video") return st.kvq_video ? st.kvq_video->loop_overrides : nullptr;
  if (q == "kvq_audio") return st.kvq_audio ? st.kvq_audio->loop_overrides : nullptr;
  return nullptr;
}

// The playback ops of the test host, one function each; the host's table names them.
inline OpResult clock_op(vorn::AppState&, const json& args) {
  virtual_ms() += args.value("advance_ms", std::int64_t{0});
  return OpResult{std::to_string(virtual_ms().load()), {}};
}

inline OpResult queue_op(vorn::AppState&, const json& args) {
  auto* rec = recorders().find(args.value("queue", ""));
  if (!rec) return OpResult{std::nullopt, "no recorder for that queue (start with --outputs record)"};
  const std::string what = args.value("do", "");
  if (what == "hold") rec->hold();
  else if (what == "release") rec->release();
  else if (what == "close") rec->close();
  else return OpResult{std::nullopt, "do: hold, release or close"};
  return OpResult{"null", {}};
}

inline OpResult set_op(vorn::AppState& st, const json& args) {
  const std::string cell = args.value("cell", "");
  const json value = args.value("value", json());
  const std::string key = args.value("key", "");
  auto text = [&]() -> std::optional<std::string> {
    return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
  };
  if (cell == "titler_url") st.titler_url->set(text());
  else if (cell == "titler_clip") st.titler_clip->set(text());
  else if (cell == "clip_volumes")
    st.clip_volumes->with([&](auto& m) {
      if (value.is_number()) m[key] = value.get<double>();
      else m.erase(key);
    });
  else if (cell == "loop_overrides") {
    auto m = overrides_of(st, args.value("queue", ""));
    if (!m) return OpResult{std::nullopt, "no such queue"};
    m->with([&](auto& map) {
      if (value.is_boolean()) map[key] = value.get<bool>();
      else map.erase(key);
    });
  } else if (cell == "repeat_guard")
    st.repeat_guard.with([&](auto& m) { m.erase(key); });
  else
    return OpResult{std::nullopt, "no such cell"};
  return OpResult{"null", {}};
}

inline OpResult mpv_fail_op(vorn::AppState&, const json& args) {
  vorn::testing::MpvRecorder::fail_call(args.value("call", ""), args.value("code", 0));
  return OpResult{"null", {}};
}

inline OpResult mpv_slow_op(vorn::AppState&, const json& args) {
  vorn::testing::MpvRecorder::slow_call(args.value("call", ""), args.value("ms", 0));
  return OpResult{"null", {}};
}

inline OpResult mpv_position_op(vorn::AppState&, const json& args) {
  const json secs = args.value("secs", json());
  vorn::testing::MpvRecorder::set_position(secs.is_number() ? std::optional(secs.get<double>()) : std::nullopt);
  return OpResult{"null", {}};
}

inline OpResult state_op(vorn::AppState& st, const json&) {
  json out;
  json volumes = json::object();
  st.clip_volumes->with([&](auto& m) {
    for (auto& [k, v] : m) volumes[k] = v;
  });
  out["clip_volumes"] = volumes;
  json guard = json::array();
  st.repeat_guard.with([&](auto& m) {
    for (auto& [k, v] : m) guard.push_back(k);
  });
  out["guard_keys"] = guard;
  out["loop_overrides"] = {{"ndi", override_map(overrides_of(st, "ndi"))},
                           {"kvq_video", override_map(overrides_of(st, "kvq_video"))},
                           {"kvq_audio", override_map(overrides_of(st, "kvq_audio"))}};
  out["titler_generation"] = st.titler_generation->load();
  auto opt_text = [](const std::optional<std::string>& v) { return v ? json(*v) : json(); };
  out["titler_clip"] = opt_text(st.titler_clip->get());
  out["titler_url"] = opt_text(st.titler_url->get());
  out["webhook_clip"] = opt_text(vorn::outbound::webhook_clip());
  if (st.kvq_video) {
    auto pending = st.kvq_video->pending_reconfig->get();
    out["pending_reconfig"] = pending ? json{{"bitrate_kbps", pending->bitrate_kbps},
                                             {"gop_size", pending->gop_size},
                                             {"codec", pending->codec},
                                             {"fec_n", pending->fec_n}}
                                      : json();
    out["detected_encoder"] = opt_text(st.kvq_video->detected_encoder->get());
  }
  out["settings"] = json::parse(vorn::json::to_json(*st.settings->blocking_lock()));
  out["exit_confirmed"] = vorn::EXIT_CONFIRMED.load();
  out["warn_jobs_at_exit"] = vorn::WARN_JOBS_AT_EXIT.load();
  out["job_count"] = vorn::prep::running_job_count();
  {
    auto p = st.player->blocking_lock();
    out["player"] = {{"state", std::string(vorn::playback_state_text(p->state))}, {"start_position", p->start_position}};
  }
  return OpResult{out.dump(), {}};
}

}  // namespace playback_ops
