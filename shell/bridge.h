#pragma once
// The page side of the console bridge and the wire format between page and shell.
//
// The page posts JSON text {"token", "cmd", "args"} to the script message handler and
// gets back one string: "o" + the result's JSON text, or "e" + the error text. Text both
// ways keeps a large reply cheap: the page parses it once instead of WebKit building a
// JS value. The token, handed only to pages of the console's own origin, ties every call
// to such a page.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace vorn::shell {

inline constexpr std::string_view kMessageHandlerName = "vorn";

// The function body the shell calls in the page for each event; its two arguments,
// `name` and `payload`, are passed as values, never spliced into the text.
inline constexpr std::string_view kEmitFunctionBody =
    "const v = window.__vorn; if (v && v._emit) v._emit(name, payload);";

// The script that defines window.__vorn in the console page, before the page's own.
std::string bridge_script(std::string_view token, std::string_view version);

// A fresh random token (32 hex digits).
std::string make_bridge_token();

struct InvokeMessage {
  std::string cmd;
  nlohmann::json args;  // always an object
};

// Reads one posted message. Malformed JSON, a wrong token, a missing command name or
// arguments that are not an object give an error text for the page.
Result<InvokeMessage> parse_invoke_message(std::string_view text, std::string_view token);

// The string the page receives for an answer.
std::string encode_reply(const Result<std::string>& answer);

}  // namespace vorn::shell
