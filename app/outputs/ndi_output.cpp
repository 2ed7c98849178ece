// The NDI output's loop: start-up of the runtime and the sender, idle black and silence,
// dispatch of a Play to a playout, the handling of its outcome (loop, end, replace, hold)
// and the paused state.
#include "outputs/ndi_output.h"

#include <algorithm>
#include <cstdio>

#include "core/log.h"
#include "outputs/kvq_output.h"

namespace vorn::outputs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wakes idle and paused output; the runtime's video clock sets the real pace.
constexpr auto kTick = 33ms;

spdlog::logger& ndi_log() {
  static auto l = log::get("vorn_ziru::ndi");
  return *l;
}

// The start-up messages go to standard output, one line each, not to the log.
void print_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class NdiOutput {
 public:
  NdiOutput(NdiOutputInputs in, NdiSender sender)
      : in_(std::move(in)), sender_(std::move(sender)), black_(ndi_black_frame(in_.width, in_.height)) {}

  void run() {
    for (;;) {
      std::optional<PlayRequest> request = idle();
      if (!request) return;  // the queue is closed
      play(std::move(*request));
    }
  }

 private:
  // --- idle ---

  // Black and silence on every tick. Returns the Play to run, or nothing once the queue
  // has closed.
  std::optional<PlayRequest> idle() {
    for (;;) {
      RecvStatus status;
      std::optional<NdiCommand> cmd = in_.commands.recv_until(next_tick_, &status);
      if (status == RecvStatus::Closed) return std::nullopt;
      if (!cmd) {
        idle_tick();
        continue;
      }
      if (auto* p = cmd->get_if<NdiCommand::Play>()) {
        if (auto kept = collapse(std::move(p->request))) return kept;
      }
      // SetEnd, Pause and Stop mean nothing to an idle output.
    }
  }

  // Ticks missed while a clip played fall due one after another: none is skipped.
  void idle_tick() {
    next_tick_ += kTick;
    sender_.send_video(black_);
    sender_.send_audio(silence_);
  }

  // `req` with the Plays queued behind it (the newest wins); a Stop among them cancels.
  std::optional<PlayRequest> collapse(PlayRequest req) {
    std::optional<PlayRequest> pending = std::move(req);
    if (stop_among_queued(in_.commands, pending)) return std::nullopt;
    return pending;
  }

  // --- playing ---

  void play(PlayRequest request) {
    current_ = std::move(request);
    double start = current_.start_secs;
    // A loop whose runs send nothing restarts later and later.
    RestartBackoff backoff;
    for (;;) {
      bool produced = false;
      NdiClipOutcome outcome = dispatch(start, produced);
      if (produced) backoff.reset();

      if (auto* err = outcome.get_if<NdiClipOutcome::Error>()) {
        ndi_log().error("[NDI] error for '{}': {}", current_.path, err->message);
        // A file that fails while it plays ends its clip, looping or not: another run of it
        // would only fail again.
        if (err->unplayable) {
          tell_unplayable(in_.app, current_.path, *err->unplayable);
          emit_clip_ended(in_.app, kNdiClipEndedEvent, current_.id);
          return;
        }
        outcome = NdiClipOutcome::Ended{};
      }
      if (outcome.is<NdiClipOutcome::Ended>()) {
        if (!loops()) {
          emit_clip_ended(in_.app, kNdiClipEndedEvent, current_.id);
          return;
        }
        if (!produced) {
          Waited w = wait_before_restart(backoff.next());
          if (w.kind == Waited::Stopped) {
            emit_level(in_.app, kNdiAudioLevelEvent, 0.0f);
            return;
          }
          if (w.kind == Waited::Replaced) {
            current_ = std::move(*w.request);
            start = current_.start_secs;
            backoff.reset();
            continue;
          }
        }
        start = current_.in_secs;
        continue;
      }
      if (outcome.is<NdiClipOutcome::Stopped>()) {
        emit_level(in_.app, kNdiAudioLevelEvent, 0.0f);
        return;
      }
      if (auto* p = outcome.get_if<NdiClipOutcome::Play>()) {
        current_ = std::move(p->request);
        start = current_.start_secs;
        backoff.reset();
        continue;
      }
      auto& paused = std::get<NdiClipOutcome::Paused>(outcome.value);
      emit_level(in_.app, kNdiAudioLevelEvent, 0.0f);
      std::optional<PlayRequest> next = hold(held_frame(std::move(paused.picture)));
      if (!next) return;
      current_ = std::move(*next);
      start = current_.start_secs;
      backoff.reset();
    }
  }

  NdiClipOutcome dispatch(double start, bool& produced) {
    ClipRun run{.path = current_.path,
                .id = current_.id,
                .end_secs = current_.end_secs,
                .start_secs = start,
                .frame_rate = request_frame_rate(current_)};
    NdiPlayoutContext ctx{.sender = sender_,
                          .commands = in_.commands,
                          .app = in_.app,
                          .volumes = in_.clip_volumes,
                          .width = in_.width,
                          .height = in_.height,
                          .black = black_,
                          .produced = produced,
                          .loops = [this] { return loops(); },
                          .in_secs = current_.in_secs};
    if (current_.audio_only) return ndi_play_audio_clip(ctx, std::move(run));
    return ndi_play_clip(ctx, std::move(run));
  }

  bool loops() const { return outputs::loops(in_.loop_overrides, current_.id, current_.loop_enabled); }

  struct Waited {
    enum Kind { Restart, Replaced, Stopped } kind;
    std::optional<PlayRequest> request;  // Replaced: play this instead
  };

  // The wait before restarting a loop that produced nothing: the output idles on black and
  // silence meanwhile and takes commands, as the restarted playout would. A Stop (or the
  // closed queue) stops the clip; a Play replaces it.
  Waited wait_before_restart(Clock::duration wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      RecvStatus status;
      std::optional<NdiCommand> cmd = in_.commands.recv_until(std::min(next_tick_, deadline), &status);
      if (status == RecvStatus::Closed) return {Waited::Stopped, std::nullopt};
      if (cmd) {
        if (auto* p = cmd->get_if<NdiCommand::Play>()) {
          std::optional<PlayRequest> kept = collapse(std::move(p->request));
          if (!kept) return {Waited::Stopped, std::nullopt};
          return {Waited::Replaced, std::move(kept)};
        }
        if (cmd->is<NdiCommand::Stop>()) return {Waited::Stopped, std::nullopt};
        continue;  // SetEnd and Pause: nothing is playing yet
      }
      if (Clock::now() >= deadline) return {Waited::Restart, std::nullopt};
      if (Clock::now() >= next_tick_) idle_tick();
    }
  }

  // --- paused ---

  NdiVideoFrame held_frame(std::vector<uint8_t> picture) const {
    if (picture.size() != size_t{in_.width} * in_.height * 4) return ndi_black_frame(in_.width, in_.height);
    return NdiVideoFrame{.width = in_.width, .height = in_.height, .fps_num = 30, .fps_den = 1, .data = std::move(picture)};
  }

  // Repeats the held picture without sound until a Play (returned) or a Stop or the closed
  // queue (nothing: idle, which ends the task when the queue is closed). A paused clip is
  // never resumed; only a new Play brings a clip back.
  std::optional<PlayRequest> hold(const NdiVideoFrame& held) {
    for (;;) {
      RecvStatus status;
      std::optional<NdiCommand> cmd = in_.commands.recv_until(next_tick_, &status);
      if (status == RecvStatus::Closed) return std::nullopt;
      if (!cmd) {
        next_tick_ += kTick;
        sender_.send_video(held);
        continue;
      }
      if (auto* p = cmd->get_if<NdiCommand::Play>()) return std::move(p->request);
      if (cmd->is<NdiCommand::Stop>()) return std::nullopt;
      // SetEnd and Pause change nothing while paused.
    }
  }

  NdiOutputInputs in_;
  NdiSender sender_;
  const NdiVideoFrame black_;
  const std::vector<float> silence_ = std::vector<float>(kNdiChunkFloats, 0.0f);
  Clock::time_point next_tick_ = Clock::now();  // the first tick is due at once
  PlayRequest current_;
};

}  // namespace

