/*
 * Lets a test watch and steer transport from outside by swapping the receiving ends of the
 * program's queues and changing the local player. Recording replaces each output's sender with one
 * whose receiver belongs to a new thread, which turns every command it takes into a JSON event
 * through the Print callback. The threads are kept by output name in a mutex-guarded map, so that
 * dropping an output can find, stop and join the right one. The player op is separate: it works
 * under the player's own lock and touches no recorder.
 */
#pragma once
// Test-only ops of vorn-testhost for the transport tests.
//   test_record_outputs {}  the three output queues are drained by recorders in place of the
//     outputs; each command is printed as {"event":"testhost-output","payload":{"output":
//     "ndi"|"kvq_video"|"kvq_audio","command":"Play"|..,"request":{..}|null}}.
//   test_drop_output {"output":"kvq_audio"}  that recorder ends and its queue closes.
//   test_player {"fake"?:true,"state"?:"paused","start"?:3.5,"seekError"?:true,"pauseError"?:true}
//     the local player on the recording libmpv stand-in (each call printed as
//     {"event":"testhost-mpv","payload":[words]}); answers {"state":..,"start":..}.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "model/app_state.h"
#include "outputs/handles.h"
#include "player/player.h"
#include "../support/mpv_recorder.h"

namespace transport_ops {

using Print = std::function<void(const nlohmann::json&)>;

// Optional fields are written as null, so a test finds the same keys in every request. A frame
// rate becomes a pair: num 30000 and den 1001 give [30000,1001].
inline nlohmann::json request_json(const vorn::outputs::PlayRequest& r) {
  return {{"end_secs", r.end_secs ? nlohmann::json(*r.end_secs) : nlohmann::json()},
          {"path", r.path},
          {"id", r.id},
          {"start_secs", r.start_secs},
          {"in_secs", r.in_secs},
          {"frame_rate", r.frame_rate ? nlohmann::json::array({r.frame_rate->num, r.frame_rate->den})
                                      : nlohmann::json()},
          {"audio_only", r.audio_only},
          {"loop_enabled", r.loop_enabled}};
}
// A mix request is written without the frame_rate and audio_only keys that a play request has.
inline nlohmann::json request_json(const vorn::outputs::MixRequest& r) {
  return {{"end_secs", r.end_secs ? nlohmann::json(*r.end_secs) : nlohmann::json()},
          {"path", r.path},
          {"id", r.id},
          {"start_secs", r.start_secs},
          {"in_secs", r.in_secs},
          {"loop_enabled", r.loop_enabled}};
}

// Returns the command's name and its request. Only Play and Mix carry a request; the others give
// null, so the new end of a SetEnd does not show in the event.
inline std::pair<std::string, nlohmann::json> describe(const vorn::outputs::KvqCommand& c) {
  using K = vorn::outputs::KvqCommand;
  if (auto* p = c.get_if<K::Play>()) return {"Play", request_json(p->request)};
  if (auto* m = c.get_if<K::Mix>()) return {"Mix", request_json(m->request)};
  if (c.is<K::StopMix>()) return {"StopMix", nullptr};
  if (c.is<K::SetEnd>()) return {"SetEnd", nullptr};
  if (c.is<K::Pause>()) return {"Pause", nullptr};
  if (c.is<K::Stop>()) return {"Stop", nullptr};
  // Whatever matched no test above is reported under this name, so a new kind of command needs its
  // own branch before this line.
  return {"Reconfigure", nullptr};
}
inline std::pair<std::string, nlohmann::json> describe(const vorn::outputs::NdiCommand& c) {
  using N = vorn::outputs::NdiCommand;
  if (auto* p = c.get_if<N::Play>()) return {"Play", request_json(p->request)};
  if (c.is<N::SetEnd>()) return {"SetEnd", nullptr};
  if (c.is<N::Pause>()) return {"Pause", nullptr};
  return {"Stop", nullptr};
}

// One recorder: a thread that drains the queue until it is told to end.
struct Recorder {
  // Set by drop_output and read by the recorder's thread before each receive.
  std::atomic<bool> stop{false};
  // Must be joined before the Recorder is freed: destroying a joinable std::thread ends the
  // process.
  std::thread thread;
};

// A static inside an inline function is one object for the whole program, made on first use. This
// one guards the map below.
inline std::mutex& recorders_mu() {
  static std::mutex mu;
  return mu;
}
// Use only with recorders_mu held. The keys are the output names passed to record.
inline std::map<std::string, std::unique_ptr<Recorder>>& recorders() {
  static std::map<std::string, std::unique_ptr<Recorder>> m;
  return m;
}

template <class C>
void record(const std::string& name, vorn::Sender<C>& commands, const Print& print) {
  auto [tx, rx] = vorn::bounded_channel<C>(vorn::outputs::kCommandQueueCapacity);
  auto rec = std::make_unique<Recorder>();
  // The thread keeps the address of the stop flag, not of the unique_ptr, so moving rec into the
  // map leaves that address valid.
  rec->thread = std::thread([name, print, stop = &rec->stop, rx = std::move(rx)]() mutable {
    while (!stop->load()) {
      // The timeout bounds the wait on an idle queue, so a stop request is noticed after about 20
      // ms at the latest.
      auto cmd = rx.recv_for(std::chrono::milliseconds(20));
      if (!cmd) continue;
      auto [command, request] = describe(*cmd);
      print({{"event", "testhost-output"},
             {"payload", {{"output", name}, {"command", command}, {"request", request}}}});
    }
  });
  // The output task loses its queue and ends; every later send reaches the recorder.
  commands = std::move(tx);
  std::lock_guard lock(recorders_mu());
  recorders()[name] = std::move(rec);
}

inline vorn::Result<std::string> record_outputs(vorn::AppState& st, const Print& print) {
  // All three are checked before the first swap, so a refusal leaves every queue as it was.
  if (!st.ndi || !st.kvq_video || !st.kvq_audio) return vorn::Error("outputs not running");
  record("ndi", st.ndi->commands, print);
  record("kvq_video", st.kvq_video->commands, print);
  record("kvq_audio", st.kvq_audio->commands, print);
  return std::string("null");
}

inline vorn::Result<std::string> drop_output(const std::string& name) {
  // Taken out of the map under the lock but joined after it is released, so other users of the map
  // do not wait for the thread to end.
  std::unique_ptr<Recorder> rec;
  {
    std::lock_guard lock(recorders_mu());
    auto it = recorders().find(name);
    if (it == recorders().end()) return vorn::Error("no recorder " + name);
    rec = std::move(it->second);
    recorders().erase(it);
  }
  // The flag has to be set before the join, which would otherwise wait on a loop that never ends.
  // Commands still queued at that moment may go unprinted.
  rec->stop = true;
  rec->thread.join();  // its receiver is gone with the thread: sends to it are dropped
  return std::string("null");
}

inline vorn::Result<std::string> player_op(vorn::AppState& st, const nlohmann::json& args, const Print& print) {
  using vorn::testing::MpvRecorder;
  // Held to the end, so the changes and the answer form one step for anyone else who takes this
  // lock.
  auto p = st.player->blocking_lock();
  if (args.value("fake", false)) {
    MpvRecorder::set_sink([print](const MpvRecorder::Call& call) {
      print({{"event", "testhost-mpv"}, {"payload", call}});
    });
    p->handle = MpvRecorder::make_handle();
  }
  // A missing key leaves the earlier setting alone, while false passes 0, libmpv's success code.
  if (args.contains("seekError")) MpvRecorder::fail_commands(args["seekError"].get<bool>() ? MPV_ERROR_COMMAND : 0);
  if (args.contains("pauseError"))
    MpvRecorder::fail_properties(args["pauseError"].get<bool>() ? MPV_ERROR_PROPERTY_UNAVAILABLE : 0);
  if (args.contains("start")) p->start_position = args["start"].get<double>();
  if (args.contains("state")) {
    const std::string s = args["state"].get<std::string>();
    // Any text other than "paused" or "playing" selects stopped.
    p->state = s == "paused" ? vorn::PlaybackState::paused
               : s == "playing" ? vorn::PlaybackState::playing
                                : vorn::PlaybackState::stopped;
  }
  // Read after the changes, so a call without arguments simply reports the current state and
  // start.
  return nlohmann::json{{"state", std::string(vorn::playback_state_text(p->state))}, {"start", p->start_position}}.dump();
}

}  // namespace transport_ops
