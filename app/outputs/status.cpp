/*
 * Answers the console's stream panel by querying the senders held in AppState and turning the
 * results into JSON. One command fills a single status record, the other flattens the video and
 * audio snapshots into one list. Sender state is read inside callbacks run by the sender's own
 * cell and nothing here changes it, so the calls need no particular order.
 */
#include "outputs/status.h"

namespace vorn::outputs {

void write_value(json::Writer& w, const OutputStatus& s) {
  w.begin_object();
  w.field("shm_available", s.shm_available);
  w.field("kvq_video_receivers", s.kvq_video_receivers);
  w.field("kvq_audio_receivers", s.kvq_audio_receivers);
  w.field("kvq_shm_receivers", s.kvq_shm_receivers);
  w.field("ndi_available", s.ndi_available);
  w.field("shm_latency_ms", s.shm_latency_ms);
  w.field("udp_latency_ms", s.udp_latency_ms);
  w.end_object();
}

void write_value(json::Writer& w, const ReceiverInfo& r) {
  w.begin_object();
  w.field("stream", r.stream);
  // The JSON key stays "transport" although the field is link; the reader of this record sees only
  // the key.
  w.field("transport", r.link);
  w.field("addr", r.addr);
  w.field("latency_ms", r.latency_ms);
  w.end_object();
}

std::optional<uint32_t> latency_ms_from_us(uint32_t us) {
  if (us == 0) return std::nullopt;
  // Rounds to the nearest millisecond but not below 1, so 400 us reads as 1, 1499 as 1 and 1500 as
  // 2. The sum is widened first because adding 500 near the top of uint32_t would wrap.
  return std::max<uint32_t>(1, static_cast<uint32_t>((uint64_t{us} + 500) / 1000));
}

uint32_t kvq_receiver_count(const KvqOutputHandle& h) {
  return h.sender->with([](const kvq::KvqSender& s) { return s.udp_receivers(); });
}

std::vector<kvq::ReceiverStatus> kvq_receiver_snapshot(const KvqOutputHandle& h) {
  return h.sender->with([](const kvq::KvqSender& s) { return s.receiver_status(); });
}

OutputStatus output_status(const AppState& st) {
  OutputStatus out;
  if (st.kvq_video) {
    const auto& cell = *st.kvq_video->sender;
    // Each value is fetched in its own with() call, so the fields may come from slightly different
    // moments and need not agree exactly.
    out.shm_available = cell.with([](const kvq::KvqSender& s) { return s.shm_present(); });
    out.kvq_shm_receivers = cell.with([](const kvq::KvqSender& s) { return s.shm_receivers(); });
    out.shm_latency_ms = latency_ms_from_us(cell.with([](const kvq::KvqSender& s) { return s.shm_max_latency_us(); }));
    out.udp_latency_ms = latency_ms_from_us(cell.with([](const kvq::KvqSender& s) { return s.udp_max_latency_us(); }));
    out.kvq_video_receivers = kvq_receiver_count(*st.kvq_video);
  }
  if (st.kvq_audio) out.kvq_audio_receivers = kvq_receiver_count(*st.kvq_audio);
  return out;
}

std::vector<ReceiverInfo> kvq_receiver_list(const AppState& st) {
  std::vector<ReceiverInfo> out;
  auto add = [&](const std::shared_ptr<KvqOutputHandle>& h, const char* stream) {
    if (!h) return;
    // The snapshot is this loop's own copy, which is why the address can be moved out of it.
    for (auto& r : kvq_receiver_snapshot(*h)) {
      out.push_back(ReceiverInfo{
          .stream = stream,
          .link = r.link == kvq::kLinkShm ? "SHM" : "UDP",
          .addr = std::move(r.addr),
          .latency_ms = r.has_latency ? std::optional<uint32_t>(r.latency_ms) : std::nullopt,
      });
    }
  };
  add(st.kvq_video, "video");
  add(st.kvq_audio, "audio");
  return out;
}

Reply get_output_status(AppState& st, const Args&) { return reply_value(output_status(st)); }

Reply get_receivers(AppState& st, const Args&) { return reply_value(kvq_receiver_list(st)); }

}  // namespace vorn::outputs
