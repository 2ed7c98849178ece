// The kvq video output's steps in the output loop: idle on black and silence, dispatch a
// Play to a playout, the end of a run, a paused picture held.
#include <algorithm>
#include <future>
#include <thread>
#include <utility>

#include "engine/black_keyframe.h"
#include "outputs/kvq_log.h"
#include "outputs/kvq_stream.h"
#include "outputs/output_loop.h"

namespace vorn::outputs {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdleTickWatched = kChunkPeriod;  // somebody receives the stream
constexpr auto kIdleTickUnwatched = 500ms;
constexpr auto kHoldTick = 33ms;
constexpr auto kReplaceWait = 25ms;
constexpr OutputEvents kKvqEvents{.clip_ended = kClipEndedEvent, .audio_level = kAudioLevelEvent};

const std::vector<float>& silence_chunk() {
  static const std::vector<float> zeros(kChunkFloats, 0.0f);
  return zeros;
}

class VideoOutput : public OutputLoop<VideoOutput, KvqCommand, ClipOutcome> {
 public:
  VideoOutput(OutputTask task, KvqStream stream)
      : OutputLoop(task.app, task.loop_overrides, kKvqEvents), t_(std::move(task)), stream_(std::move(stream)) {}

  void run() {
    if (stream_.codec() != kvq::Codec::Raw) stream_.choose_encoder_at_start();
    OutputLoop::run();
  }

 private:
  friend OutputLoop;

  Receiver<KvqCommand>& commands() { return t_.commands; }

  // --- idle ---

  void enter_idle() {
    // A Reconfigure dropped on the way here (behind a Play, say) left its record in the
    // slot: the stream must not go on with a codec other than the one the settings name.
    stream_.apply_pending_reconfig();
    (void)black_unit();  // made while the output is idle, ready for the next stop
    idle_frame_sent_ = false;
  }

  MonoClock::time_point idle_deadline() const {
    const auto tick = stream_.has_receivers() ? MonoClock::duration(kIdleTickWatched) : kIdleTickUnwatched;
    return MonoClock::now() + tick;
  }

  // Mix, StopMix, SetEnd, Pause and Stop mean nothing to an idle output.
  void idle_command(const KvqCommand& cmd) {
    if (cmd.is<KvqCommand::Reconfigure>()) stream_.apply_pending_reconfig();
  }

  // A Reconfigure behind the Plays is applied before the play starts: nothing is on air yet.
  bool takes_before_start(const KvqCommand& cmd) {
    if (!cmd.is<KvqCommand::Reconfigure>()) return false;
    stream_.apply_pending_reconfig();
    return true;
  }

  // Black once per idle period, then ring heartbeats and silence while anyone listens.
  void idle_tick() {
    const auto& sender = stream_.sender();
    if (!idle_frame_sent_) {
      send_black();
      idle_frame_sent_ = true;
      return;
    }
    sender.shm_heartbeat();
    if (!stream_.has_receivers()) return;
    // An encoded stream's network receivers decode from keyframes: one that joins the idle
    // stream starts on the next black one.
    if (stream_.codec() != kvq::Codec::Raw) {
      if (const auto* unit = black_unit()) sender.send_with_kind(ns_since(start_), *unit, 1);
    }
    sender.send_audio(ns_since(start_), silence_chunk());
  }

  // --- black ---

  // Black on every path at once: the ring and, raw, the network take the picture itself;
  // an encoded stream's network receivers take it as an encoded keyframe.
  void send_black() {
    const auto& sender = stream_.sender();
    const uint64_t pts = ns_since(start_);
    if (stream_.codec() == kvq::Codec::Raw) {
      sender.send_video(pts, idle_frame_);
      return;
    }
    sender.send_video_shm(pts, idle_frame_);
    if (const auto* unit = black_unit()) sender.send_with_kind(pts, *unit, 1);
  }

