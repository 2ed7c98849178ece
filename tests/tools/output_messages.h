/*
 * Turns queue commands into JSON objects by testing which alternative a command holds and copying
 * its payload out. QueueRecorder::step picks the message_json overload by its queue's message
 * type, then adds a "queue" key to the result, so each overload must return an object.
 */
#pragma once
// The output queue messages as JSON, as the test host's recorders print them:
// {"msg":"Play","req":{..}}, {"msg":"SetEnd","end_secs":..}, {"msg":"StopMix","id":..}, ...
#include <optional>

#include <nlohmann/json.hpp>

#include "outputs/handles.h"

namespace playback_ops {

using nlohmann::json;
namespace outputs = vorn::outputs;

// An absent value becomes JSON null, so the key stays in the output and differs from an end at
// 0.0.
inline json opt_json(const std::optional<double>& v) { return v ? json(*v) : json(); }

inline json play_json(const outputs::PlayRequest& r) {
  // The frame rate stays an exact pair: 30000 over 1001 prints as [30000,1001], and null when
  // unset.
  return json{{"end_secs", opt_json(r.end_secs)},
              {"path", r.path},
              {"id", r.id},
              {"start_secs", r.start_secs},
              {"in_secs", r.in_secs},
              {"frame_rate", r.frame_rate ? json::array({r.frame_rate->num, r.frame_rate->den}) : json()},
              {"audio_only", r.audio_only},
              {"loop_enabled", r.loop_enabled}};
}

inline json mix_json(const outputs::MixRequest& r) {
  return json{{"end_secs", opt_json(r.end_secs)}, {"path", r.path},          {"id", r.id},
              {"start_secs", r.start_secs},       {"in_secs", r.in_secs}, {"loop_enabled", r.loop_enabled}};
}

inline json message_json(const outputs::NdiCommand& c) {
  using C = outputs::NdiCommand;
  if (auto* p = c.get_if<C::Play>()) return {{"msg", "Play"}, {"req", play_json(p->request)}};
  if (auto* p = c.get_if<C::SetEnd>()) return {{"msg", "SetEnd"}, {"end_secs", opt_json(p->end_secs)}};
  if (c.is<C::Pause>()) return {{"msg", "Pause"}};
  // Whatever the tests above did not match prints as Stop, so a new alternative needs its own test
  // before this line.
  return {{"msg", "Stop"}};
}

inline json message_json(const outputs::KvqCommand& c) {
  using C = outputs::KvqCommand;
  if (auto* p = c.get_if<C::Play>()) return {{"msg", "Play"}, {"req", play_json(p->request)}};
  if (auto* p = c.get_if<C::Mix>()) return {{"msg", "Mix"}, {"req", mix_json(p->request)}};
  if (auto* p = c.get_if<C::StopMix>()) return {{"msg", "StopMix"}, {"id", p->id}};
  if (auto* p = c.get_if<C::SetEnd>()) return {{"msg", "SetEnd"}, {"end_secs", opt_json(p->end_secs)}};
  if (c.is<C::Pause>()) return {{"msg", "Pause"}};
  if (c.is<C::Stop>()) return {{"msg", "Stop"}};
  // Reconfigure is the fallback here, not Stop, and prints no values; state_op reports the pending
  // ones.
  return {{"msg", "Reconfigure"}};
}

}  // namespace playback_ops
