#pragma once
// What every console command is made of: the arguments it reads, the reply it gives and
// the shape of its body. The bodies live with their subsystems; the table that names them
// is the dispatcher's (commands.h).
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/turn_order.h"
#include "model/app_state.h"

namespace vorn {

// A command's answer: its JSON text, or its error text.
using Reply = Result<std::string>;

inline Reply reply_null() { return std::string("null"); }
template <class T>
Reply reply_value(const T& v) {
  return json::to_json(v);
}

// Thrown by the argument reader; the dispatcher answers with its text and the body
// never runs.
struct ArgError {
  std::string text;
};

// The arguments of one call, read by their camelCase keys with the reader's texts.
class Args {
 public:
  Args(std::string command, nlohmann::json value, TurnOrder::Ticket turn = {})
      : command_(std::move(command)), value_(std::move(value)), turn_(std::move(turn)) {}

  // A required argument: missing -> "invalid args `k` for command `c`: command c missing
  // required key k"; a wrong type -> the reader's complaint.
  template <class T>
  T req(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) fail(key, fmt::format("command {} missing required key {}", command_, key));
    return read<T>(key, *v);
  }
  // An optional argument: missing or null reads as absent.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return read<T>(key, *v);
  }
  // The raw value of a key (null when missing), for record readers with their own texts.
  const nlohmann::json& raw(std::string_view key) const {
    static const nlohmann::json null_value;
    const auto* v = find(key);
    return v ? *v : null_value;
  }
  [[noreturn]] void fail(std::string_view key, const std::string& reason) const {
    throw ArgError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)};
  }
  const std::string& command() const { return command_; }

  // An ordered command's body runs in its turn; the turn ends with the body unless the
  // body ends it first (before a wait the later commands need not sit out, a save say).
  void end_turn() { turn_.end(); }
  const TurnOrder::Ticket& turn() const { return turn_; }

 private:
  const nlohmann::json* find(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }
  template <class T>
  T read(std::string_view key, const nlohmann::json& v) const {
    auto r = json::from_value<T>(v);
    if (!r) fail(key, r.error().plain());
    return std::move(r).value();
  }

  std::string command_;
  nlohmann::json value_;
  TurnOrder::Ticket turn_;
};

// An inline body runs on the delivering thread and replies before dispatch returns; a task
// body runs on the runtime, interleaved with the others at their waits.
using InlineBody = Reply (*)(AppState& st, const Args& args);
using TaskBody = rt::Task<Reply> (*)(AppState& st, Args args);

}  // namespace vorn
