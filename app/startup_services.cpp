#include "startup_services.h"

#include "core/log.h"
#include "core/runtime.h"
#include "outputs/handles.h"
#include "remote/access.h"
#include "remote/api_state.h"
#include "remote/broadcast.h"
#include "remote/server.h"
#include "remote/titler.h"
#include "remote/webhook.h"
#include "setup.h"

namespace vorn {

// The outputs and the remote-control services are built in their own subsystems; until
// they are, the handles stay empty and sends to them are dropped.
void start_ndi_output(shell::Shell&, AppState&, const Settings& live) {
  if (!live.ndi_enabled) app_log().info("[NDI] output disabled (ndi_enabled=false)");
}

void start_kvq_outputs(shell::Shell&, AppState&, const Settings&, std::uint8_t) {}

namespace {

void start_titler_listener(AppState& app) { rt::spawn(remote::titler_listener_task(app.titler_url)); }

void register_clip_end_listener(shell::Shell& sh, AppState& app) { remote::listen_for_clip_ends(sh, app.library); }

}  // namespace

void start_remote_services(shell::Shell& sh, AppState& app, const Settings& live) {
  // The remote-control event channel, with no subscription until a WebSocket client comes.
  auto events = remote::EventSender::create(remote::kEventCapacity);

  app.titler_url = std::make_shared<Locked<std::optional<std::string>>>();
  app.titler_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  app.titler_clip = std::make_shared<Locked<std::optional<std::string>>>();
  start_titler_listener(app);

  register_clip_end_listener(sh, app);

  app.access_list = std::make_shared<remote::SharedAccessList>(std::in_place, remote::load_access_list(access_list_path()));

  remote::ApiState api;
  api.app = &sh;
  api.sender_id = fmt::format("{}/vorn-cart", live.announce_name);
  api.state = app.library;
  api.player = app.player;
  api.ndi = app.ndi;
  api.kvq_video = app.kvq_video;
  api.kvq_audio = app.kvq_audio;
  api.events = std::move(events);
  api.titler_url = app.titler_url;
  api.titler_generation = app.titler_generation;
  api.titler_clip = app.titler_clip;
  api.access = app.access_list;
  if (app.kvq_video) api.preview = app.kvq_video->preview;  // the still "/preview/frame" serves
  rt::spawn(remote::api_server_task(std::move(api), live.api_port));
}

}  // namespace vorn
