/*
 * Brings the program up to a managed AppState: runtime, window, settings, library, player,
 * outputs, remote services, then the jobs the last run left unfinished. One Settings value, the
 * stored one if the library holds it and the defaults otherwise, feeds the later steps until it is
 * moved behind its lock near the end. The library state is likewise patched while still a plain
 * local, and the resume lists are copied out of it before it is shared. A window failure is
 * returned to the caller; a library or player failure panics.
 */
#include "setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>

#include "core/log.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "core/text.h"
#include "encoders.h"
#include "exit_rule.h"
#include "model/app_state.h"
#include "model/data_folder.h"
#include "model/state_file.h"
#include "player/player.h"
#include "prep/download.h"
#include "prep/jobs.h"
#include "prep/proxy_job.h"
#include "prep/waveform.h"
#include "startup_services.h"

namespace vorn {

namespace {

constexpr const char* kFallbackAnnounceName = "VORN Media";

// ---- the default folders and settings ----

std::string host_announce_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf) != 0) return kFallbackAnnounceName;
  const void* nul = std::memchr(buf, '\0', sizeof buf);
  // POSIX leaves it open whether a truncated name ends in a NUL, so a buffer without one counts as
  // a failure instead of being read past its end.
  if (!nul) return kFallbackAnnounceName;
  std::string name(buf, static_cast<const char*>(nul) - buf);
  if (name.empty() || !is_valid_utf8(name)) return kFallbackAnnounceName;
  return name;
}

Settings default_settings() {
  Settings s;
  s.announce_name = host_announce_name();
  s.download_path = app_data_dir() + "/downloads";
  s.proxy_media_path = app_data_dir() + "/proxy";
  s.thumbnail_cache_path = app_data_dir() + "/thumbnails";
  return s;
}

// A file is there when its metadata can be read.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// ---- waveform peaks between the state file and their cache files ----

void restore_peaks(State& st, const std::string& proxy_folder) {
  for (auto& item : st.media) {
    // Peaks that arrived with the state are written out to the cache and stay in memory; the
    // write's result is ignored, so a failure does not stop the start.
    if (item.waveform_peaks) {
      (void)prep::write_peaks_cache(proxy_folder, item.id, *item.waveform_peaks);
      continue;
    }
    if (auto peaks = prep::read_peaks_cache(proxy_folder, item.id)) item.waveform_peaks = std::move(*peaks);
  }
}

// ---- downloads and proxies cut short by the last exit, to resume ----

struct DownloadResumeEntry {
  std::string media_id;
  std::string source;
  MediaKind kind;
};

struct ResumeLists {
  std::vector<DownloadResumeEntry> downloads;
  std::vector<ProxyResumeEntry> proxies;
};

ResumeLists collect_resume(State& st) {
  ResumeLists r;
  for (const auto& m : st.media)
    if (m.download_progress && !m.local_path && !m.stale) r.downloads.push_back({m.id, m.source, m.kind});
  r.proxies = proxies_to_resume(st.media);
  if (!r.downloads.empty() || !r.proxies.empty())
    app_log().info("[startup] resuming {} download(s), {} proxy job(s)", r.downloads.size(), r.proxies.size());
  // Clears the marks on the whole library, which is why both lists are taken first: they are
  // chosen by these marks. Only listed items are then marked again. A download at 0.4 that is not
  // stale and has no local path is listed, cleared and set to 0; one at 0.4 with a local path is
  // cleared and stays so.
  for (auto& m : st.media) {
    m.proxying = false;
    m.download_progress.reset();
  }
  auto first = [&](const std::string& id) -> MediaItem* {
    for (auto& m : st.media)
      if (m.id == id) return &m;
    return nullptr;
  };
  for (const auto& d : r.downloads)
    if (auto* m = first(d.media_id)) m->download_progress = 0.0f;
  for (const auto& p : r.proxies)
    if (auto* m = first(p.media_id)) m->proxying = true;
  return r;
}

// ---- resuming those jobs once the runtime runs ----

