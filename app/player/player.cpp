/*
 * Wraps libmpv for the local player and turns its return codes into errors with readable text.
 * create_local_player checks the library's version, sets up an instance and hands it to an
 * MpvHandle, which calls libmpv through a table of functions and gives the instance back in
 * mpv_release. Loading a file also waits for libmpv's events, because the command returns before
 * the file is open. Before a window is passed on, the X server is asked whether it exists.
 */
#include "player/player.h"

#include <dlfcn.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <future>
#include <optional>
#include <system_error>
#include <vector>

#include <xcb/xcb.h>

#include <fmt/format.h>

#include "core/log.h"
#include "core/runtime.h"

namespace vorn {

namespace {

// libmpv's client API major that this program speaks.
constexpr unsigned long kMpvApiMajor = 2;

// The version word keeps the major number in its upper 16 bits and the minor in the lower: 0x20003
// reads as 2.3.
unsigned long api_major(unsigned long v) { return v >> 16; }
unsigned long api_minor(unsigned long v) { return v & 0xffff; }

std::optional<MpvError> checked(int rc) {
  if (rc < 0) return MpvError::raw(rc);
  return std::nullopt;
}

// A NUL inside a string would cut it short when libmpv reads it as a C string, so such text is
// refused before the call.
bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Error prefixed(std::string_view prefix, const MpvError& e) { return Error(fmt::format("{}: {}", prefix, e.describe())); }

// How long a load may take to report before play goes on without its outcome (a slow
// mount): libmpv has taken the file by then and keeps opening it.
constexpr std::chrono::seconds kLoadOutcomeWait{5};

// libxcb, loaded at run time like libX11: asking about a window through it reports a
// missing window as a reply error, where Xlib would call the process-wide error handler
// that GTK owns.
struct Xcb {
  decltype(&xcb_connect) connect = nullptr;
  decltype(&xcb_connection_has_error) has_error = nullptr;
  decltype(&xcb_disconnect) disconnect = nullptr;
  decltype(&xcb_get_window_attributes) get_attributes = nullptr;
  decltype(&xcb_get_window_attributes_reply) attributes_reply = nullptr;
  bool ok = false;
};

// Loaded at the first call and never unloaded, since the pointers must stay valid. If the library
// or one of its symbols is missing, ok stays false and the pointers must not be called.
const Xcb& xcb() {
  static const Xcb lib = [] {
    Xcb x;
    void* h = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!h) return x;
    auto sym = [h](auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name)); };
    sym(x.connect, "xcb_connect");
    sym(x.has_error, "xcb_connection_has_error");
    sym(x.disconnect, "xcb_disconnect");
    sym(x.get_attributes, "xcb_get_window_attributes");
    sym(x.attributes_reply, "xcb_get_window_attributes_reply");
    x.ok = x.connect && x.has_error && x.disconnect && x.get_attributes && x.attributes_reply;
    return x;
  }();
  return lib;
}

// Asks the X server whether the window exists: 1 known, 0 unknown, -1 no server to ask.
int ask_x_server(const Xcb& x, std::int64_t xid) {
  // The display libmpv would open (DISPLAY).
  xcb_connection_t* c = x.connect(nullptr, nullptr);
  // xcb_connect returns an object even when it fails, and that object has to be disconnected too.
  if (x.has_error(c)) {
    x.disconnect(c);
    return -1;
  }
  xcb_generic_error_t* err = nullptr;
  // Blocks until the answer comes. An unknown window gives a null reply and fills err; both are
  // allocated for the caller, and freeing a null one does nothing.
  auto* reply = x.attributes_reply(c, x.get_attributes(c, static_cast<xcb_window_t>(xid)), &err);
  const int known = reply != nullptr ? 1 : 0;
  std::free(reply);
  std::free(err);
  x.disconnect(c);
  return known;
}

// How long a play waits for the X server's answer. The connection setup has no deadline of
// its own: a server that accepts but never answers would hold the command for ever.
constexpr auto kXServerDeadline = std::chrono::seconds(2);

