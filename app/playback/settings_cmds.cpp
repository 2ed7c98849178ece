#include "playback/settings_cmds.h"

#include <memory>

#include "core/locked.h"
#include "model/exit_flags.h"
#include "library/mutation.h"

namespace vorn::playback {

namespace {

// The encoding values last handed to a video output. The panel saves after every edit;
// rebuilding the stream for a renamed folder would re-register every receiver and could
// cut the clip on air, so only a change of these four rebuilds it.
struct LastHanded {
  std::weak_ptr<outputs::ReconfigCell> output;  // whose values these are
  outputs::KvqReconfig values;
};

Locked<std::optional<LastHanded>>& last_handed() {
  static auto* cell = new Locked<std::optional<LastHanded>>();
  return *cell;
}

bool is_current(const std::optional<LastHanded>& last, const std::shared_ptr<outputs::ReconfigCell>& output) {
  return last && last->output.lock() == output;
}

// An output not seen before runs what the live settings held before the first change.
void remember_running(const std::shared_ptr<outputs::ReconfigCell>& output, const outputs::KvqReconfig& running) {
  last_handed().with([&](std::optional<LastHanded>& last) {
    if (!is_current(last, output)) last = LastHanded{output, running};
  });
}

// Records `wanted` as handed to the output when it differs from what the output runs.
bool needs_reconfig(const std::shared_ptr<outputs::ReconfigCell>& output, const outputs::KvqReconfig& wanted) {
  return last_handed().with([&](std::optional<LastHanded>& last) {
    if (is_current(last, output) && last->values == wanted) return false;
    last = LastHanded{output, wanted};
    return true;
  });
}

}  // namespace

rt::Task<Reply> get_settings(AppState& st, Args) {
  auto lib = co_await st.library->lock();
  if (lib->settings) {
    Settings stored = *lib->settings;
    lib.unlock();
    co_return reply_value(stored);
  }
  Settings copy;
  {
    auto live = co_await st.settings->lock();
    copy = *live;
  }
  lib->settings = copy;
  const StateWrite write = request_library_write(st.library);
  lib.unlock();
  auto written = write.outcome();
  Status saved = co_await std::move(written);
  if (!saved) co_return std::move(saved).error();
  co_return reply_value(copy);
}

rt::Task<Reply> update_settings(AppState& st, Args args) {
  auto read = read_settings(args.raw("settings"));
  if (!read) args.fail("settings", read.error().plain());
  const Settings next = std::move(read).value();

  const auto video = st.kvq_video;
  {
    auto live = co_await st.settings->lock();
    if (video && video->pending_reconfig) remember_running(video->pending_reconfig, reconfig_from(*live));
    const auto port = live->api_port;
    *live = next;
    live->api_port = port;  // the server keeps its port until the next start
  }
  WARN_JOBS_AT_EXIT.store(next.warn_jobs_at_exit);

  {
    auto lib = co_await st.library->lock();
    lib->settings = next;
    const StateWrite write = request_library_write(st.library);
    lib.unlock();
    auto written = write.outcome();
    Status saved = co_await std::move(written);
    if (!saved) co_return std::move(saved).error();
  }

  auto live = co_await st.settings->lock();
  const auto wanted = reconfig_from(*live);
  if (video && video->pending_reconfig && needs_reconfig(video->pending_reconfig, wanted)) {
    // The live settings stay locked until the message is queued, so readers see the
    // output's queue back-pressure rather than a half-applied change.
    auto send = outputs::kvq_request_reconfigure(*video, wanted);
    co_await std::move(send);
  }
  live.unlock();
  co_return reply_null();
}

}  // namespace vorn::playback
