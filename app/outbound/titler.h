#pragma once
// The titler link: a receiver on the local network announces itself by multicast; while a
// clip longer than 30 s is on air its title, position and duration are posted to it every
// 2 s, and an empty title when the clip ends, stops or pauses. Failures are logged under
// vorn_ziru::titler and never reach the operator or the caller.
//
// Playing code calls `titler_start` after its play commands went out; pausing and stopping
// code calls `titler_stop` (or `titler_stop_clip` for one mixed clip). Both return at once.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/locked.h"
#include "core/runtime.h"

namespace vorn::outbound {

class HttpClient;

inline constexpr std::uint16_t kTitlerPort = 9877;
inline constexpr const char* kTitlerGroup = "239.255.77.42";
inline constexpr std::size_t kAnnouncementMax = 256;
inline constexpr double kTitledClipMinSecs = 30.0;
// A receiver that has not answered a post in this time is given up for that post.
inline constexpr std::chrono::milliseconds kTitlerPostTimeout{2000};

using TitlerUrlCell = Locked<std::optional<std::string>>;
using TitlerClipCell = Locked<std::optional<std::string>>;

// The cells shared by the console commands and remote control (AppState and ApiState hold
// the same three).
struct TitlerCells {
  std::shared_ptr<TitlerUrlCell> url;                     // "http://{ip}:{port}/metadata"
  std::shared_ptr<std::atomic<std::uint64_t>> generation;  // raised by every start and stop
  std::shared_ptr<TitlerClipCell> clip;                    // the clip whose title was last started
};

// Listens on UDP 9877 (group 239.255.77.42) and keeps the last receiver announced in the
// cell. Runs until its set-up fails or its task is cancelled.
rt::Task<void> titler_listener_task(std::shared_ptr<TitlerUrlCell> url_cell);

// The receiver URL an announcement names, or nothing when it must be ignored: the bytes
// (at most 256 taken) are a JSON object with "service" "stream-titler-receiver" and
// "port" an integer 1..65535, from a unicast source on the subnet (or the far end of the
// point-to-point link) of the interface it arrived on, `arrival_ifindex`, or one of this
// host's own addresses when it arrived on a loopback interface. The source becomes the
// host of every post.
std::optional<std::string> announced_receiver(std::string_view datagram, const in_addr& source,
                                              unsigned arrival_ifindex);

// The body of every post: {"duration_sec":..,"position_sec":..,"sender_id":..,"title":..}.
std::string title_update_json(std::string_view sender_id, std::string_view title, double position_secs,
                              double duration_secs);

// Each receiver (URL) has at most one post on its way and one waiting; a newer post
// replaces the waiting one. Completes when this post has been answered, failed or given up
// (after 2 s), or was replaced by a newer one.
rt::Task<void> post_to_titler(std::string url, std::string sender_id, std::string title, double position_secs,
                              double duration_secs);
rt::Task<void> titler_clear(std::string url, std::string sender_id);

// One started title.
struct TitleRun {
  std::string url;
  std::string sender_id;
  std::string title;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t owned_generation = 0;  // the task runs while the counter holds this value
  double start_secs = 0;
  double duration_secs = 0;
  double remaining_secs = 0;  // after this much time since `started` the title is cleared
};

struct TitlerTiming {
  std::chrono::steady_clock::duration period = std::chrono::seconds(2);
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Posts at once, then after each period (counted from the end of the last post): ends
// silently once the generation moved on, clears and ends once the remaining time is up,
// else posts the position (start + elapsed, at most the duration).
rt::Task<void> titler_update_task(TitleRun run, TitlerTiming timing = {});

// A clip went on air.
struct TitleStart {
  std::string clip_id;
  std::string title;
  std::optional<double> duration_secs;  // no title unless over 30 s
  double start_secs = 0;
  std::optional<double> end_secs;  // the out point; the duration when none
  bool record_clip = true;         // false: the titler clip stays as it was
};

// Returns at once; nothing happens while no receiver is known.
void titler_start(const TitlerCells& cells, std::string sender_id, TitleStart start,
                  const TitlerTiming& timing = {});
// Nothing of the titled clip is on air any more: empties the titler clip, ends the running
// title and, with a receiver known, posts the clear.
void titler_stop(const TitlerCells& cells, std::string sender_id);
// The same, only when `clip_id` is the titler clip; true when it was.
bool titler_stop_clip(const TitlerCells& cells, std::string sender_id, std::string_view clip_id);

// The titler's own client (2 s to connect and answer, 4 posts at once), apart from the
// webhooks'.
HttpClient& titler_http_client();

}  // namespace vorn::outbound
