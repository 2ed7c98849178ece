#pragma once
// The state machine of an output that plays one clip at a time on its own thread (the kvq
// video output, the NDI output): idle until a Play, run the clip one playout after another,
// act on how each run ended (replace, stop, hold a pause, loop or end), and idle again once
// the clip is over. What goes on air at each step is the output's own.
//
// An output derives from OutputLoop<Output, Command, Outcome> and makes it a friend. Command
// has Play and Stop records, Outcome has Play, Stopped and Paused ones. Its steps:
//   Receiver<Command>& commands();           the output's queue
//   time_point idle_deadline();              when the next idle tick falls due
//   void enter_idle();                       each time the output goes idle
//   void idle_tick();                        an idle deadline passed with no command
//   void idle_command(const Command&);       a command other than a Play, while idle
//   bool takes_before_start(const Command&); one met behind a Play about to start: true
//                                            when the output acts on it now, false leaves it
//                                            at the front of the queue for the playout
//   Outcome dispatch();                      one run of current_ from start_secs_
//   void before_replace();                   a Play is about to take the clip's place
//   void after_stop();                       the clip stopped, its level already at zero
//   std::optional<PlayRequest> hold(Outcome::Paused);  the pause, until a Play (returned)
//                                            or a stop (nothing: idle)
//   Next handle_end(Outcome);                every other outcome: a run's end, an error
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/bounded_queue.h"
#include "outputs/handles.h"
#include "outputs/toolkit.h"
#include "shell/shell.h"

namespace vorn::outputs {

// The console events of the clip on air.
struct OutputEvents {
  std::string_view clip_ended;
  std::string_view audio_level;
};

// What handling an outcome leads to.
template <class Outcome>
struct LoopStep {
  enum Kind { Dispatch, Idle, Handle } kind;
  std::optional<Outcome> outcome;  // Handle: this one next (met while waiting)
};

template <class Output, class Command, class Outcome>
class OutputLoop {
 public:
  // Until the queue closes.
  void run() {
    for (;;) {
      std::optional<PlayRequest> request = idle();
      if (!request) return;  // the queue is closed
      play(std::move(*request));
    }
  }

 protected:
  using Next = LoopStep<Outcome>;

  // `app` and `loop_overrides` are copied: the output's own members are not made yet.
  OutputLoop(shell::Shell* app, std::shared_ptr<LoopOverrides> loop_overrides, OutputEvents events)
      : app_(app), loop_overrides_(std::move(loop_overrides)), events_(events) {}

  static Next dispatch_next() { return {Next::Dispatch, std::nullopt}; }
  static Next to_idle() { return {Next::Idle, std::nullopt}; }
  static Next handle_next(Outcome outcome) { return {Next::Handle, std::move(outcome)}; }

  bool loops() const { return outputs::loops(loop_overrides_, current_.id, current_.loop_enabled); }

  // The next run of the clip on air.
  ClipRun next_run() const {
    return ClipRun{.path = current_.path,
                   .id = current_.id,
                   .end_secs = current_.end_secs,
                   .start_secs = start_secs_,
                   .frame_rate = request_frame_rate(current_)};
  }

  // The clip is over: the console is told, the output goes idle.
  Next end_clip() {
    emit_clip_ended(app_, events_.clip_ended, current_.id);
    return to_idle();
  }

  // `next` takes the clip's place, from its own start.
  Next replace(PlayRequest next) {
    output().before_replace();
    current_ = std::move(next);
    start_secs_ = current_.start_secs;
    backoff_.reset();
    return dispatch_next();
  }

  // Takes the Plays queued behind `first`; the newest wins. The first other command ends
  // the look: a Stop cancels the play, anything else the output takes now or leaves at the
  // front of the queue for the clip's playout (a Pause or SetEnd sent right after the fire).
  std::optional<PlayRequest> collapse_plays(PlayRequest first) {
    std::optional<PlayRequest> kept = std::move(first);
    if (auto next = take_queued_plays(output().commands(), kept)) {
      if (next->template is<typename Command::Stop>()) return std::nullopt;
      if (!output().takes_before_start(*next)) output().commands().put_back(std::move(*next));
    }
    return kept;
  }

  PlayRequest current_;      // the clip on air
  double start_secs_ = 0.0;  // where its next run starts
  RestartBackoff backoff_;   // of its restarts; a replacing clip starts afresh

 private:
  Output& output() { return static_cast<Output&>(*this); }

  // Returns the Play to run, or nothing once the queue has closed.
  std::optional<PlayRequest> idle() {
    output().enter_idle();
    for (;;) {
      RecvStatus status;
      std::optional<Command> cmd = output().commands().recv_until(output().idle_deadline(), &status);
      if (status == RecvStatus::Closed) return std::nullopt;
      if (!cmd) {
        output().idle_tick();
        continue;
      }
      if (auto* p = cmd->template get_if<typename Command::Play>()) {
        if (auto kept = collapse_plays(std::move(p->request))) return kept;
      } else {
        output().idle_command(*cmd);
      }
    }
  }

  void play(PlayRequest request) {
    current_ = std::move(request);
    start_secs_ = current_.start_secs;
    backoff_.reset();
    for (;;) {
      Next next = handle(output().dispatch());
      while (next.kind == Next::Handle) next = handle(std::move(*next.outcome));
      if (next.kind == Next::Idle) return;
    }
  }

  Next handle(Outcome outcome) {
    if (auto* p = outcome.template get_if<typename Outcome::Play>()) return replace(std::move(p->request));
    if (outcome.template is<typename Outcome::Stopped>()) {
      emit_level(app_, events_.audio_level, 0.0f);
      output().after_stop();
      return to_idle();
    }
    if (auto* paused = outcome.template get_if<typename Outcome::Paused>()) {
      emit_level(app_, events_.audio_level, 0.0f);
      std::optional<PlayRequest> next = output().hold(std::move(*paused));
      if (!next) return to_idle();
      return replace(std::move(*next));
    }
    return output().handle_end(std::move(outcome));
  }

  shell::Shell* const app_;  // events; may be null
  const std::shared_ptr<LoopOverrides> loop_overrides_;
  const OutputEvents events_;
};

}  // namespace vorn::outputs
