#pragma once
// Runs one task of the program's runtime to its end from a plain test thread.
#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "core/runtime.h"

namespace test_support {

template <class T>
T run_task(vorn::rt::Task<T> task) {
  vorn::rt::start();
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(
      vorn::rt::io(), [&]() -> vorn::rt::Task<void> { done.set_value(co_await std::move(task)); },
      [&](std::exception_ptr ep) {
        if (ep) done.set_exception(ep);
      });
  return result.get();
}

}  // namespace test_support
