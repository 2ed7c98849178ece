// The kvq audio output's loop: one chunk per tick on deadlines counted from a fixed time
// base, commands taken first, and a 500 ms heartbeat while nothing plays and nobody listens.
#include "outputs/audio_mix.h"
#include "outputs/kvq_stream.h"

namespace vorn::outputs {

namespace {

constexpr uint64_t kIdleTicksBeforeQuiet = 150;

uint64_t whole_ticks_since(MonoClock::time_point base) { return ns_since(base) / kChunkNs; }

}  // namespace

void run_audio_output(OutputTask task, KvqStream stream) {
  using namespace std::chrono_literals;
  const auto task_start = MonoClock::now();
  auto cache = std::make_shared<engine::AudioCache>();
  AudioMixer mixer(cache, task.volumes, task.loop_overrides);
  const auto time_base = MonoClock::now();
  const uint64_t offset = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time_base - task_start).count());
  uint64_t tick = 0;
  bool quiet = false;

  auto realign = [&] { tick = whole_ticks_since(time_base); };

  for (;;) {
    quiet = !mixer.has_audio() && mixer.idle_ticks() >= kIdleTicksBeforeQuiet && !stream.has_receivers();
    const auto deadline = quiet ? MonoClock::now() + 500ms : time_base + kChunkPeriod * static_cast<int64_t>(tick);
    RecvStatus status;
    auto cmd = task.commands.recv_until(deadline, &status);
    if (status == RecvStatus::Closed) return;
    if (cmd) {
      if (auto* p = cmd->get_if<KvqCommand::Play>()) {
        std::optional<PlayRequest> kept = std::move(p->request);
        // Newer Plays replace the kept one. The first other message ends the collapse and
        // is taken next: a Stop sent after the fire wins, so the clip never starts; a Mix,
        // StopMix, SetEnd or Pause acts on the kept clip once it plays.
        if (auto next = take_queued_plays(task.commands, kept)) {
          const bool stopped = next->is<KvqCommand::Stop>();
          task.commands.put_back(std::move(*next));
          if (stopped) continue;
        }
        if (quiet) realign();
        mixer.play(*kept);
      } else if (auto* m = cmd->get_if<KvqCommand::Mix>()) {
        mixer.mix(m->request);
      } else if (auto* sm = cmd->get_if<KvqCommand::StopMix>()) {
        mixer.stop_mix(sm->id);
      } else if (auto* se = cmd->get_if<KvqCommand::SetEnd>()) {
        mixer.set_end(se->end_secs);
      } else if (cmd->is<KvqCommand::Pause>() || cmd->is<KvqCommand::Stop>()) {
        mixer.clear();
        emit_level(task.app, kAudioLevelEvent, 0.0f);
      }
      continue;  // Reconfigure: nothing to do
    }

    mixer.poll_played_stream();
    if (quiet) {
      realign();
      stream.sender().shm_heartbeat();
      continue;
    }
    const uint64_t pts = tick * kChunkNs + offset;
    ++tick;
    auto result = mixer.tick();
    stream.sender().send_audio(pts, result.chunk);
    const float level = chunk_level(result.chunk);
    if (level > 0.0f) emit_level(task.app, kAudioLevelEvent, level);
    if (result.played_ended) {
      emit_level(task.app, kAudioLevelEvent, 0.0f);
      emit_clip_ended(task.app, kClipEndedEvent, *result.played_ended);
    }
    if (tick % 15 == 0) stream.sender().shm_heartbeat();
  }
}

}  // namespace vorn::outputs
