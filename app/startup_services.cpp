/*
 * Starts the parts that talk to the outside: the media outputs first, then the titler, webhook and
 * remote-control services. Handles and shared cells are stored in the AppState before a later step
 * copies them, so the remote server acts on the same objects as the rest of the program. That
 * fixes the order: the outputs need clip_volumes set beforehand, and the remote services need the
 * output handles, the library and the player. Spawned tasks are not waited for.
 */
#include "startup_services.h"

#include <cstdio>
#include <mutex>

#include "core/log.h"
#include "core/runtime.h"
#include "kvq/lib.h"
#include "library/unplayable.h"
#include "model/data_folder.h"
#include "outbound/titler.h"
#include "outbound/webhook.h"
#include "outputs/kvq_output.h"
#include "outputs/ndi_output.h"
#include "outputs/handles.h"
#include "outputs/output_size.h"
#include "playback/clip_cmds.h"
#include "remote/access.h"
#include "remote/api_state.h"
#include "remote/broadcast.h"
#include "remote/server.h"

namespace vorn {

void start_ndi_output(shell::Shell& sh, AppState& app, const Settings& live) {
  // The handle goes to the AppState and the receiving end to one reader, either the output thread
  // or the drain task.
  auto [handle, commands] = outputs::new_ndi_handle();
  app.ndi = std::move(handle);
  if (live.ndi_enabled) {
    const outputs::OutputSize size = outputs::sane_output_size(live.output_width, live.output_height);
    outputs::start_ndi_output_thread(outputs::NdiOutputInputs{.announce_name = live.announce_name,
                                                              .width = size.width,
                                                              .height = size.height,
                                                              .commands = std::move(commands),
                                                              .app = &sh,
                                                              .clip_volumes = app.clip_volumes,
                                                              .loop_overrides = app.ndi->loop_overrides});
    return;
  }
  log::get("vorn_ziru::ndi")->info("[NDI] output disabled (ndi_enabled=false)");
  // Callers hold a handle even with the output off, so their commands still need a reader.
  rt::spawn(outputs::ndi_drain_task(std::move(commands)));
}

void start_kvq_outputs(shell::Shell& sh, AppState& app, const Settings& live, kvq::Codec codec) {
  static std::once_flag wired;
  // Once per process, so a second call would not register the exit cleanup again.
  std::call_once(wired, [] {
    kvq::set_logger(log::get("vorn_kvq"));
    shell::add_exit_cleanup(kvq::shm_exit_cleanup);
  });
  app.kvq_video = outputs::create_kvq_sender(
      outputs::KvqOutputSpec{.name = live.announce_name,
                             .width = live.output_width,
                             .height = live.output_height,
                             .compress = false,
                             .audio_only = false,
                             .codec = codec,
                             .bitrate_kbps = live.kvq_bitrate_kbps,
                             .gop_size = live.kvq_gop_size,
                             .fec_n = live.kvq_fec_n},
      &sh, app.clip_volumes);
  // The audio sender takes the same width and height but a fixed raw codec with zero bitrate and
  // GOP size, whatever codec the caller passes. A live.announce_name of "VORN Media" is announced
  // here as "VORN Media Audio".
  app.kvq_audio = outputs::create_kvq_sender(
      outputs::KvqOutputSpec{.name = fmt::format("{} Audio", live.announce_name),
                             .width = live.output_width,
                             .height = live.output_height,
                             .compress = false,
                             .audio_only = true,
                             .codec = kvq::Codec::Raw,
                             .bitrate_kbps = 0,
                             .gop_size = 0,
                             .fec_n = 1},
      &sh, app.clip_volumes);
}

namespace {

void start_titler_listener(AppState& app) { rt::spawn(outbound::titler_listener_task(app.titler_url)); }

void register_clip_end_listener(shell::Shell& sh, AppState& app) { outbound::listen_for_clip_ends(sh, app.library); }

}  // namespace

void start_remote_services(shell::Shell& sh, AppState& app, const Settings& live) {
  // The remote-control event channel, with no subscription until a WebSocket client comes.
  auto events = remote::EventSender::create(remote::kEventCapacity);

  // These cells are created before the listener is spawned and before ApiState copies the
  // pointers, so both share one titler_url.
  app.titler_url = std::make_shared<Locked<std::optional<std::string>>>();
  app.titler_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  app.titler_clip = std::make_shared<Locked<std::optional<std::string>>>();
  start_titler_listener(app);

  register_clip_end_listener(sh, app);

  app.access_list = std::make_shared<remote::SharedAccessList>(std::in_place, remote::load_access_list(access_list_path()));

  remote::ApiState api;
  api.app_shell = &sh;
  api.sender_id = fmt::format("{}/vorn-cart", live.announce_name);
  api.library = app.library;
  api.player = app.player;
  api.ndi = app.ndi;
  api.kvq_video = app.kvq_video;
  api.kvq_audio = app.kvq_audio;
  api.events = std::move(events);
  api.titler_url = app.titler_url;
  api.titler_generation = app.titler_generation;
  api.titler_clip = app.titler_clip;
  api.access = app.access_list;
  // Holds app by reference, so the AppState must outlive the server task; app_setup hands it to
  // the shell through sh.manage. The next callback holds sh the same way.
  api.record_volume = [&app](const MediaItem& item) { playback::apply_stored_volume(app, item); };
  api.check_playable = [&sh](std::string path) { return library::tell_if_unplayable(&sh, std::move(path)); };
  // Without a video sender the preview field keeps its default.
  if (app.kvq_video) api.preview = app.kvq_video->preview;  // the still "/preview/frame" serves
  // Comes last because api is moved away: a field set after this line would not reach the server.
  rt::spawn(remote::api_server_task(std::move(api), live.api_port));
}

}  // namespace vorn
