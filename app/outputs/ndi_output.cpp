// The NDI output: start-up of the runtime and the sender, and its steps in the output
// loop (idle black and silence, dispatch of a Play to a playout, the end of a run, the
// paused picture).
#include "outputs/ndi_output.h"

#include <algorithm>
#include <cstdio>

#include "core/log.h"
#include "outputs/kvq_output.h"
#include "outputs/output_loop.h"

namespace vorn::outputs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wakes idle and paused output; the runtime's video clock sets the real pace.
constexpr auto kTick = 33ms;
constexpr OutputEvents kNdiEvents{.clip_ended = kNdiClipEndedEvent, .audio_level = kNdiAudioLevelEvent};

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

class NdiOutput : public OutputLoop<NdiOutput, NdiCommand, NdiClipOutcome> {
 public:
  NdiOutput(NdiOutputInputs in, NdiSender sender)
      : OutputLoop(in.app, in.loop_overrides, kNdiEvents), in_(std::move(in)), sender_(std::move(sender)) {}

 private:
  friend OutputLoop;

  Receiver<NdiCommand>& commands() { return in_.commands; }

  // --- idle: black and silence on every tick ---

  void enter_idle() {}
  Clock::time_point idle_deadline() const { return next_tick_; }
  void idle_command(const NdiCommand&) {}  // SetEnd, Pause and Stop mean nothing to an idle output
  bool takes_before_start(const NdiCommand&) { return false; }

  // Ticks missed while a clip played fall due one after another: none is skipped.
  void idle_tick() {
    next_tick_ += kTick;
    sender_.send_video(black_);
    sender_.send_audio(silence_);
  }

  // --- playing ---

  NdiClipOutcome dispatch() {
    produced_ = false;
    ClipRun run = next_run();
    NdiPlayoutContext ctx{.sender = sender_, .commands = in_.commands, .app = in_.app, .volumes = in_.clip_volumes,
                          .width = in_.width, .height = in_.height, .black = black_, .produced = produced_,
                          .loops = [this] { return loops(); }, .in_secs = current_.in_secs};
    NdiClipOutcome outcome =
        current_.audio_only ? ndi_play_audio_clip(ctx, std::move(run)) : ndi_play_clip(ctx, std::move(run));
    if (produced_) backoff_.reset();
    return outcome;
  }

  void before_replace() {}
  void after_stop() {}

  // Ended and Error.
  Next handle_end(NdiClipOutcome outcome) {
    if (auto* err = outcome.get_if<NdiClipOutcome::Error>()) {
      ndi_log().error("[NDI] error for '{}': {}", current_.path, err->message);
      // A file that fails while it plays ends its clip, looping or not: another run of it
      // would only fail again. Any other error ends the run as its end would.
      if (err->unplayable) {
        tell_unplayable(in_.app, current_.path, *err->unplayable);
        return end_clip();
      }
    }
    if (!loops()) return end_clip();
    // A loop whose runs send nothing restarts later and later.
    if (!produced_) {
      if (auto waited = wait_before_restart(backoff_.next())) return std::move(*waited);
    }
    start_secs_ = current_.in_secs;
    return dispatch_next();
  }

  // The wait before restarting a loop that produced nothing: the output idles on black and
  // silence meanwhile and takes commands, as the restarted playout would. A Stop (or the
  // closed queue) stops the clip; a Play replaces it; nothing: the loop restarts.
  std::optional<Next> wait_before_restart(Clock::duration wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      RecvStatus status;
      std::optional<NdiCommand> cmd = in_.commands.recv_until(std::min(next_tick_, deadline), &status);
      if (status == RecvStatus::Closed) return handle_next(NdiClipOutcome::Stopped{});
      if (cmd) {
        if (auto* p = cmd->get_if<NdiCommand::Play>()) {
          std::optional<PlayRequest> kept = collapse_plays(std::move(p->request));
          if (!kept) return handle_next(NdiClipOutcome::Stopped{});
          return replace(std::move(*kept));
        }
        if (cmd->is<NdiCommand::Stop>()) return handle_next(NdiClipOutcome::Stopped{});
        continue;  // SetEnd and Pause: nothing is playing yet
      }
      if (Clock::now() >= deadline) return std::nullopt;
      if (Clock::now() >= next_tick_) idle_tick();
    }
  }

  // --- paused ---

  NdiVideoFrame held_frame(std::vector<uint8_t> picture) const {
    if (picture.size() != size_t{in_.width} * in_.height * 4) return ndi_black_frame(in_.width, in_.height);
    return NdiVideoFrame{.width = in_.width, .height = in_.height, .fps_num = 30, .fps_den = 1, .data = std::move(picture)};
  }

  std::optional<PlayRequest> hold(NdiClipOutcome::Paused paused) {
    return hold_picture(held_frame(std::move(paused.picture)));
  }

  // Repeats the held picture without sound until a Play (returned) or a Stop or the closed
  // queue (nothing: idle, which ends the task when the queue is closed). A paused clip is
  // never resumed; only a new Play brings a clip back.
  std::optional<PlayRequest> hold_picture(const NdiVideoFrame& held) {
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
  const NdiVideoFrame black_ = ndi_black_frame(in_.width, in_.height);
  const std::vector<float> silence_ = std::vector<float>(kNdiChunkFloats, 0.0f);
  Clock::time_point next_tick_ = Clock::now();  // the first tick is due at once
  bool produced_ = false;                       // by the current run: see NdiPlayoutContext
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