// X window ids are 32-bit and 0 is no window, so other values are refused before the narrowing
// cast in ask_x_server: 4294967297 would otherwise be asked about as window 1. When the question
// cannot be settled, the result is true and libmpv decides.
bool x11_window_known(std::int64_t xid) {
  if (xid <= 0 || xid > std::int64_t{UINT32_MAX}) return false;
  const Xcb& x = xcb();
  if (!x.ok) return true;
  // Shared with the thread, which may outlive this call after a timeout and still needs a promise
  // to set. The reference to x lasts as long, since xcb() returns a static.
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> known = answer->get_future();
  try {
    // A server that never answers keeps this thread (and its connection) until it does.
    rt::spawn_thread("x-window-check", [answer, &x, xid] { answer->set_value(ask_x_server(x, xid)); }).detach();
  } catch (const std::system_error&) {
    return ask_x_server(x, xid) != 0;
  }
  if (known.wait_for(kXServerDeadline) != std::future_status::ready) {
    app_log().warn("the X server did not answer within {} s; the window is left to libmpv",
                   std::chrono::seconds(kXServerDeadline).count());
    return true;
  }
  // No server reachable: libmpv cannot draw there either, and says so itself.
  return known.get() != 0;
}

}  // namespace

const MpvApi& real_mpv_api() {
  // Filled by position, so the order here must follow the order in which MpvApi declares its
  // members.
  static const MpvApi api{
      mpv_client_api_version, mpv_create,       mpv_initialize, mpv_terminate_destroy,
      mpv_destroy,            mpv_set_property, mpv_command,    mpv_set_wakeup_callback,
      mpv_get_property,       mpv_wait_event,   x11_window_known,
  };
  return api;
}

// The inner error sits behind a pointer because Loadfile itself holds an MpvError. The wrapper
// tells play_media that libmpv had taken the file before the failure; a refused command comes back
// unwrapped.
MpvError MpvError::loadfile(MpvError inner) { return {std::make_shared<Loadfile>(Loadfile{std::move(inner)})}; }

std::string MpvError::describe() const {
  struct Describe {
    std::string operator()(const VersionMismatch& v) const {
      return fmt::format("VersionMismatch {{ built: {}.{}, loaded: {}.{} }}", api_major(v.built), api_minor(v.built),
                         api_major(v.loaded), api_minor(v.loaded));
    }
    std::string operator()(const NullValue&) const { return "Null"; }
    std::string operator()(const Code& c) const { return fmt::format("Raw({})", c.code); }
    std::string operator()(const std::shared_ptr<Loadfile>& l) const {
      return fmt::format("Loadfile {{ error: {} }}", l ? l->error.describe() : "Null");
    }
  };
  return std::visit(Describe{}, kind);
}

MpvHandle::MpvHandle(MpvHandle&& o) noexcept
    : raw_(std::exchange(o.raw_, nullptr)), api_(o.api_), has_callback_(std::exchange(o.has_callback_, false)) {}

MpvHandle& MpvHandle::operator=(MpvHandle&& o) noexcept {
  if (this != &o) {
    // The instance held so far is released first, or it would leak; the self-check above keeps a
    // handle from releasing what it is about to take.
    mpv_release(*this);
    raw_ = std::exchange(o.raw_, nullptr);
    api_ = o.api_;
    has_callback_ = std::exchange(o.has_callback_, false);
  }
  return *this;
}

MpvHandle::~MpvHandle() { mpv_release(*this); }

void MpvHandle::set_wakeup_callback(void (*cb)(void*), void* d) {
  if (!raw_) return;
  api_->set_wakeup_callback(raw_, cb, d);
  has_callback_ = cb != nullptr;
}

// The array borrows the words' characters for the length of the call and ends with the null
// pointer libmpv looks for. An empty handle or a word with a NUL yields a null-value error and
// sends nothing.
std::optional<MpvError> MpvHandle::command(std::span<const std::string> words) const {
  if (!raw_) return MpvError::null_value();
  std::vector<const char*> args;
  args.reserve(words.size() + 1);
  for (const auto& w : words) {
    if (holds_nul(w)) return MpvError::null_value();
    args.push_back(w.c_str());
  }
  args.push_back(nullptr);
  return checked(api_->command(raw_, args.data()));
}

