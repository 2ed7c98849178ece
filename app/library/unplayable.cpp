#include "library/unplayable.h"

#include <mutex>

#include "engine/media_check.h"
#include "model/notify.h"
#include "prep/job_steps.h"

namespace vorn::library {
namespace {
std::mutex check_mu;
PlayableCheck check_fn;

PlayableCheck current_check() {
  std::lock_guard lock(check_mu);
  return check_fn ? check_fn : PlayableCheck(engine::check_playable);
}
}  // namespace

void set_playable_check(PlayableCheck check) {
  std::lock_guard lock(check_mu);
  check_fn = std::move(check);
}

rt::Task<Status> tell_if_unplayable(shell::Shell* app, std::string path) {
  auto check = [path, fn = current_check()] { return fn(path); };  // named: see rt::run_blocking
  Status playable = co_await rt::run_blocking(std::move(check));
  if (playable) co_return playable;
  std::string message = engine::unplayable_message(path, playable.error());
  emit_notify(app, engine::kUnplayableNoticeSource, prep::kErrorSeverity, message);
  co_return Error(std::move(message));
}

}  // namespace vorn::library
