/*
 * Turns a fatal error into one log record and an exception: panic() logs before it throws, and
 * log_escaped() writes the record for other exceptions that reach the top of a task or thread.
 */
#include "core/panic.h"

#include "core/log.h"

namespace vorn {

std::string panic_description(std::string_view msg, const std::source_location& loc) {
  std::string out = fmt::format("panicked at {}:{}:{}", loc.file_name(), loc.line(), loc.column());
  if (!msg.empty()) {
    out += ":\n";
    out += msg;
  }
  return out;
}

void panic(std::string_view msg, std::source_location loc) {
  std::string desc = panic_description(msg, loc);
  app_log().error("panic: {}", desc);
  throw Panic(std::string(msg));
}

void log_escaped(std::exception_ptr ep, const std::source_location& where) {
  try {
    // Rethrowing is how the type is found out; ep must not be null. The exception carries no
    // position, so the record names `where`.
    std::rethrow_exception(ep);
  } catch (const Panic&) {
  } catch (const std::exception& e) {
    app_log().error("panic: {}", panic_description(e.what(), where));
  } catch (...) {
    app_log().error("panic: {}", panic_description("unknown exception", where));
  }
}

void run_guarded(const std::function<void()>& body, std::source_location where) {
  try {
    body();
  } catch (...) {
    log_escaped(std::current_exception(), where);
  }
}

}  // namespace vorn
