#include "remote/transport.h"

#include "core/json_write.h"
#include "player/player.h"
#include "onair/announce.h"
#include "onair/start.h"
#include "outbound/webhook.h"

namespace vorn::remote {

namespace {

onair::TitlerLink titler_link(const ApiState& api) {
  onair::TitlerLink link;
  link.cells = {api.titler_url, api.titler_generation, api.titler_clip};
  link.sender_id = api.sender_id;  // fixed at start-up
  return link;
}

// What a start read from the library under its one hold of the lock: the item and the
// "start" webhooks filled for it, handed out only once it went on air.
struct StartLookup {
  std::optional<MediaItem> item;
  std::vector<outbound::EndpointRequest> webhooks;
  std::string_view error;  // the reply's text when there is no item and that is an error
};

void fill_start_webhooks(const State& lib, StartLookup& found) {
  if (found.item) found.webhooks = outbound::endpoint_requests(lib, found.item->id, "start");
}

// Everything a start does once the item is copied out of the library (which is unlocked).
// A file that cannot play goes nowhere: what is on air stays, and the error is the notice
// the operator was given.
rt::Task<Status> start_item(const ApiState& api, StartLookup found) {
  const MediaItem& item = *found.item;
  auto path = onair::playable_path(item);
  if (!path) co_return Status{};
  if (api.check_playable) {
    auto told = api.check_playable(*path);
    if (Status playable = co_await std::move(told); !playable) co_return playable;
  }
  auto send = onair::send_start(
      onair::OnAirTargets{.ndi = api.ndi, .kvq_video = api.kvq_video, .kvq_audio = api.kvq_audio, .record_volume = api.record_volume},
      item, std::move(*path));
  const outputs::PlayRequest request = co_await std::move(send);

  // No WebSocket client listening is not an error; nor is a failed emit.
  if (api.events) (void)api.events->publish(play_event_text(item.id));
  if (api.app_shell) api.app_shell->emit(kApiPlayEvent, api_play_payload(request));

  auto title = onair::start_title(titler_link(api), onair::title_start(item, request.start_secs));
  co_await std::move(title);

  outbound::set_webhook_clip(item.id);  // the clip a later pause or stop names
  outbound::hand_out(std::move(found.webhooks));
  co_return Status{};
}

enum class Halt { stop, pause };

// To the NDI output, then the kvq video output, then the kvq audio output.
rt::Task<void> halt_outputs(const ApiState& api, Halt halt) {
  if (api.ndi) {
    auto send = halt == Halt::stop ? outputs::ndi_stop(*api.ndi) : outputs::ndi_pause(*api.ndi);
    co_await std::move(send);
  }
  const outputs::KvqOutputHandle* kvqs[] = {api.kvq_video.get(), api.kvq_audio.get()};
  for (const auto* kvq : kvqs) {
    if (!kvq) continue;
    auto send = halt == Halt::stop ? outputs::kvq_stop(*kvq) : outputs::kvq_pause(*kvq);
    co_await std::move(send);
  }
}

// The routes that act on the local player only: placed in the outputs' order where they
// arrive, they move to the player's own order and give the outputs' turn up, so a load
// under way in the player holds up no fire or stop behind them. Held to the answer.
rt::Task<TurnOrder::Ticket> player_turn_after_outputs() {
  auto turn = outputs::take_output_ticket();
  auto my_turn = turn.turn();
  co_await std::move(my_turn);
  TurnOrder::Ticket player_turn = take_player_ticket();
  turn.end();
  auto mine = player_turn.turn();
  co_await std::move(mine);
  co_return player_turn;
}

}  // namespace

std::string play_event_text(std::string_view id) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("event", std::string_view("play"));
  w.field("id", id);
  w.end_object();
  return out;
}

std::string api_play_payload(const outputs::PlayRequest& request) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("audioOnly", request.audio_only);
  w.field("id", request.id);
  w.field("startSecs", request.start_secs);
  w.end_object();
  return out;
}

SceneClipLookup find_scene_clip(const State& lib, std::string_view scene_name, std::string_view clip_name) {
  const Scene* scene = nullptr;
  for (const auto& s : lib.scenes) {
    if (http::iequals(s.name, scene_name)) {
      scene = &s;
      break;
    }
  }
  if (!scene) return {std::nullopt, "scene not found"};
  for (const auto& id : scene->media_ids) {
    // The first library item with the id stands for it; an id with none is skipped.
    const MediaItem* item = find_media(lib, id);
    if (item && http::iequals(item->name, clip_name)) return {clone_media_item(*item), {}};
  }
  return {std::nullopt, "clip not found"};
}

