/*
 * Builds the script that gives the page its window.__vorn object, and handles the shell's half of
 * the conversation. A token from make_bridge_token is written into the script by bridge_script,
 * comes back with each invoke call and is compared in parse_invoke_message; encode_reply then
 * produces the string that invoke unpacks. The one-letter reply prefix and the JSON field names
 * appear both in the script and in the C++ code, so they must change together.
 */
#include "shell/bridge.h"

#include <sys/random.h>

#include <cstdio>

namespace vorn::shell {
namespace {

// Kept in one piece so the page sees a single frozen object; `__TOKEN__` and
// `__VERSION__` are replaced with JSON string literals.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorn;
  if (!mh || window.__vorn) return;
  const token = __TOKEN__;
  const appVersion = __VERSION__;
  const listeners = new Map();
  const errorText = (e) => (e && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e);

  const invoke = (cmd, args) => {
    let message;
    try {
      message = JSON.stringify({ token, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return mh.postMessage(message).then((reply) => {
      if (typeof reply !== 'string' || reply.length === 0) throw 'invalid reply from the shell';
      if (reply[0] !== 'o') throw reply.slice(1);
      return JSON.parse(reply.slice(1));
    }, (e) => { throw errorText(e); });
  };

  const listen = (event, handler) => {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, set = new Set());
    const entry = { handler };
    set.add(entry);
    return () => { set.delete(entry); };
  };

  const _emit = (event, payload) => {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    let value;
    try {
      value = payload === '' ? undefined : JSON.parse(payload);
    } catch (e) {
      console.error('[bridge] bad payload for', event, e);
      return;
    }
    for (const entry of Array.from(set)) {
      try {
        entry.handler({ event, payload: value });
      } catch (e) {
        console.error('[bridge] listener of', event, 'failed:', e);
      }
    }
  };

  Object.defineProperty(window, '__vorn', {
    value: Object.freeze({ invoke, listen, version: () => Promise.resolve(appVersion), _emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again. `what` must not be empty, or the loop would match at every position.
void replace_all(std::string& s, std::string_view what, const std::string& with) {
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

}  // namespace

std::string bridge_script(std::string_view token, std::string_view version) {
  std::string s(kScript);
  replace_all(s, "__TOKEN__", json_string(token));
  replace_all(s, "__VERSION__", json_string(version));
  return s;
}

std::string make_bridge_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop asks
    // again for the rest until all 16 are filled.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  // Two hex digits and the terminating zero; the padding in the format turns byte 10 into "0a",
  // which keeps the token's length fixed.
  char buf[3];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

Result<InvokeMessage> parse_invoke_message(std::string_view text, std::string_view token) {
  // With exceptions turned off, bad JSON comes back as a discarded value and is reported as an
  // ordinary error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("invalid invoke message");
  auto tok = j.find("token");
  // The type is tested before get_ref, which throws on a value that is not a string. The token is
  // compared before the command is looked at.
  if (tok == j.end() || !tok->is_string() || tok->get_ref<const std::string&>() != token) {
    return Error("invocation refused: the page is not the console");
  }
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return Error("invalid invoke message: no command name");
  }
  InvokeMessage m;
  m.cmd = cmd->get<std::string>();
  auto args = j.find("args");
  // Missing and null arguments both become {}, so command code can look up fields without testing
  // for an object first.
  if (args == j.end() || args->is_null()) {
    m.args = nlohmann::json::object();
  } else if (args->is_object()) {
    m.args = std::move(*args);
  } else {
    return Error(fmt::format("invalid args for command {}: expected an object", m.cmd));
  }
  return m;
}

std::string encode_reply(const Result<std::string>& answer) {
  // An empty result is sent as "onull": the page passes what follows the "o" to JSON.parse, which
  // would throw on empty text.
  if (answer.ok()) return "o" + (answer->empty() ? std::string("null") : *answer);
  return "e" + answer.error().plain();
}

}  // namespace vorn::shell