std::optional<MpvError> MpvHandle::set_flag(const char* name, bool value) const {
  if (!raw_) return MpvError::null_value();
  // MPV_FORMAT_FLAG is read as an int, so the address of a bool would not do.
  int flag = value ? 1 : 0;
  return checked(api_->set_property(raw_, name, MPV_FORMAT_FLAG, &flag));
}

std::optional<MpvError> MpvHandle::set_int(const char* name, int64_t value) const {
  if (!raw_) return MpvError::null_value();
  return checked(api_->set_property(raw_, name, MPV_FORMAT_INT64, &value));
}

std::optional<MpvError> MpvHandle::set_text(const char* name, std::string_view value) const {
  if (!raw_ || holds_nul(value)) return MpvError::null_value();
  // A string_view need not end in a NUL, so a terminated copy is made; for MPV_FORMAT_STRING
  // libmpv expects the address of the char pointer, not the pointer.
  std::string text(value);
  char* data = text.data();
  return checked(api_->set_property(raw_, name, MPV_FORMAT_STRING, &data));
}

std::optional<MpvError> MpvHandle::get_double(const char* name, double& out) const {
  if (!raw_ || !api_->get_property) return MpvError::null_value();
  double value = 0;
  if (auto e = checked(api_->get_property(raw_, name, MPV_FORMAT_DOUBLE, &value))) return e;
  out = value;
  return std::nullopt;
}

std::optional<MpvError> MpvHandle::set_window(std::int64_t xid) const {
  if (!raw_) return MpvError::null_value();
  // A missing window is reported with libmpv's own invalid-parameter code, so callers handle both
  // refusals alike. Without a window_known function the check is skipped.
  if (api_->window_known && !api_->window_known(xid)) return MpvError::raw(MPV_ERROR_INVALID_PARAMETER);
  return set_int("wid", xid);
}

std::optional<MpvError> MpvHandle::load_file(const std::string& path) const {
  if (!raw_) return MpvError::null_value();
  // Nothing else reads this handle's events: what is queued belongs to earlier loads.
  if (api_->wait_event) {
    while (api_->wait_event(raw_, 0)->event_id != MPV_EVENT_NONE) {
    }
  }
  const std::string words[] = {"loadfile", path, "replace"};
  if (auto e = command(words)) return e;
  if (!api_->wait_event) return std::nullopt;

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + kLoadOutcomeWait;
  bool started = false;  // the replaced file's end comes before this file's start
  for (auto now = clock::now(); now < deadline; now = clock::now()) {
    // The wait is for the time left, worked out again each round, so unrelated events cannot
    // stretch the total: after 2 s of them the next wait lasts at most 3 s.
    const mpv_event* ev = api_->wait_event(raw_, std::chrono::duration<double>(deadline - now).count());
    switch (ev->event_id) {
      case MPV_EVENT_START_FILE:
        started = true;
        break;
      case MPV_EVENT_FILE_LOADED:
        if (started) return std::nullopt;
        break;
      case MPV_EVENT_END_FILE:
        // Once the new file has started, an end with the error reason is a failed load; an end for
        // another reason, such as a stop, is not reported as an error.
        if (started) {
          const auto* end = static_cast<const mpv_event_end_file*>(ev->data);
          if (end && end->reason == MPV_END_FILE_REASON_ERROR) return MpvError::loadfile(MpvError::raw(end->error));
          return std::nullopt;
        }
        break;
      case MPV_EVENT_SHUTDOWN:
        return MpvError::loadfile(MpvError::raw(MPV_ERROR_UNINITIALIZED));
      default:
        break;
    }
  }
  return std::nullopt;
}