void ndi_output_task(NdiOutputInputs inputs) {
  // The task's own hold on the runtime; the sender takes one more for its lifetime.
  auto runtime = NdiRuntime::acquire();
  if (!runtime) {
    print_line(fmt::format("[NDI] SDK not available: {}", runtime.error().plain()));
    return;
  }
  auto sender = NdiSender::create(inputs.announce_name);
  if (!sender) {
    print_line(fmt::format("[NDI] Failed to create sender '{}': {}", inputs.announce_name, sender.error().plain()));
    return;
  }
  print_line(fmt::format("[NDI] Source '{}' active at {}x{}", inputs.announce_name, inputs.width, inputs.height));
  NdiOutput out(std::move(inputs), std::move(*sender));
  out.run();
}

void start_ndi_output_thread(NdiOutputInputs inputs) {
  // The thread owns the queue's receiving side: when it ends, by a failed start or a panic
  // too, every later send to the handle returns at once.
  auto body = [in = std::make_shared<NdiOutputInputs>(std::move(inputs))]() mutable {
    ndi_output_task(std::move(*in));
  };
  rt::spawn_thread("ndi-out", std::move(body)).detach();
}

rt::Task<void> ndi_drain_task(Receiver<NdiCommand> commands) {
  for (;;) {
    auto next = commands.async_recv();
    std::optional<NdiCommand> cmd = co_await std::move(next);
    if (!cmd) co_return;
  }
}

bool stop_among_queued(Receiver<NdiCommand>& commands, std::optional<PlayRequest>& pending) {
  auto next = take_queued_plays(commands, pending);
  if (!next) return false;
  if (next->is<NdiCommand::Stop>()) {
    pending.reset();
    return true;
  }
  // A SetEnd or Pause sent right after the fire is for the clip about to start.
  commands.put_back(std::move(*next));
  return false;
}

}  // namespace vorn::outputs