  // The encoded black keyframe of the current encoding once it is made; its making starts
  // when the encoding is first seen, away from this thread (an encoder takes a moment to
  // open), and is waited for only by an idle output.
  const std::vector<uint8_t>* black_unit(bool wait = false) {
    if (stream_.codec() == kvq::Codec::Raw || !stream_.encoder()) return nullptr;
    const EncodedStream es = stream_.encoded_stream();
    engine::VideoEncoderConfig cfg{std::string(es.encoder.name), t_.width, t_.height, engine::FrameRate{30, 1},
                                   es.bitrate_kbps, es.gop_size, es.encoder.vaapi};
    const bool hevc = es.codec == kvq::Codec::H265;
    if (!black_started_ || black_cfg_ != cfg || black_hevc_ != hevc) {
      black_started_ = true;
      black_cfg_ = cfg;
      black_hevc_ = hevc;
      black_unit_.reset();
      black_making_ = std::async(std::launch::async, [cfg, hevc]() -> std::vector<uint8_t> {
        try {
          auto made = engine::encode_black_keyframe(cfg, hevc);
          if (made) return std::move(*made);
          kvq_log().warn("[KVQ] no encoded black picture: {:#}", made.error());
        } catch (const std::exception& e) {
          kvq_log().warn("[KVQ] no encoded black picture: {}", e.what());
        }
        return {};
      });
    }
    if (!black_unit_) {
      if (!black_making_.valid()) return nullptr;
      if (!wait && black_making_.wait_for(0s) != std::future_status::ready) return nullptr;
      black_unit_ = black_making_.get();
    }
    return black_unit_->empty() ? nullptr : &*black_unit_;
  }

  // --- playing ---

  ClipOutcome dispatch() {
    std::vector<engine::Nv12Frame> prepared = std::exchange(prepared_, {});
    ClipRun run = next_run();
    run.in_secs = current_.in_secs;
    run.loop_again = [overrides = t_.loop_overrides, id = current_.id, on = current_.loop_enabled] {
      return outputs::loops(overrides, id, on);
    };
    file_at_start_ = identify_file(current_.path);
    PlayoutContext ctx{.sender = stream_.sender(),
                       .commands = t_.commands,
                       .app = t_.app,
                       .volumes = t_.volumes,
                       .preview = t_.preview,
                       .width = t_.width,
                       .height = t_.height,
                       .time_base = start_,
                       .idle_frame = idle_frame_};
    if (current_.audio_only) return t_.playouts.audio_only(ctx, run);
    if (stream_.encoder()) return t_.playouts.encoded(ctx, run, stream_.encoded_stream());
    return t_.playouts.raw(ctx, run, std::move(prepared));
  }

  // Ended, Restart and Error.
  Next handle_end(ClipOutcome outcome) {
    if (!outcome.is<ClipOutcome::Error>()) backoff_.reset();
    const auto& sender = stream_.sender();
    if (auto why = failure_of_file(outcome)) {
      // The clip ends, looping or not: another run of the file would only fail again.
      if (const auto* err = std::get_if<ClipOutcome::Error>(&outcome.value))
        kvq_log().error("[KVQ] error for '{}': {}", current_.path, err->message);
      kvq_log().error("[KVQ] error for '{}': the file could not be read: {}", current_.path, *why);
      send_black();
      sender.close_stream();
      tell_unplayable(t_.app, current_.path, *why);
      return end_clip();
    }
    if (auto* ended = std::get_if<ClipOutcome::Ended>(&outcome.value)) {
      if (!loops()) {
        send_black();
        sender.close_stream();
        kvq_log().info("[KVQ] clip ended: path='{}'", current_.path);
        return end_clip();
      }
      // A looping clip goes round inside its decode; this run ended as the loop was turned
      // on. The stream goes on, the last picture standing while the file opens again.
      start_secs_ = current_.in_secs;
      if (!ended->last_frame.empty()) prepared_.push_back(std::move(ended->last_frame));
      return dispatch_next();
    }
    if (auto* r = std::get_if<ClipOutcome::Restart>(&outcome.value)) {
      replace_wait();
      current_.id = std::move(r->id);
      current_.end_secs = r->end_secs;
      current_.in_secs = r->in_secs;
      current_.loop_enabled = r->loop_enabled;
      start_secs_ = 0.0;
      return dispatch_next();
    }
    const auto& err = std::get<ClipOutcome::Error>(outcome.value);
    kvq_log().error("[KVQ] error for '{}': {}", current_.path, err.message);
    send_black();
    sender.close_stream();
    if (!loops()) return end_clip();
    // Whatever arrives meanwhile is what the restarted playout would have found first in
    // its queue.
    const auto wait = backoff_.next();
    RecvStatus status;
    std::optional<KvqCommand> cmd = t_.commands.recv_until(MonoClock::now() + wait, &status);
    if (status == RecvStatus::Closed) return handle_next(ClipOutcome::Stopped{});
    if (cmd) {
      if (auto early = check_queue_before_start(t_.commands, current_.path, std::move(*cmd)))
        return handle_next(std::move(*early));
    }
    start_secs_ = current_.in_secs;
    return dispatch_next();
  }

