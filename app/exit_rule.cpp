/*
 * Decides whether a window close or an application exit may go ahead while jobs run, and stops
 * local playback when the window closes. Both request handlers ask the same rule, then either veto
 * the event or wait for pending state writes before returning. The rule reads two process-wide
 * flags and the number of running jobs.
 */
#include "exit_rule.h"

#include <chrono>
#include <thread>

#include "model/app_state.h"
#include "player/player.h"
#include "prep/jobs.h"
#include "model/state_file.h"

namespace vorn {

namespace {

enum class Verdict { Proceed, HoldBack };

Verdict apply_rule(shell::Shell& sh, bool can_hold) {
  // A confirmed exit skips the job count, so jobs still running are not cancelled here.
  if (EXIT_CONFIRMED.load(std::memory_order_relaxed)) return Verdict::Proceed;
  size_t count = prep::running_job_count();
  if (count == 0) return Verdict::Proceed;
  if (!WARN_JOBS_AT_EXIT.load(std::memory_order_relaxed)) {
    cancel_jobs_and_wait();
    return Verdict::Proceed;
  }
  emit_confirm_exit_jobs(sh, count);
  return can_hold ? Verdict::HoldBack : Verdict::Proceed;
}

}  // namespace

void emit_confirm_exit_jobs(shell::Shell& sh, size_t count) { sh.emit(kConfirmExitJobsEvent, std::to_string(count)); }

void cancel_jobs_and_wait() {
  prep::cancel_all_jobs();
  for (int i = 0; i < 40; ++i) {
    // Jobs are polled, not joined: after the fortieth sleep the function returns even if some
    // still run.
    if (prep::running_job_count() == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

void on_close_requested(shell::Shell& sh, shell::WindowEvent& ev) {
  if (ev.kind != shell::WindowEventKind::CloseRequested) return;
  if (apply_rule(sh, true) == Verdict::HoldBack) {
    ev.prevent_close();
    return;
  }
  // An answered change is on disk already; one still being written must land too.
  wait_state_writes_done();
}

void stop_preview_on_close(shell::Shell& sh, shell::WindowEvent& ev) {
  if (ev.kind != shell::WindowEventKind::CloseRequested) return;
  auto st = sh.state<AppState>();
  if (!st || !st->player) return;
  auto player = st->player->try_lock();
  if (!player) return;  // busy: never wait on the event loop
  LocalPlayer& p = **player;
  static const std::string kStop[] = {"stop"};
  if (p.handle && !p.handle.command(kStop)) {
    p.state = PlaybackState::stopped;
    p.current_file.reset();
  }
}

void exit_request_handler(shell::Shell& sh, shell::RunEvent& ev) {
  if (ev.kind != shell::RunEventKind::ExitRequested) return;
  // A restart cannot be held back: with jobs running and the warning on, the console still gets
  // the event, but the verdict is Proceed.
  if (apply_rule(sh, ev.code != shell::kRestartExitCode) == Verdict::HoldBack) {
    ev.prevent_exit();
    return;
  }
  wait_state_writes_done();
}

}  // namespace vorn
