#include "setup.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <filesystem>

#include "model/app_state.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/regular_file.h"
#include "core/runtime.h"
#include "core/text.h"
#include "encoders.h"
#include "model/data_folder.h"
#include "exit_rule.h"
#include "player/player.h"
#include "prep/download.h"
#include "prep/jobs.h"
#include "prep/proxy_job.h"
#include "prep/waveform.h"
#include "shell/context.h"
#include "startup_services.h"
#include "model/state_file.h"
#include "xlib.h"  // last: Xlib defines macros

#include <X11/Xatom.h>

namespace vorn {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFallbackAnnounceName = "VORN Media";

// ---- the window icon, X11 only ----

void set_window_icon(uint64_t xid) {
  if (xid == 0) return;  // not an X11 window: nothing to do, nothing to say
  const auto& icon = shell::installed_context().icon_png;
  GError* err = nullptr;
  GInputStream* in = g_memory_input_stream_new_from_data(icon.data(), static_cast<gssize>(icon.size()), nullptr);
  GdkPixbuf* pix = gdk_pixbuf_new_from_stream(in, nullptr, &err);
  g_object_unref(in);
  if (!pix) {
    app_log().error("icon load: {}", err ? err->message : "no image");
    if (err) g_error_free(err);
    return;
  }
  if (!gdk_pixbuf_get_has_alpha(pix)) {
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0);
    g_object_unref(pix);
    pix = with_alpha;
  }
  const int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix);
  const int stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  std::vector<unsigned long> cells;
  cells.reserve(2 + static_cast<size_t>(w) * h);
  cells.push_back(static_cast<unsigned long>(w));
  cells.push_back(static_cast<unsigned long>(h));
  for (int y = 0; y < h; ++y) {
    const guchar* row = px + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const guchar* p = row + x * 4;
      cells.push_back((static_cast<unsigned long>(p[3]) << 24) | (static_cast<unsigned long>(p[0]) << 16) |
                      (static_cast<unsigned long>(p[1]) << 8) | p[2]);
    }
  }
  g_object_unref(pix);

  const Xlib& x = xlib();
  if (!x.ok) {
    app_log().error("xlib open: {}", x.load_error);
    return;
  }
  Display* d = x.open_display(nullptr);
  if (!d) {
    app_log().error("XOpenDisplay failed");
    return;
  }
  Atom net_wm_icon = x.intern_atom(d, "_NET_WM_ICON", False);
  Atom cardinal = x.intern_atom(d, "CARDINAL", False);
  x.change_property(d, static_cast<Window>(xid), net_wm_icon, cardinal, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(cells.data()), static_cast<int>(cells.size()));
  x.flush(d);
  x.close_display(d);
  app_log().info("_NET_WM_ICON set ({}x{})", w, h);
}

// ---- the default folders and settings ----

std::string host_announce_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf) != 0) return kFallbackAnnounceName;
  const void* nul = std::memchr(buf, '\0', sizeof buf);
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

// ---- loading the library ----

// Only a regular file is read: a FIFO or a device in its place would hold start-up for ever.
Result<std::string> read_whole(const std::string& path) { return read_regular_file(path); }

// "Exists" as the loader means it: its metadata can be read.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<State> load_from(const std::string& path, const std::string& reading, const std::string& parsing) {
  auto text = read_whole(path);
  if (!text) return std::move(text).error().context(reading);
  auto state = read_state(*text);
  if (!state) return std::move(state).error().context(parsing);
  return state;
}

Scene new_scene_one() {
  Scene s;
  s.id = new_uuid();
  s.name = "Scene 1";
  return s;
}

Result<State> load_library() {
  const std::string path = state_file_path();
  if (exists(path)) return load_from(path, fmt::format("reading {}", path), fmt::format("parsing {}", path));
  if (exists("vorn-ziru.json"))
    return load_from("vorn-ziru.json", "reading legacy vorn-ziru.json", "parsing legacy vorn-ziru.json");
  State fresh;
  fresh.scenes.push_back(new_scene_one());
  fresh.active_scene_id = fresh.scenes.front().id;
  return fresh;
}

// ---- a library without scenes gets Scene 1 and an active scene ----

void migrate(State& st) {
  if (st.scenes.empty()) {
    Scene s = new_scene_one();
    for (const auto& m : st.media) s.media_ids.push_back(m.id);
    st.active_scene_id = s.id;
    st.scenes.push_back(std::move(s));
  }
  if (!st.active_scene_id) st.active_scene_id = st.scenes.front().id;
}

// ---- waveform peaks between the state file and their cache files ----

void restore_peaks(State& st, const std::string& proxy_folder) {
  for (auto& item : st.media) {
    if (item.waveform_peaks) {
      (void)prep::write_peaks_cache(proxy_folder, item.id, *item.waveform_peaks);
      continue;
    }
    auto path = (fs::path(proxy_folder) / (item.id + ".peaks.bin")).string();
    if (!exists(path)) continue;
    auto bytes = read_whole(path);
    if (!bytes) continue;
    size_t n = bytes->size() / 4;
    std::vector<float> peaks(n);
    for (size_t i = 0; i < n; ++i) {
      const auto* b = reinterpret_cast<const unsigned char*>(bytes->data() + i * 4);
      uint32_t bits = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
      std::memcpy(&peaks[i], &bits, 4);
    }
    item.waveform_peaks = std::move(peaks);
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

std::string access_list_path() { return app_data_dir() + "/vorn-cart-acl.json"; }

std::vector<ProxyResumeEntry> proxies_to_resume(const std::vector<MediaItem>& media) {
  std::vector<ProxyResumeEntry> out;
  for (const auto& m : media) {
    if (!m.proxying || m.proxy_path || m.stale || !m.local_path) continue;
    if (!exists(*m.local_path)) continue;
    out.push_back({m.id, *m.local_path});
  }
  return out;
}

Status app_setup(shell::Shell& sh) {
  rt::start();
  if (auto st = sh.create_window(shell::WindowConfig{}); !st) return st;
  set_window_icon(sh.window_xid());
  Settings live = default_settings();
  auto loaded = load_library();
  if (!loaded) {
    app_log().error("load state: {}", loaded.error().alternate());
    fatal("load state");
  }
  State state = std::move(loaded).value();
  migrate(state);
  const bool has_stored_settings = state.settings.has_value();
  if (has_stored_settings) live = clone_settings(*state.settings);
  WARN_JOBS_AT_EXIT.store(live.warn_jobs_at_exit, std::memory_order_relaxed);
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
  app->clip_volumes = std::make_shared<ClipVolumes>();
  start_ndi_output(sh, *app, live);
  auto enc = discover_encoders(live, has_stored_settings);
  app->available_encoders = std::move(enc.available_encoders);
  app->kvq_codecs = std::move(enc.kvq_codecs);
  app->kvq_codec_fallback = std::move(enc.kvq_codec_fallback);
  start_kvq_outputs(sh, *app, live, kvq::Codec{enc.kvq_codec_number});
  app->library = std::make_shared<AsyncLocked<State>>(std::move(state));
  app->player = std::make_shared<AsyncLocked<LocalPlayer>>(std::move(player).value());
  app->window_xid = sh.window_xid();
  start_remote_services(sh, *app, live);
  resume_jobs(sh, resume, app->library, live);
  app->settings = std::make_shared<AsyncLocked<Settings>>(std::move(live));
  sh.manage(app);
  return {};
}

}  // namespace vorn
