#include "playback/quit_cmd.h"

#include "core/log.h"
#include "model/exit_flags.h"
#include "prep/jobs.h"
#include "model/state_file.h"

namespace vorn::playback {

rt::Task<Reply> quit_app(AppState& st, Args args) {
  const bool kill = args.req<bool>("kill");
  // First, so no close or exit request is held back from here on.
  EXIT_CONFIRMED.store(true);
  if (kill) {
    prep::cancel_all_jobs();
    // Sleeps on the runtime: the event loop stays free to take the exit request.
    auto gone = prep::wait_jobs_gone();
    co_await std::move(gone);
  }
  // A change already answered is on disk; one still being written goes there before the
  // exit (the exit request handler waits again for anything that comes meanwhile).
  auto written = state_writes_done();
  co_await std::move(written);
  Status asked = st.app_shell ? st.app_shell->request_exit(0) : Status(Error("no application shell"));
  if (!asked) {
    app_log().error("quit: exit request failed: {:#}", asked.error());
    shell::exit_process(0);
  }
  co_return reply_null();
}

}  // namespace vorn::playback
