#include "outputs/udp_shortfall.h"

#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "kvq/pacing.h"
#include "model/notify.h"
#include "outputs/kvq_log.h"

namespace vorn::outputs {
namespace {

using Ns = std::chrono::nanoseconds;

// The group size the console calls "Low", the least parity short of none.
constexpr uint8_t kLeastParityGroup = 8;

size_t nv12_bytes(uint32_t w, uint32_t h) { return size_t{w} * h * 3 / 2; }

Ns wire_time(size_t packets, Ns interval) { return interval * static_cast<int64_t>(packets); }

bool carries(uint32_t w, uint32_t h, uint8_t fec_n, const kvq::RawWireLoad& l) {
  return wire_time(kvq::frame_packets(nv12_bytes(w, h), fec_n), l.pacing_interval) <= l.frame_interval;
}

// Milliseconds as a reader compares them: whole ones, or tenths when whole ones would read
// the same for both.
std::pair<std::string, std::string> as_ms(Ns a, Ns b) {
  const double x = static_cast<double>(a.count()) / 1e6, y = static_cast<double>(b.count()) / 1e6;
  if (fmt::format("{:.0f}", x) == fmt::format("{:.0f}", y)) return {fmt::format("{:.1f}", x), fmt::format("{:.1f}", y)};
  return {fmt::format("{:.0f}", x), fmt::format("{:.0f}", y)};
}

std::string fec_words(uint8_t fec_n) { return fec_n >= 2 ? fmt::format("at FEC {}", fec_n) : "without FEC"; }

// "a, b or c"
std::string either(const std::vector<std::string>& ways) {
  std::string out;
  for (size_t i = 0; i < ways.size(); ++i) {
    if (i > 0) out += i + 1 == ways.size() ? " or " : ", ";
    out += ways[i];
  }
  return out;
}

// The clip a run of the same output told the operator about last; its loop restarts are not
// told again.
struct LastTold {
  std::mutex mu;
  uint32_t stream_id = 0;
  std::string clip_id;
};
LastTold& last_told() {
  static auto* t = new LastTold;  // output threads may report until the process exits
  return *t;
}

// True when this run is the first of its clip to report on this stream since another clip ran.
bool first_of_clip(uint32_t stream_id, const std::string& clip_id, bool report) {
  auto& t = last_told();
  std::lock_guard lock(t.mu);
  const bool same = t.stream_id == stream_id && t.clip_id == clip_id;
  if (!same && !report) t.clip_id.clear();  // another clip ran whole: the next report is news
  if (!report || same) return false;
  t.stream_id = stream_id;
  t.clip_id = clip_id;
  return true;
}

}  // namespace

std::string udp_shortfall_text(const UdpShortfall& s) {
  const auto& l = s.load;
  const size_t packets = l.packets ? l.packets : kvq::frame_packets(nv12_bytes(s.width, s.height), l.fec_n);
  const Ns on_wire = wire_time(packets, l.pacing_interval);
  const auto [need, have] = as_ms(on_wire, l.frame_interval);
  const std::string head = fmt::format("UDP receivers missed {} of {} frames of '{}': a raw {}x{} frame{} {} needs {} ms on the wire",
                                       s.missed, s.frames, s.clip, s.width, s.height, l.compress ? " with LZ4" : "",
                                       fec_words(l.fec_n), need);
  if (on_wire <= l.frame_interval)
    return head + fmt::format(", within the {} ms between frames, but the sender could not keep pace: the machine "
                              "is too busy to send them in time.",
                              have);
  std::vector<std::string> ways{"H.264", "a smaller output size"};
  if (l.fec_n >= 2 && l.fec_n < kLeastParityGroup && carries(s.width, s.height, kLeastParityGroup, l))
    ways.push_back("a lower FEC");
  else if (l.fec_n >= 2 && carries(s.width, s.height, 0, l))
    ways.push_back("FEC off");
  return head + fmt::format(" and a new one comes every {} ms. {} would carry every frame.", have, either(ways));
}

void report_udp_shortfall(const PlayoutContext& ctx, const ClipRun& run, uint64_t missed, uint64_t frames,
                          engine::FrameRate rate) {
  const bool tell = first_of_clip(ctx.sender.stream_id(), run.id, missed > 0);
  if (missed == 0) return;
  kvq_log().warn("[KVQ] UDP receivers missed {} of {} frames of '{}': the network could not carry them in time", missed,
                 frames, run.path);
  if (!tell) return;
  UdpShortfall s{.missed = missed,
                       .frames = frames,
                       .clip = std::filesystem::path(run.path).filename().string(),
                       .width = ctx.width,
                       .height = ctx.height,
                       .load = ctx.sender.raw_wire_load()};
  if (rate.num > 0 && rate.den > 0) s.load.frame_interval = Ns(int64_t{1'000'000'000} * rate.den / rate.num);
  emit_notify(ctx.app, kKvqNoticeSource, "warning", udp_shortfall_text(s));
}

}  // namespace vorn::outputs
