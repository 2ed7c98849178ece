#pragma once
// When each packet of a frame may start. Consecutive packets never start closer than the
// pacing interval. A frame may also be spread a little wider than that (its spacing): the
// difference is slack, so the packets behind a stalled send (softirq work, a preemption) go
// out at the interval until they are back on the frame's schedule, and the frame ends when
// it was due whatever a single system call cost.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "kvq/proto.h"

namespace vorn::kvq {

// The datagrams of a frame of `bytes` bytes sent as it is (no LZ4): its fragments and, with
// a parity group of at least 2, one parity packet per group.
inline constexpr size_t frame_packets(size_t bytes, uint8_t fec_n) {
  const size_t fragments = (bytes + kMaxFragmentPayload - 1) / kMaxFragmentPayload;
  return fragments + (fec_n >= 2 ? (fragments + fec_n - 1) / fec_n : 0);
}

class PacketSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  PacketSchedule(Clock::time_point first_start, std::chrono::nanoseconds spacing, std::chrono::nanoseconds interval)
      : first_(first_start), spacing_(std::max(spacing, interval)), interval_(interval) {}

  // The earliest start of packet `index` when the packet before it started at `previous`.
  Clock::time_point earliest(size_t index, Clock::time_point previous) const {
    return std::max(first_ + spacing_ * static_cast<int64_t>(index), previous + interval_);
  }

 private:
  Clock::time_point first_;
  std::chrono::nanoseconds spacing_;
  std::chrono::nanoseconds interval_;
};

// The slowest a raw frame is spread: half again the pacing interval, and over at most three
// quarters of its frame interval. A send to a few receivers can itself take about the interval,
// so only the part of a slot above that can be taken back after a stall; a frame that needs
// (nearly) its whole interval on the wire gets no slack and loses no rate.
inline constexpr double kMaxSlack = 0.5;
inline constexpr double kFrameShare = 0.75;

inline std::chrono::nanoseconds raw_frame_spacing(size_t packets, std::chrono::nanoseconds frame_interval,
                                                  std::chrono::nanoseconds interval) {
  if (packets == 0) return interval;
  using Ns = std::chrono::nanoseconds;
  const Ns widest(static_cast<int64_t>(static_cast<double>(interval.count()) * (1 + kMaxSlack)));
  const Ns fitting(static_cast<int64_t>(static_cast<double>(frame_interval.count()) * kFrameShare /
                                        static_cast<double>(packets)));
  return std::clamp(fitting, interval, widest);
}

}  // namespace vorn::kvq
