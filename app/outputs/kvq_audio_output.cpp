// The kvq audio output's loop. It keeps its stream alive (the ring's heartbeat) and takes
// its commands; the mixer that plays clips on it replaces this loop.
#include "outputs/kvq_stream.h"

namespace vorn::outputs {

void run_audio_output(OutputTask task, KvqStream stream) {
  using namespace std::chrono_literals;
  for (;;) {
    const auto tick = stream.has_receivers() ? MonoClock::duration(std::chrono::nanoseconds(kChunkNs))
                                             : MonoClock::duration(500ms);
    RecvStatus status;
    auto cmd = task.commands.recv_until(MonoClock::now() + tick, &status);
    if (status == RecvStatus::Closed) return;
    if (!cmd) stream.sender().shm_heartbeat();
  }
}

}  // namespace vorn::outputs
