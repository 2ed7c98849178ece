#pragma once
// A libmpv stand-in for the local player: records every command (its words) and every
// property write (["set", name, value]) and answers with scripted return codes (one named
// call, a command's first word or a property, can fail on its own), and reports a scripted
// "time-pos". One per process; the sink sees each call as it happens.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "player/player.h"

namespace vorn::testing {

class MpvRecorder {
 public:
  using Call = std::vector<std::string>;

  static const MpvApi& api() {
    // Entry by entry, so entries this stand-in has no use for stay null.
    static const MpvApi table = [] {
      MpvApi t{};
      t.client_api_version = [] { return kMpvBuiltApiVersion; };
      t.create = []() -> mpv_handle* { return handle(); };
      t.initialize = [](mpv_handle*) { return 0; };
      t.terminate_destroy = [](mpv_handle*) {};
      t.destroy = [](mpv_handle*) {};
      t.set_property = [](mpv_handle*, const char* name, mpv_format fmt, void* data) {
        std::string value;
        if (fmt == MPV_FORMAT_FLAG) value = *static_cast<int*>(data) ? "true" : "false";
        if (fmt == MPV_FORMAT_INT64) value = std::to_string(*static_cast<int64_t*>(data));
        if (fmt == MPV_FORMAT_STRING) value = *static_cast<char**>(data);
        return record({"set", name, value}, false);
      };
      t.get_property = [](mpv_handle*, const char* name, mpv_format fmt, void* data) {
        int rc = MPV_ERROR_PROPERTY_UNAVAILABLE;
        with([&](MpvRecorder& r) {
          if (auto it = r.fail_named.find(name); it != r.fail_named.end()) rc = it->second;
          else if (std::string(name) == "time-pos" && fmt == MPV_FORMAT_DOUBLE && r.position) {
            *static_cast<double*>(data) = *r.position;
            rc = 0;
          }
        });
        return rc;
      };
      t.command = [](mpv_handle*, const char** args) {
        Call words;
        for (; *args; ++args) words.emplace_back(*args);
        return record(std::move(words), true);
      };
      t.set_wakeup_callback = [](mpv_handle*, void (*)(void*), void*) {};
      return t;
    }();
    return table;
  }

  static mpv_handle* handle() {
    static char token;
    return reinterpret_cast<mpv_handle*>(&token);
  }
  // A player handle on the stand-in.
  static MpvHandle make_handle() { return MpvHandle(handle(), api()); }

  // Return codes: 0 succeeds, a negative libmpv error fails the call.
  static void fail_commands(int rc) { with([&](MpvRecorder& r) { r.command_rc = rc; }); }
  static void fail_properties(int rc) { with([&](MpvRecorder& r) { r.property_rc = rc; }); }
  // The call named (a command's first word or a property) answers `rc`; 0 lifts it.
  static void fail_call(const std::string& name, int rc) {
    with([&](MpvRecorder& r) {
      if (rc) r.fail_named[name] = rc;
      else r.fail_named.erase(name);
    });
  }
  // The call named (a command's first word or a property) takes `ms` before it answers, as
  // a libmpv opening a file from a slow disk; 0 lifts it.
  static void slow_call(const std::string& name, int ms) {
    with([&](MpvRecorder& r) {
      if (ms > 0) r.slow_named[name] = ms;
      else r.slow_named.erase(name);
    });
  }
  // What "time-pos" reads; none answers libmpv's "property unavailable".
  static void set_position(std::optional<double> secs) { with([&](MpvRecorder& r) { r.position = secs; }); }
  static void set_sink(std::function<void(const Call&)> sink) { with([&](MpvRecorder& r) { r.sink = std::move(sink); }); }

  static std::vector<Call> calls() {
    std::vector<Call> out;
    with([&](MpvRecorder& r) { out = r.recorded; });
    return out;
  }
  static void reset() {
    with([](MpvRecorder& r) {
      r.recorded.clear();
      r.command_rc = r.property_rc = 0;
      r.fail_named.clear();
      r.slow_named.clear();
      r.position.reset();
    });
  }

 private:
  static MpvRecorder& self() {
    static MpvRecorder r;
    return r;
  }
  template <class F>
  static void with(F&& fn) {
    std::lock_guard lock(self().mu);
    fn(self());
  }
  static int record(Call call, bool is_command) {
    std::function<void(const Call&)> sink;
    int rc = 0;
    int delay_ms = 0;
    with([&](MpvRecorder& r) {
      r.recorded.push_back(call);
      sink = r.sink;
      rc = is_command ? r.command_rc : r.property_rc;
      const std::size_t at = is_command ? 0 : 1;
      const std::string& name = call.size() > at ? call[at] : "";
      if (auto it = r.fail_named.find(name); it != r.fail_named.end()) rc = it->second;
      if (auto it = r.slow_named.find(name); it != r.slow_named.end()) delay_ms = it->second;
    });
    if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (sink) sink(call);
    return rc;
  }

  std::mutex mu;
  std::vector<Call> recorded;
  std::function<void(const Call&)> sink;
  int command_rc = 0;
  int property_rc = 0;
  std::map<std::string, int> fail_named;
  std::map<std::string, int> slow_named;
  std::optional<double> position;
};

}  // namespace vorn::testing