void resume_jobs(shell::Shell& sh, const ResumeLists& r, const std::shared_ptr<AsyncLocked<State>>& library,
                 const Settings& live) {
  for (const auto& d : r.downloads) {
    // The item keeps the progress mark collect_resume gave it, although this process starts no job
    // for it.
    if (prep::job_lock_alive(d.media_id, prep::JobKind::Download)) {
      app_log().info("[startup] download for {} still running in another process; not restarting", d.media_id);
      continue;
    }
    prep::spawn_download_job(d.media_id,
                             prep::download_job(sh, library, clone_settings(live), d.media_id, d.source, d.kind));
  }
  for (const auto& p : r.proxies) {
    if (prep::job_lock_alive(p.media_id, prep::JobKind::Proxy)) {
      app_log().info("[startup] proxy for {} still running in another process; not restarting", p.media_id);
      continue;
    }
    prep::spawn_proxy_job(p.media_id, prep::proxy_job(sh, library, clone_settings(live), p.media_id, p.local_path));
  }
}

[[noreturn]] void fatal(std::string_view what, std::source_location loc = std::source_location::current()) {
  panic(what, loc);
}

}  // namespace

std::vector<ProxyResumeEntry> proxies_to_resume(const std::vector<MediaItem>& media) {
  std::vector<ProxyResumeEntry> out;
  for (const auto& m : media) {
    // An item that already has a proxy path needs no job, and one without a local path has no
    // input for it.
    if (!m.proxying || m.proxy_path || m.stale || !m.local_path) continue;
    if (!exists(*m.local_path)) continue;
    out.push_back({m.id, *m.local_path});
  }
  return out;
}

Status app_setup(shell::Shell& sh) {
  rt::start();
  if (auto st = sh.create_window(shell::WindowConfig{}); !st) return st;
  Settings live = default_settings();
  auto loaded = load_library();
  if (!loaded) {
    app_log().error("load state: {}", loaded.error().alternate());
    fatal("load state");
  }
  State state = std::move(loaded).value();
  migrate_library(state);
  const bool has_stored_settings = state.settings.has_value();
  // The stored settings replace the defaults as a whole; no field is merged.
  if (has_stored_settings) live = clone_settings(*state.settings);
  WARN_JOBS_AT_EXIT.store(live.warn_jobs_at_exit, std::memory_order_relaxed);
  // Needs the final proxy folder, so it waits for the stored settings.
  restore_peaks(state, live.proxy_media_path);
  ResumeLists resume = collect_resume(state);
  // GTK may have reset the numeric locale; libmpv refuses to start under any other.
  std::setlocale(LC_NUMERIC, "C");
  auto player = create_local_player();
  if (!player) {
    app_log().error("libmpv init: {}", player.error().alternate());
    fatal("libmpv init");
  }
  auto app = std::make_shared<AppState>();
  app->app_shell = &sh;
  // Must exist before the outputs start, as they take a copy of this pointer.
  app->clip_volumes = std::make_shared<ClipVolumes>();
  start_ndi_output(sh, *app, live);
  auto enc = discover_encoders(live, has_stored_settings);
  app->available_encoders = std::move(enc.available_encoders);
  app->kvq_codecs = std::move(enc.kvq_codecs);
  app->kvq_codec_fallback = std::move(enc.kvq_codec_fallback);
  start_kvq_outputs(sh, *app, live, kvq::Codec{enc.kvq_codec_number});
  // The state is moved away here; resume stays usable because its entries own their strings.
  app->library = std::make_shared<AsyncLocked<State>>(std::move(state));
  app->player = std::make_shared<AsyncLocked<LocalPlayer>>(std::move(player).value());
  app->window_xid = sh.window_xid();
  start_remote_services(sh, *app, live);
  // Runs after the library is shared, since the jobs take that pointer, and before live is moved
  // into app->settings, since each job clones it.
  resume_jobs(sh, resume, app->library, live);
  app->settings = std::make_shared<AsyncLocked<Settings>>(std::move(live));
  sh.manage(app);
  return {};
}

}  // namespace vorn
