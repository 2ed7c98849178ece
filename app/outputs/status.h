#pragma once
// What the console's stream panel reads of the kvq outputs: the status record and the
// receiver list. Both only copy published values under short locks and never fail.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/app_state.h"
#include "model/command.h"
#include "core/json_write.h"
#include "kvq/lib.h"
#include "outputs/handles.h"

namespace vorn::outputs {

struct OutputStatus {
  bool shm_available = false;  // the video sender has its ring
  uint32_t kvq_video_receivers = 0;
  uint32_t kvq_audio_receivers = 0;
  uint32_t kvq_shm_receivers = 0;  // of the video sender
  bool ndi_available = true;
  std::optional<uint32_t> shm_latency_ms;  // of the video sender; none while unmeasured
  std::optional<uint32_t> udp_latency_ms;
};
void write_value(json::Writer& w, const OutputStatus& s);

struct ReceiverInfo {
  std::string stream;     // "video" or "audio"
  std::string link;  // "UDP" or "SHM": how the receiver is reached
  std::optional<std::string> addr;
  std::optional<uint32_t> latency_ms;
};
void write_value(json::Writer& w, const ReceiverInfo& r);

// max(1, (us + 500) / 1000), none for 0.
std::optional<uint32_t> latency_ms_from_us(uint32_t us);

// The current sender's validated UDP receivers, and a copy of its published list.
uint32_t kvq_receiver_count(const KvqOutputHandle& h);
std::vector<kvq::ReceiverStatus> kvq_receiver_snapshot(const KvqOutputHandle& h);

// Missing handles (before the outputs start) read as outputs without receivers.
OutputStatus output_status(const AppState& st);
std::vector<ReceiverInfo> kvq_receiver_list(const AppState& st);

// Console commands; they take no arguments.
Reply get_output_status(AppState& st, const Args& args);
Reply get_receivers(AppState& st, const Args& args);

}  // namespace vorn::outputs
