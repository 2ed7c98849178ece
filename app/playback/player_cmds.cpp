#include "playback/player_cmds.h"

#include <cmath>
#include <variant>

#include "core/runtime.h"
#include "library/mutation.h"
#include "outputs/handles.h"
#include "playback/clip_cmds.h"
#include "playback/fire.h"
#include "playback/titler_cmds.h"

namespace vorn::playback {

Status toggle_pause(LocalPlayer& player) {
  switch (player.state) {
    case PlaybackState::stopped:
      return {};
    case PlaybackState::paused:
      if (auto e = player.handle.set_flag("pause", false)) return mpv_resume_error(*e);
      player.state = PlaybackState::playing;
      return {};
    case PlaybackState::playing:
      if (auto e = player.handle.set_flag("pause", true)) return mpv_pause_error(*e);
      player.state = PlaybackState::paused;
      return {};
  }
  return {};
}

rt::Task<Reply> play_media(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");

  auto lib = co_await st.library->lock();
  const MediaItem* found = find_media(*lib, id);
  if (!found) co_return Error(std::string(library::kMediaNotFound));
  const MediaItem item = clone_media_item(*found);
  lib.unlock();

  auto path = playable_path(item);
  if (!path) co_return Error(std::string(kNoLocalFile));
  const double start = item.in_marker_secs.value_or(0.0);
  const auto& kvq = is_audio_item(item) ? st.kvq_audio : st.kvq_video;

  // The load is handed to the player in this command's place; the outputs' order goes on
  // meanwhile. What reached these outputs before now is counted, so that a fire or stop
  // that comes in during the load is seen to have acted after this command.
  auto player_turn = take_player_ticket();
  const uint64_t changes_before = outputs::play_changes_of(kvq.get(), st.ndi.get());
  args.end_turn();
  {
    auto my_turn = player_turn.turn();
    co_await std::move(my_turn);
    auto player = co_await st.player->lock();
    // Set on every load: the window may have been recreated since the last one.
    if (st.window_xid != 0) {
      auto xid = static_cast<std::int64_t>(st.window_xid);
      // The X server is asked whether the window exists, which may take seconds.
      auto set = [&handle = player->handle, xid] { return handle.set_window(xid); };  // named: see rt::run_blocking
      if (auto e = co_await rt::run_blocking(std::move(set))) co_return mpv_wid_error(*e);
    }
    // The load waits for libmpv to open the file, off the worker pool.
    auto load = [&handle = player->handle, &file = *path] { return handle.load_file(file); };  // named: see rt::run_blocking
    const std::optional<MpvError> loaded = co_await rt::run_blocking(std::move(load));
    if (loaded) {
      // A file libmpv took and then could not open has already replaced the old clip.
      if (std::holds_alternative<std::shared_ptr<MpvError::Loadfile>>(loaded->kind)) {
        player->state = PlaybackState::stopped;
        player->current_file.reset();
      }
      co_return mpv_loadfile_error(*loaded);
    }
    player->state = PlaybackState::playing;
    player->start_position = start;
    player->current_file = *path;
  }
  player_turn.end();

  // Back in the outputs' order, after everything that came in during the load. A later
  // command that changed what these outputs play (a stop, another fire) wins: the clip
  // stays in the local player only.
  auto turn = outputs::take_output_ticket();
  auto my_turn = turn.turn();
  co_await std::move(my_turn);
  if (outputs::play_changes_of(kvq.get(), st.ndi.get()) != changes_before) co_return reply_null();

  if (item.duration_secs.value_or(0.0) > outbound::kTitledClipMinSecs) {
    outbound::TitleStart title_start = onair::title_start(item, start);
    title_start.record_clip = false;
    auto title = console_titler_start(st, std::move(title_start));
    co_await std::move(title);
  }

  // The local player loads the whole file from its start; the outputs get the in point as
  // where a loop returns to and start at the file's start too. A play, not a mix: the local
  // player's clip replaces what the audio output plays.
  auto send = onair::send_start(on_air_targets(st), item, std::move(*path), {.start_secs = 0.0, .to_file_end = true});
  co_await std::move(send);
  co_return reply_null();
}

rt::Task<Reply> stop_media(AppState& st, Args args) {
  // The outputs stop in this command's turn; the player stops in its own order, after a
  // load still under way.
  auto player_turn = take_player_ticket();
  if (st.ndi) {
    auto send = outputs::ndi_stop(*st.ndi);
    co_await std::move(send);
  }
  for (const auto* kvq : {&st.kvq_video, &st.kvq_audio}) {
    if (!*kvq) continue;
    auto send = outputs::kvq_stop(**kvq);
    co_await std::move(send);
  }
  auto clear = console_titler_clear(st);
  co_await std::move(clear);
  args.end_turn();

  auto my_turn = player_turn.turn();
  co_await std::move(my_turn);
  auto player = co_await st.player->lock();
  static const std::string kStop[] = {"stop"};
  // A refused stop is dropped: the outputs and the titler are stopped regardless.
  if (!player->handle.command(kStop)) {
    player->state = PlaybackState::stopped;
    player->current_file.reset();
  }
  co_return reply_null();
}

rt::Task<Reply> pause_media(AppState& st, Args) {
  auto player = co_await st.player->lock();
  Status done = toggle_pause(*player);
  player.unlock();
  if (!done) co_return std::move(done).error();
  co_return reply_null();
}

rt::Task<Reply> seek_media(AppState& st, Args args) {
  const double secs = args.req<double>("secs");
  auto player = co_await st.player->lock();
  Status done = mpv_seek_absolute(player->handle, secs);
  player.unlock();
  if (!done) co_return std::move(done).error();
  co_return reply_null();
}

rt::Task<Reply> rewind_media(AppState& st, Args) {
  auto player = co_await st.player->lock();
  Status done = mpv_seek_absolute(player->handle, player->start_position);
  player.unlock();
  if (!done) co_return std::move(done).error();
  co_return reply_null();
}

rt::Task<Reply> get_playback_state(AppState& st, Args) {
  auto player = co_await st.player->lock();
  const PlaybackState state = player->state;
  player.unlock();
  co_return reply_value(playback_state_text(state));
}

rt::Task<Reply> get_playback_position(AppState& st, Args) {
  auto player = co_await st.player->lock();
  double pos = 0;
  const bool read = !player->handle.get_double("time-pos", pos);
  player.unlock();
  if (!read || !std::isfinite(pos)) co_return reply_null();
  co_return reply_value(pos);
}

}  // namespace vorn::playback
