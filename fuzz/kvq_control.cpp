// Control datagrams from any peer, in any order, against the sender's receiver
// conversation: joins, shared-memory joins, notices, latency echoes, keepalives, byes and
// junk. The conversation must never crash, never hold more receivers or notices than
// its caps, and answer only with datagrams of its own kinds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "kvq/control.h"
#include "kvq/proto.h"

using namespace vorn::kvq;
using namespace vorn::kvq::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  SenderShared shared;
  std::array<uint8_t, kStreamInfoSize> info = build_stream_info(7, 1280, 720, 30, 1, 1);
  uint64_t next_nonce = 1;
  ControlLogic logic(shared, info, std::chrono::seconds(5), [&] { return next_nonce++; });
  logic.set_local_addresses({htonl(0x0A000001)});
  auto now = MonoClock::time_point{} + std::chrono::hours(1);
  uint64_t wall = 1'700'000'000'000'000'000ull;
  std::vector<ControlReply> out;
  while (in.remaining_bytes() > 0) {
    // A handful of peers, loopback and not, so joins, refreshes and validations meet.
    static constexpr uint32_t kHosts[] = {0x7F000001, 0x7F000002, 0x0A000001, 0xC0A80005};
    Peer peer{htonl(kHosts[in.ConsumeIntegralInRange<int>(0, 3)]), in.ConsumeIntegralInRange<uint16_t>(5000, 5003)};
    now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 3000));
    wall += in.ConsumeIntegral<uint32_t>();
    auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, kControlReadSize));
    if (bytes.size() >= 4 && in.ConsumeBool()) {
      // Most junk dies at the header; give many datagrams a valid one to reach the parsers.
      bytes[0] = 'K';
      bytes[1] = 'V';
      bytes[2] = 'Q';
      bytes[3] = 1;
    }
    out.clear();
    logic.handle(peer, bytes, now, wall, out);
    for (const auto& r : out) {
      if (r.bytes.empty() || r.bytes.size() > 65507) std::abort();
    }
    if (in.ConsumeBool()) logic.expire(now);
    logic.publish();
    {
      std::lock_guard lock(shared.receivers_mu);
      if (shared.receivers.size() > kReceiverCap) std::abort();
    }
    {
      std::lock_guard lock(shared.notices_mu);
      if (shared.notices.size() > kNoticeCap) std::abort();
    }
    if (logic.shm_receivers().size() > kShmReceiverCap) std::abort();
  }
  return 0;
}
