#pragma once
// The asynchronous runtime: one io_context run by a pool of worker threads for
// coroutine tasks, and a separate thread pool for blocking work.
#include <functional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "core/panic.h"

namespace vorn::rt {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// Starts the worker threads (idempotent). The runtime lives until the process ends.
void start(unsigned workers = 0);

asio::io_context& io();
asio::any_io_executor executor();
asio::thread_pool& blocking_pool();

// Runs a coroutine as a detached task; an escaping exception is logged as a panic and
// ends only this task.
void spawn(Task<void> task, std::source_location where = std::source_location::current());

// Starts a named OS thread whose body runs guarded.
std::thread spawn_thread(std::string name, std::function<void()> body,
                         std::source_location where = std::source_location::current());

// Runs fn on the blocking pool and resumes the awaiting coroutine with its result.
// An exception thrown by fn is rethrown in the coroutine.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto exec = co_await asio::this_coro::executor;
  // The closures are named locals: g++ 12 destroys a lambda temporary of a co_await
  // expression twice, which frees whatever fn captured twice.
  if constexpr (std::is_void_v<R>) {
    auto body = [fn = std::move(fn)]() mutable -> Task<void> { fn(); co_return; };
    co_await asio::co_spawn(blocking_pool(), std::move(body), asio::use_awaitable);
    co_return;
  } else {
    auto body = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
    co_return co_await asio::co_spawn(blocking_pool(), std::move(body), asio::use_awaitable);
  }
}

// Waits on a timer; returns false when cancelled.
Task<bool> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace vorn::rt
