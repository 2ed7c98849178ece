#pragma once
// A Shell without a window, for tests: the event loop is a queue of functions run on the
// thread that calls run(); "pages" are a callback that receives every emitted event.
#include <condition_variable>
#include <deque>

#include "shell/shell.h"

namespace vorn::shell {

class HeadlessShell final : public Shell {
 public:
  using PageSink = std::function<void(std::string_view event, const std::string& payload_json)>;

  // Receives what a page would: every event emitted to pages.
  void set_page_sink(PageSink sink);

  // What a page's invoke does: delivered on the event-loop thread.
  void page_invoke(std::string cmd, nlohmann::json args, Responder reply);

  [[noreturn]] void run(RunEventHandler on_run_event) override;
  Status create_window(const WindowConfig& cfg) override;
  bool has_window() const override;
  Status request_exit(int code) override;
  void request_close() override;
  void post_main(std::function<void()> fn) override;

 protected:
  void emit_to_pages(std::string_view event, const std::string& payload_json) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  PageSink sink_;
  bool window_ = false;
};

}  // namespace vorn::shell