void mpv_release(MpvHandle& h) {
  if (!h.raw_) return;
  // Taken off before the destroy, so libmpv cannot call back into data whose owner may be going
  // away.
  if (h.has_callback_) h.api_->set_wakeup_callback(h.raw_, nullptr, nullptr);
  h.has_callback_ = false;
  h.api_->destroy(std::exchange(h.raw_, nullptr));
}

Result<MpvHandle> create_local_player(const MpvApi& api) {
  unsigned long loaded = api.client_api_version();
  if (api_major(loaded) != kMpvApiMajor) {
    return mpv_init_error(MpvError::version_mismatch(kMpvBuiltApiVersion, loaded));
  }
  mpv_handle* raw = api.create();
  if (!raw) return mpv_init_error(MpvError::null_value());
  if (int rc = api.initialize(raw); rc != 0) {
    // No MpvHandle owns the instance yet, so it has to be destroyed by hand here.
    api.terminate_destroy(raw);
    return mpv_init_error(MpvError::raw(rc));
  }
  MpvHandle h(raw, api);
  // Without the on-screen controller the player still works; nothing to refuse over.
  (void)h.set_flag("osc", false);
  // On a failure below, `h` is released before the error leaves.
  if (auto e = h.set_int("osd-level", 0)) return mpv_osd_level_error(*e);
  if (auto e = h.set_flag("keepaspect", true)) return mpv_keepaspect_error(*e);
  if (auto e = h.set_text("hwdec", "auto-safe")) return mpv_hwdec_error(*e);
  if (auto e = h.set_text("vo", kPlayerVideoOutputs)) return mpv_vo_error(*e);
  if (auto e = h.set_text("gpu-api", kPlayerGpuApi)) return mpv_gpu_api_error(*e);
  return h;
}

std::string mpv_seconds_text(double secs) {
  // Fixed notation without a precision is the shortest text that reads back exactly.
  char buf[400];
  // to_chars ignores the locale and, in fixed form, writes no exponent: 0.0000001 stays so rather
  // than becoming 1e-07. The longest finite double takes under 330 characters, so the buffer holds
  // it.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", secs);
  return std::string(buf, end);
}

Status mpv_seek_absolute(const MpvHandle& h, double secs) {
  const std::string words[] = {"seek", mpv_seconds_text(secs), "absolute"};
  if (auto e = h.command(words)) return mpv_seek_error(*e);
  return {};
}

Error mpv_init_error(const MpvError& e) { return prefixed("libmpv init", e); }
Error mpv_osd_level_error(const MpvError& e) { return prefixed("mpv osd-level", e); }
Error mpv_keepaspect_error(const MpvError& e) { return prefixed("mpv keepaspect", e); }
Error mpv_hwdec_error(const MpvError& e) { return prefixed("mpv hwdec", e); }
Error mpv_vo_error(const MpvError& e) { return prefixed("mpv vo", e); }
Error mpv_gpu_api_error(const MpvError& e) { return prefixed("mpv gpu-api", e); }
Error mpv_wid_error(const MpvError& e) { return prefixed("mpv wid", e); }
Error mpv_loadfile_error(const MpvError& e) { return prefixed("mpv loadfile", e); }
Error mpv_pause_error(const MpvError& e) { return prefixed("mpv pause", e); }
Error mpv_resume_error(const MpvError& e) { return prefixed("mpv resume", e); }
Error mpv_seek_error(const MpvError& e) { return prefixed("mpv seek", e); }
Error mpv_stop_error(const MpvError& e) { return prefixed("mpv stop", e); }

// The order is created once and never deleted, so a ticket still held while the program exits
// refers to a living object. play_media and stop_media take their tickets early and wait for their
// turn later.
TurnOrder::Ticket take_player_ticket() {
  static auto* order = new TurnOrder;
  return order->take();
}

std::string_view playback_state_text(PlaybackState s) {
  switch (s) {
    case PlaybackState::playing: return "playing";
    case PlaybackState::paused: return "paused";
    case PlaybackState::stopped: break;
  }
  return "stopped";
}

}  // namespace vorn
