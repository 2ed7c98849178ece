/*
 * Bundles the titler's cells, the live settings and the clock into a link, built for each call,
 * and hands it to the on-air title functions.
 */
#include "playback/titler_cmds.h"

#include "playback/fire.h"

namespace vorn::playback {

outbound::TitlerCells titler_cells(const AppState& st) {
  return outbound::TitlerCells{st.titler_url, st.titler_generation, st.titler_clip};
}

onair::TitlerLink titler_link(const AppState& st) {
  onair::TitlerLink link;
  link.cells = titler_cells(st);
  link.settings = st.settings;
  // Goes through monotonic_now at each reading, so a replaced clock takes effect in links already
  // made.
  link.timing.now = [] { return monotonic_now(); };
  return link;
}

rt::Task<void> console_titler_start(AppState& st, outbound::TitleStart start) {
  return onair::start_title(titler_link(st), std::move(start));
}

rt::Task<void> console_titler_clear(AppState& st) { return onair::end_title(titler_link(st)); }

rt::Task<void> console_titler_clear_clip(AppState& st, std::string clip_id) {
  return onair::end_title_of(titler_link(st), std::move(clip_id));
}

}  // namespace vorn::playback
