#pragma once
// The remote-control server's shared record. Built once at start-up from the shared parts
// of AppState; every connection holds a copy, and every field is a shared handle or a
// small value, so all copies see the same library, outputs, cells and access list. It
// holds no settings and no job registry: remote handlers cannot reach them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async_mutex.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/locked.h"
#include "engine/preview.h"
#include "model/records.h"
#include "remote/access.h"
#include "remote/broadcast.h"
#include "shell/shell.h"

namespace vorn {
struct LocalPlayer;  // player.h
namespace outputs {
struct NdiOutputHandle;  // outputs/handles.h
struct KvqOutputHandle;
}  // namespace outputs
}  // namespace vorn

namespace vorn::remote {

struct ApiState {
  shell::Shell* app_shell = nullptr;  // events to the console: "api-play", "api-stop", "media-updated"
  std::string sender_id;        // "{announce name}/vorn-cart", fixed at start-up
  std::shared_ptr<AsyncLocked<State>> library;
  std::shared_ptr<AsyncLocked<LocalPlayer>> player;
  std::shared_ptr<outputs::NdiOutputHandle> ndi;  // null until the outputs run
  std::shared_ptr<outputs::KvqOutputHandle> kvq_video;
  std::shared_ptr<outputs::KvqOutputHandle> kvq_audio;
  std::optional<EventSender> events;       // the only holder of the broadcast's sender
  engine::SharedPreviewSlot preview;       // the kvq video output's still; null without it
  std::shared_ptr<Locked<std::optional<std::string>>> titler_url;
  std::shared_ptr<std::atomic<std::uint64_t>> titler_generation;
  std::shared_ptr<Locked<std::optional<std::string>>> titler_clip;
  std::shared_ptr<SharedAccessList> access;
  // A start plays the clip at the volume the operator gave it, as a console fire does:
  // this puts the item's stored volume where the outputs read it (unless a newer one from a
  // volume change in progress is there). Empty: the outputs keep what they have.
  std::function<void(const MediaItem&)> record_volume;
  // Whether the file a start would play can play at all; when it cannot, the operator has
  // been told and the error is the notice's text. Empty: every file is taken as it is.
  std::function<rt::Task<Status>(std::string path)> check_playable;
};

}  // namespace vorn::remote
