#pragma once
// The local player: one libmpv instance that plays a clip inside the console window for the
// operator. Created once at start-up, then reached only under AppState's `player` lock.
//
// Every libmpv call goes through an `MpvApi` table, so tests can make libmpv refuse a step
// (a wrong client API major, a failed initialise, a rejected property) and watch what is
// released.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <mpv/client.h>

#include "core/error.h"
#include "core/turn_order.h"

namespace vorn {

// The libmpv entry points the player uses.
struct MpvApi {
  unsigned long (*client_api_version)();
  mpv_handle* (*create)();
  int (*initialize)(mpv_handle*);
  void (*terminate_destroy)(mpv_handle*);
  void (*destroy)(mpv_handle*);
  int (*set_property)(mpv_handle*, const char* name, mpv_format format, void* data);
  int (*command)(mpv_handle*, const char** args);
  void (*set_wakeup_callback)(mpv_handle*, void (*cb)(void*), void* d);
  int (*get_property)(mpv_handle*, const char* name, mpv_format format, void* data);
  // Optional (null: the step is skipped). Reading events lets a load report whether libmpv
  // could open the file.
  mpv_event* (*wait_event)(mpv_handle*, double timeout) = nullptr;
  // Whether the X server knows the window, asked before libmpv is given it: libmpv 0.35
  // crashes drawing into a window that does not exist. Unverifiable (no X) counts as known.
  bool (*window_known)(std::int64_t xid) = nullptr;
};

// The system libmpv.
const MpvApi& real_mpv_api();

// The client API this program was built against, from libmpv's header.
inline constexpr unsigned long kMpvBuiltApiVersion = MPV_CLIENT_API_VERSION;

// What went wrong in libmpv, before an operation prefixes it.
struct MpvError {
  struct VersionMismatch {
    unsigned long built;
    unsigned long loaded;
  };
  struct NullValue {};  // a null handle, or a text holding NUL that cannot reach C
  struct Code {
    int code;
  };
  struct Loadfile;  // a failed file load carrying its inner error
  std::variant<VersionMismatch, NullValue, Code, std::shared_ptr<Loadfile>> kind;

  static MpvError version_mismatch(unsigned long built, unsigned long loaded) { return {VersionMismatch{built, loaded}}; }
  static MpvError null_value() { return {NullValue{}}; }
  static MpvError raw(int code) { return {Code{code}}; }
  static MpvError loadfile(MpvError inner);

  // "Raw(-5)", "Null", "VersionMismatch { built: 2.0, loaded: 3.0 }",
  // "Loadfile { error: Raw(-13) }".
  std::string describe() const;
};
struct MpvError::Loadfile {
  MpvError error;
};

// The owned client handle, with the wake-up callback registered on it, if any. Moving
// hands it over; destruction releases it (`mpv_release`).
class MpvHandle {
 public:
  MpvHandle() = default;
  MpvHandle(mpv_handle* raw, const MpvApi& api) : raw_(raw), api_(&api) {}
  MpvHandle(MpvHandle&& o) noexcept;
  MpvHandle& operator=(MpvHandle&& o) noexcept;
  MpvHandle(const MpvHandle&) = delete;
  MpvHandle& operator=(const MpvHandle&) = delete;
  ~MpvHandle();

  mpv_handle* raw() const { return raw_; }
  const MpvApi& api() const { return *api_; }
  explicit operator bool() const { return raw_ != nullptr; }

  // Registers the wake-up callback that is released with the handle.
  void set_wakeup_callback(void (*cb)(void*), void* d);
  // Runs one libmpv command given as separate words (never parsed as a command line).
  std::optional<MpvError> command(std::span<const std::string> words) const;
  std::optional<MpvError> set_flag(const char* name, bool value) const;
  std::optional<MpvError> set_int(const char* name, int64_t value) const;
  std::optional<MpvError> set_text(const char* name, std::string_view value) const;
  // Reads a property as a 64-bit float into `out`; `out` is untouched on an error.
  std::optional<MpvError> get_double(const char* name, double& out) const;
  // Sets "wid" to an X11 window; a window the X server does not know is refused with
  // MPV_ERROR_INVALID_PARAMETER before libmpv sees it.
  std::optional<MpvError> set_window(std::int64_t xid) const;
  // ["loadfile", path, "replace"], then waits (bounded) until libmpv has opened the file or
  // failed to: a failed open is a `Loadfile` error carrying libmpv's code. Blocks: run it
  // off the worker pool.
  std::optional<MpvError> load_file(const std::string& path) const;

 private:
  friend void mpv_release(MpvHandle& h);
  mpv_handle* raw_ = nullptr;
  const MpvApi* api_ = nullptr;
  bool has_callback_ = false;
};

// Releases the registered callback, if any, then destroys the handle. Idempotent.
void mpv_release(MpvHandle& h);

// Creates and configures the player: client API major 2, create, initialise, then "osc" off
// (unchecked), "osd-level" 0, "keepaspect" on, "hwdec" "auto-safe", and the video outputs
// ("vo" `kPlayerVideoOutputs`, "gpu-api" "opengl"). Needs LC_NUMERIC "C".
Result<MpvHandle> create_local_player(const MpvApi& api = real_mpv_api());

// The GPU where it works; else plain X11 drawing, which needs no GPU and still draws into
// the embedded window; else no picture. OpenGL only: when no OpenGL context works, libmpv
// 0.35 goes on to its Vulkan contexts, and the Vulkan display context, failing without a
// Vulkan driver, closes descriptor 0 in its clean-up (a field it never set).
inline constexpr const char* kPlayerVideoOutputs = "gpu,x11,null";
inline constexpr const char* kPlayerGpuApi = "opengl";

// The seconds as a decimal text in the shortest form that reads back the same, without an
// exponent: 90 -> "90", 1.25 -> "1.25", 1e-7 -> "0.0000001".
std::string mpv_seconds_text(double secs);
// Runs ["seek", secs, "absolute"]; fails with "mpv seek: {}".
Status mpv_seek_absolute(const MpvHandle& h, double secs);

// The operations' error texts: "<prefix>: <description>".
Error mpv_init_error(const MpvError& e);
Error mpv_osd_level_error(const MpvError& e);
Error mpv_keepaspect_error(const MpvError& e);
Error mpv_hwdec_error(const MpvError& e);
Error mpv_vo_error(const MpvError& e);
Error mpv_gpu_api_error(const MpvError& e);
Error mpv_wid_error(const MpvError& e);
Error mpv_loadfile_error(const MpvError& e);
Error mpv_pause_error(const MpvError& e);
Error mpv_resume_error(const MpvError& e);
Error mpv_seek_error(const MpvError& e);
Error mpv_stop_error(const MpvError& e);

enum class PlaybackState : std::uint8_t { stopped = 0, playing = 1, paused = 2 };

// "stopped", "playing", "paused".
std::string_view playback_state_text(PlaybackState s);

// The local player's own order. A command that loads, stops or moves the player takes its
// place here while it still holds its turn in the outputs' order, then gives that turn up:
// the player's slow steps (an X server that answers late, a file that opens slowly) keep
// their order without holding up the fires and stops behind them.
TurnOrder::Ticket take_player_ticket();

struct LocalPlayer {
  explicit LocalPlayer(MpvHandle h) : handle(std::move(h)) {}

  MpvHandle handle;
  std::optional<std::string> current_file;  // last file loaded; cleared on stop
  double start_position = 0.0;              // where the rewind goes back to
  PlaybackState state = PlaybackState::stopped;
};

}  // namespace vorn
