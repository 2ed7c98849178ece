#include "playback/titler_cmds.h"

#include "playback/fire.h"

namespace vorn::playback {

outbound::TitlerCells titler_cells(const AppState& st) {
  return outbound::TitlerCells{st.titler_url, st.titler_generation, st.titler_clip};
}

rt::Task<std::string> titler_sender_id(AppState& st) {
  auto settings = co_await st.settings->lock();
  std::string id = settings->announce_name + "/vorn-cart";
  settings.unlock();
  co_return id;
}

namespace {
outbound::TitlerTiming timing() {
  outbound::TitlerTiming t;
  t.now = [] { return monotonic_now(); };
  return t;
}
}  // namespace

rt::Task<void> console_titler_start(AppState& st, outbound::TitleStart start) {
  // Without a receiver nothing may change, so the settings lock is not even taken.
  if (!st.titler_url->get()) co_return;
  std::string sender = co_await titler_sender_id(st);
  outbound::titler_start(titler_cells(st), std::move(sender), std::move(start), timing());
}

rt::Task<void> console_titler_clear(AppState& st) {
  std::string sender = co_await titler_sender_id(st);
  outbound::titler_stop(titler_cells(st), std::move(sender));
}

rt::Task<void> console_titler_clear_clip(AppState& st, std::string clip_id) {
  std::string sender = co_await titler_sender_id(st);
  outbound::titler_stop_clip(titler_cells(st), std::move(sender), clip_id);
}

}  // namespace vorn::playback
