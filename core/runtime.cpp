/*
 * Runs coroutines on one io_context served by detached worker threads and keeps 16 other threads
 * for work that blocks. The Runtime is made on first use, so tasks can be queued before start(),
 * whose workers then run them.
 */
#include "core/runtime.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vorn::rt {
namespace {

struct Runtime {
  asio::io_context io;
  // Keeps run() from returning while no work is queued; the workers would end otherwise.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool blocking{16};
  std::once_flag started;
};

// Never destroyed: destructors would cancel work that must outlive the exit path.
Runtime& runtime() {
  static auto* r = new Runtime();
  return *r;
}

void set_thread_name(const std::string& name) {
  // Linux takes at most 15 bytes plus the NUL and refuses a longer name outright.
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace

void start(unsigned workers) {
  auto& r = runtime();
  std::call_once(r.started, [&] {
    // hardware_concurrency() may return 0; the minimum of two covers that.
    unsigned n = workers ? workers : std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      std::thread([&r] {
        set_thread_name("vorn-worker");
        for (;;) {
          try {
            // An exception from a handler leaves run(); looping back into it keeps this worker in
            // service.
            r.io.run();
            return;
          } catch (...) {
            log_escaped(std::current_exception(), std::source_location::current());
          }
        }
      }).detach();
    }
  });
}

asio::io_context& io() { return runtime().io; }
asio::any_io_executor executor() { return runtime().io.get_executor(); }
asio::thread_pool& blocking_pool() { return runtime().blocking; }

void spawn(Task<void> task, std::source_location where) {
  asio::co_spawn(io(), std::move(task), [where](std::exception_ptr ep) {
    if (ep) log_escaped(ep, where);
  });
}

std::thread spawn_thread(std::string name, std::function<void()> body, std::source_location where) {
  return std::thread([name = std::move(name), body = std::move(body), where] {
    set_thread_name(name);
    run_guarded(body, where);
  });
}

Task<bool> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // redirect_error delivers a cancellation in ec instead of throwing it.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace vorn::rt
