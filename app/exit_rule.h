#pragma once
// The rule that keeps the window open while background jobs run: a close or exit request
// proceeds when the exit was confirmed or no job runs; with the warning off the jobs are
// cancelled first (at most 1 s of waiting); otherwise the request is held back and the
// console is asked with "confirm-exit-jobs".
#include <cstddef>
#include <string_view>

#include "model/exit_flags.h"
#include "shell/shell.h"

namespace vorn {

inline constexpr std::string_view kConfirmExitJobsEvent = "confirm-exit-jobs";

// Window-event handlers: whether a close may go ahead, and stopping the local player.
void on_close_requested(shell::Shell& sh, shell::WindowEvent& ev);
void stop_preview_on_close(shell::Shell& sh, shell::WindowEvent& ev);
// The run-event callback of the event loop.
void exit_request_handler(shell::Shell& sh, shell::RunEvent& ev);

void emit_confirm_exit_jobs(shell::Shell& sh, size_t count);
// Cancels every job, then checks up to 40 times, 25 ms apart (blocking), for none left.
void cancel_jobs_and_wait();

}  // namespace vorn