// Every route takes its place in the outputs' arrival order before anything else, the
// console's commands included, and keeps it to its answer. An id no item has is no error.
rt::Task<http::Response> api_start_by_id(const ApiState& api, const http::Request&, const Captures& values) {
  const auto turn = outputs::take_output_ticket();
  auto my_turn = turn.turn();
  co_await std::move(my_turn);
  StartLookup found;
  {
    auto lib = co_await api.library->lock();
    if (const MediaItem* item = find_media(*lib, values.at(0))) found.item = clone_media_item(*item);
    fill_start_webhooks(*lib, found);
  }
  if (!found.item) co_return json_ok();
  auto start = start_item(api, std::move(found));
  if (Status started = co_await std::move(start); !started) co_return json_error(started.error().plain());
  co_return json_ok();
}

rt::Task<http::Response> api_start_scene_clip(const ApiState& api, const http::Request&, const Captures& values) {
  const auto turn = outputs::take_output_ticket();
  auto my_turn = turn.turn();
  co_await std::move(my_turn);
  StartLookup found;
  {
    auto lib = co_await api.library->lock();
    SceneClipLookup named = find_scene_clip(*lib, values.at(0), values.at(1));
    found.item = std::move(named.item);
    found.error = named.error;
    fill_start_webhooks(*lib, found);
  }
  if (!found.item) co_return json_error(found.error);
  auto start = start_item(api, std::move(found));
  if (Status started = co_await std::move(start); !started) co_return json_error(started.error().plain());
  co_return json_ok();
}

rt::Task<http::Response> api_stop(const ApiState& api, const http::Request&, const Captures&) {
  const auto turn = outputs::take_output_ticket();
  auto my_turn = turn.turn();
  co_await std::move(my_turn);
  auto send = halt_outputs(api, Halt::stop);
  co_await std::move(send);
  if (api.events) (void)api.events->publish(std::string(kStopEventText));
  if (api.app_shell) api.app_shell->emit(kApiStopEvent, "null");
  auto clear = onair::end_title(titler_link(api));
  co_await std::move(clear);
  auto fire = onair::fire_webhook(api.library, "stop");
  co_await std::move(fire);
  co_return json_ok();
}

rt::Task<http::Response> api_pause(const ApiState& api, const http::Request&, const Captures&) {
  const auto turn = outputs::take_output_ticket();
  auto my_turn = turn.turn();
  co_await std::move(my_turn);
  auto send = halt_outputs(api, Halt::pause);
  co_await std::move(send);
  auto clear = onair::end_title(titler_link(api));
  co_await std::move(clear);
  // The stored clip stays: a later stop fires "stop" for it.
  auto fire = onair::fire_webhook(api.library, "pause");
  co_await std::move(fire);
  co_return json_ok();
}

rt::Task<http::Response> api_rewind(const ApiState& api, const http::Request&, const Captures&) {
  auto take_turn = player_turn_after_outputs();
  const TurnOrder::Ticket player_turn = co_await std::move(take_turn);
  if (api.player) {
    auto player = co_await api.player->lock();
    // A controller cannot act on a failed seek (nothing loaded, say): it is dropped.
    (void)mpv_seek_absolute(player->handle, player->start_position);
  }
  co_return json_ok();
}

rt::Task<http::Response> api_resume(const ApiState& api, const http::Request&, const Captures&) {
  auto take_turn = player_turn_after_outputs();
  const TurnOrder::Ticket player_turn = co_await std::move(take_turn);
  if (!api.player) co_return json_ok();
  bool paused = false;
  {
    auto player = co_await api.player->lock();
    paused = player->state == PlaybackState::paused;
  }
  if (paused) {
    auto player = co_await api.player->lock();
    // The console may have moved the player on between the two holds.
    if (player->state == PlaybackState::paused) {
      // A failed write is dropped, like a failed seek: the player stays paused.
      if (!player->handle.set_flag("pause", false)) player->state = PlaybackState::playing;
    }
  }
  co_return json_ok();
}

}  // namespace vorn::remote
