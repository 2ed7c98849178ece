/*
 * Runs a shell without a real window as a queue of functions served by the thread inside run().
 * Page calls, close requests and exit requests are queued through post_main, so their handlers run
 * one after another on that thread. Events take another path: they go straight to the page sink on
 * the emitting thread, and are dropped while no window exists. One mutex guards the queue, the
 * sink and the window flag, and it is released before outside code is called.
 */
#include "shell/headless.h"

#include "core/panic.h"

namespace vorn::shell {

void HeadlessShell::set_page_sink(PageSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void HeadlessShell::emit_to_pages(std::string_view event, const std::string& payload_json) {
  // The copy lets the sink run without mu_ held, so it may call back into this shell or replace
  // itself without a deadlock.
  PageSink sink;
  {
    std::lock_guard lock(mu_);
    if (!window_) return;
    sink = sink_;
  }
  if (sink) sink(event, payload_json);
}

void HeadlessShell::page_invoke(std::string cmd, nlohmann::json args, Responder reply) {
  post_main([this, cmd = std::move(cmd), args = std::move(args), reply = std::move(reply)]() mutable {
    dispatch_invoke(cmd, std::move(args), std::move(reply));
  });
}

void HeadlessShell::post_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

Status HeadlessShell::create_window(const WindowConfig&) {
  std::lock_guard lock(mu_);
  window_ = true;
  return {};
}

bool HeadlessShell::has_window() const {
  std::lock_guard lock(mu_);
  return window_;
}

Status HeadlessShell::request_exit(int code) {
  post_main([this, code] { handle_exit_request(code); });
  return {};
}

void HeadlessShell::request_close() {
  post_main([this] {
    // With two closes queued, the second finds the window gone if the first went ahead and the
    // exit was held back; Destroyed is then not delivered twice.
    if (!has_window()) return;
    if (!deliver_close_request("main")) return;
    {
      std::lock_guard lock(mu_);
      window_ = false;
    }
    deliver_window_event(WindowEventKind::Destroyed, "main");
    // If a handler prevents this exit, the loop goes on without a window.
    handle_exit_request(0);  // the last window is gone
  });
}

void HeadlessShell::run(RunEventHandler on_run_event) {
  on_run_ = std::move(on_run_event);
  // Setup runs before anything queued is served: like a page, nothing reaches the
  // handlers before the window and the state exist.
  {
    std::lock_guard lock(mu_);
    // Calls queued before run() stay behind this entry because it goes to the front.
    queue_.push_front([this] {
      if (setup_) {
        auto st = setup_(*this);
        if (!st) panic(st.error().plain());
      }
      RunEvent ready{RunEventKind::Ready};
      if (on_run_) on_run_(ready);
    });
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      // The function is taken out under the lock but called after its release, since it may itself
      // call post_main.
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      fn();
    } catch (const Panic&) {
      // A panic on the event-loop thread ends the program, as it would end the real loop.
      exit_process(101);
    } catch (...) {
      log_escaped(std::current_exception(), std::source_location::current());
      exit_process(101);
    }
  }
}

}  // namespace vorn::shell
