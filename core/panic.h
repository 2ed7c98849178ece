#pragma once
// A panic is a fatal error of one task or thread: it is logged once as
// "panic: panicked at file:line:col:\nmsg" and unwinds that task or thread only.
#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn {

// Thrown by panic() after the record is written, so wrappers do not log it twice.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The standard description: "panicked at file:line:col" plus ":\nmsg" when there is one.
std::string panic_description(std::string_view msg, const std::source_location& loc);

[[noreturn]] void panic(std::string_view msg, std::source_location loc = std::source_location::current());

// Logs an exception that escaped a task or thread body ("panic: ..."), unless it is a
// Panic, which logged itself.
void log_escaped(std::exception_ptr ep, const std::source_location& where);

// Runs body; an escaping exception is logged as a panic and swallowed.
void run_guarded(const std::function<void()>& body,
                 std::source_location where = std::source_location::current());

}  // namespace vorn