  // Whether a run ended by its end of stream or an error because its file failed it (cut
  // short, changed, gone before it could be opened).
  std::optional<std::string> failure_of_file(const ClipOutcome& outcome) const {
    if (outcome.is<ClipOutcome::Ended>()) return file_failure(current_.path, file_at_start_, false);
    if (outcome.is<ClipOutcome::Error>()) return file_failure(current_.path, file_at_start_, true);
    return std::nullopt;
  }

  // Between two clips: the stream ends and receivers get a moment.
  void replace_wait() {
    stream_.sender().close_stream();
    std::this_thread::sleep_for(kReplaceWait);
  }

  void before_replace() { replace_wait(); }

  void after_stop() {
    t_.preview->clear();
    send_black();
    finish_stopped();
  }

  // After a stop: a pending reconfiguration replaces the sender (which says bye), otherwise
  // the stream is closed.
  void finish_stopped() {
    if (!stream_.apply_pending_reconfig()) stream_.sender().close_stream();
  }

  // --- holding a paused picture ---

  // An audio-only clip, or one with no picture to hold, ends its stream.
  std::optional<PlayRequest> hold(ClipOutcome::Paused paused) {
    if (current_.audio_only || paused.frame.empty()) {
      stream_.sender().close_stream();
      return std::nullopt;
    }
    return hold_picture(std::move(paused.frame));
  }

  // Repeats `frame` until a Play (returned) or a Stop, Reconfigure or closed queue
  // (nothing: back to idle).
  std::optional<PlayRequest> hold_picture(engine::Nv12Frame frame) {
    stream_.sender().send_video(ns_since(start_), frame);
    for (;;) {
      RecvStatus status;
      std::optional<KvqCommand> cmd = t_.commands.recv_until(MonoClock::now() + kHoldTick, &status);
      if (status == RecvStatus::Timeout) {
        // The ring still holds the picture; UDP receivers get it again, uncompressed.
        stream_.sender().shm_heartbeat();
        stream_.sender().send_encoded(ns_since(start_), frame);
        continue;
      }
      if (cmd) {
        if (auto* p = cmd->get_if<KvqCommand::Play>()) return std::move(p->request);
        if (!cmd->is<KvqCommand::Stop>() && !cmd->is<KvqCommand::Reconfigure>()) continue;
      }
      // Stop, Reconfigure or the queue closed. The held picture leaves the preview too.
      t_.preview->clear();
      finish_stopped();
      return std::nullopt;
    }
  }

  OutputTask t_;
  KvqStream stream_;
  const MonoClock::time_point start_ = MonoClock::now();
  const engine::Nv12Frame idle_frame_ = black_nv12_frame(t_.width, t_.height);
  bool idle_frame_sent_ = false;               // in this idle period
  std::vector<engine::Nv12Frame> prepared_;    // shown first by the next raw run (a loop)
  std::optional<FileIdentity> file_at_start_;  // the clip's file as its run found it
  engine::VideoEncoderConfig black_cfg_;
  bool black_hevc_ = false;
  bool black_started_ = false;
  std::future<std::vector<uint8_t>> black_making_;
  std::optional<std::vector<uint8_t>> black_unit_;  // empty when none could be made
};

}  // namespace

void run_video_output(OutputTask task, KvqStream stream) {
  VideoOutput out(std::move(task), std::move(stream));
  out.run();
}

}  // namespace vorn::outputs
