#include "outputs/audio_only_playout.h"

#include <algorithm>

#include "outputs/audio_mix.h"

namespace vorn::outputs {
namespace {

enum class PauseMeans { Nothing, Stop };

// Looks at what waits in the queue without blocking. Plays collapse to the newest; a Stop
// or Reconfigure (and, when the sound has run out, a Pause) stops; any other command ends
// the look and stays at the front of the queue for the clip that plays next. None: no Stop
// was met; `pending` holds the newest Play.
std::optional<ClipOutcome> take_waiting(Receiver<KvqCommand>& commands, PauseMeans pause,
                                        std::optional<PlayRequest>& pending) {
  if (auto cmd = take_queued_plays(commands, pending)) {
    if (cmd->is<KvqCommand::Stop>() || cmd->is<KvqCommand::Reconfigure>() ||
        (pause == PauseMeans::Stop && cmd->is<KvqCommand::Pause>()))
      return ClipOutcome::Stopped{};
    commands.put_back(std::move(*cmd));
  }
  return std::nullopt;
}

ClipOutcome leave(const PlayoutContext& ctx, ClipOutcome o) {
  emit_level(ctx.app, kAudioLevelEvent, 0.0f);
  return o;
}

}  // namespace

ClipOutcome kvq_play_audio_only(const PlayoutContext& ctx, const ClipRun& run, engine::SharedAudio audio) {
  std::optional<PlayRequest> pending;
  if (auto stopped = take_waiting(ctx.commands, PauseMeans::Nothing, pending)) return std::move(*stopped);
  if (pending) return ClipOutcome::Play{std::move(*pending)};

  const std::vector<float> empty;
  const std::vector<float>& samples = audio ? *audio : empty;
  const size_t len = samples.size();
  uint64_t position = sample_index(run.start_secs, len);
  uint64_t end = run.end_secs ? sample_index(*run.end_secs, len) : len;
  const auto time_base = MonoClock::now();
  uint64_t tick = 0;
  std::vector<float> chunk(kChunkFloats);

  for (;;) {
    RecvStatus status = RecvStatus::Timeout;
    auto cmd = ctx.commands.recv_until(time_base + kChunkPeriod * static_cast<int64_t>(tick), &status);
    if (status == RecvStatus::Closed) return leave(ctx, ClipOutcome::Stopped{});
    if (cmd) {
      if (auto* p = cmd->get_if<KvqCommand::Play>()) return leave(ctx, ClipOutcome::Play{std::move(p->request)});
      if (auto* s = cmd->get_if<KvqCommand::SetEnd>()) {
        end = s->end_secs ? sample_index(*s->end_secs, len) : len;
      } else if (cmd->is<KvqCommand::Pause>()) {
        return leave(ctx, ClipOutcome::Paused{});
      } else if (cmd->is<KvqCommand::Stop>() || cmd->is<KvqCommand::Reconfigure>()) {
        return leave(ctx, ClipOutcome::Stopped{});
      }
      continue;  // Mix, StopMix: the video output carries no mix
    }

    ++tick;
    if (position >= end) {
      emit_level(ctx.app, kAudioLevelEvent, 0.0f);
      if (auto stopped = take_waiting(ctx.commands, PauseMeans::Stop, pending)) return std::move(*stopped);
      if (pending) return ClipOutcome::Play{std::move(*pending)};
      return ClipOutcome::Ended{};
    }
    const uint64_t stop = std::min<uint64_t>(position + kChunkFloats, end);
    std::fill(std::copy(samples.begin() + static_cast<std::ptrdiff_t>(position),
                        samples.begin() + static_cast<std::ptrdiff_t>(stop), chunk.begin()),
              chunk.end(), 0.0f);
    position = stop;
    const float vol = clip_volume(ctx.volumes, run.id);
    apply_volume(chunk, vol);
    const float level = chunk_level(chunk);
    ctx.sender.send_audio(ns_since(ctx.time_base), chunk);
    if (level > 0.0f) emit_level(ctx.app, kAudioLevelEvent, level);
  }
}

}  // namespace vorn::outputs
