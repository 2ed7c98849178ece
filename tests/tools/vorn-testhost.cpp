// The program's own entry and start-up on the headless shell, driven by JSON lines:
//   stdin:  {"id":1,"cmd":"name","args":{...}}
//   stdout: {"id":1,"ok":<value>} | {"id":1,"err":"text"} | {"event":"name","payload":<value>}
// Test-only ops (handled here, never in the program): panic_task, panic_thread, log,
// start_test_job, job_count, set_warn_jobs_at_exit, close_window, emit_notify, request_exit,
// raw_reply, start_prep_job (prep_job_ops.h).
// Titler and webhook ops: test_emit, test_titler_start, test_titler_stop. Preview: test_preview_set.
// Transport: test_record_outputs, test_drop_output, test_player (transport_ops.h).
// NDI output: test_ndi.
// Playback ops (playback_ops.h): test_clock, test_queue, test_set, test_state.
// Flags: --ca-file PATH (outgoing https trusts only that CA file); --outputs record,
// --clock virtual, --xid N and --mpv fake (playback_ops.h).
// Environment: VORN_TESTHOST_KVQ_SENDER_FAILS makes every kvq sender fail to be made;
// VORN_TESTHOST_KVQ_PACING_US spaces every kvq sender's packets that many microseconds apart.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "model/app_state.h"
#include "entry.h"
#include "model/state_file.h"
#include "library/unplayable.h"
#include "model/notify.h"
#include "exit_rule.h"
#include "prep/jobs.h"
#include "outputs/handles.h"
#include "outputs/kvq_output.h"
#include "outputs/ndi_output.h"
#include "playback_ops.h"
#include "prep_job_ops.h"
#include "transport_ops.h"
#include "outbound/http_client.h"
#include "outbound/titler.h"
#include "shell/headless.h"

namespace {

std::mutex out_mu;

void write_line(const nlohmann::json& j) {
  std::string s = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  s += '\n';  // one write: the program's own lines on standard output never land inside ours
  std::lock_guard lock(out_mu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

nlohmann::json parse_or_string(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return text;
  return j;
}

void reply(const nlohmann::json& id, vorn::Result<std::string> r) {
  nlohmann::json out = {{"id", id}};
  if (r.ok()) out["ok"] = parse_or_string(*r);
  else out["err"] = r.error().plain();
  write_line(out);
}

// A coroutine's arguments live in its frame; a lambda's captures would not.
vorn::rt::Task<void> panicking_task(std::string msg) {
  vorn::panic(msg);
  co_return;
}

// A background job for exit-rule tests: one that stops when cancelled, and one that
// ignores cancellation for `secs` (its wait cannot be interrupted).
vorn::rt::Task<void> test_job(bool ignore_cancel, double secs) {
  if (ignore_cancel) {
    // Deaf to cancellation: it holds its worker until the time is up.
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  } else {
    co_await vorn::rt::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(secs)));
  }
}

// One test-only request: what it names, and where its reply goes.
struct Call {
  vorn::shell::HeadlessShell& sh;
  const std::string& cmd;
  const nlohmann::json& args;
  const nlohmann::json& id;
  vorn::AppState& state() const { return *sh.state<vorn::AppState>(); }
};

// An op's reply; empty when the op replies by itself later.
using Answer = std::optional<vorn::Result<std::string>>;
using Op = Answer (*)(const Call&);

Answer null_answer() { return vorn::Result<std::string>(std::string("null")); }

Answer panic_task(const Call& c) {
  vorn::rt::start();
  std::string msg = c.args.value("msg", "test panic");
  vorn::rt::spawn(panicking_task(msg));
  return null_answer();
}

Answer panic_thread(const Call& c) {
  std::string msg = c.args.value("msg", "test panic");
  vorn::rt::spawn_thread("test-panic", [msg] { vorn::panic(msg); }).join();
  return null_answer();
}

Answer log_line(const Call& c) {
  auto l = vorn::log::get(c.args.value("target", "vorn_ziru"));
  std::string level = c.args.value("level", "info");
  std::string msg = c.args.value("msg", "");
  if (level == "error") l->error("{}", msg);
  else if (level == "warn") l->warn("{}", msg);
  else if (level == "debug") l->debug("{}", msg);
  else l->info("{}", msg);
  return null_answer();
}

Answer start_test_job(const Call& c) {
  // "kind": "proxy" (the default), "download" or "thumb".
  const std::string kind = c.args.value("kind", "proxy");
  const auto job_kind = kind == "download" ? vorn::prep::JobKind::Download
                        : kind == "thumb"  ? vorn::prep::JobKind::Thumb
                                           : vorn::prep::JobKind::Proxy;
  vorn::prep::start_job(c.args.value("media", "test-media"), job_kind,
                        test_job(c.args.value("ignoreCancel", false), c.args.value("secs", 30.0)));
  return null_answer();
}

Answer dump_state(const Call& c) {
  // The library as the state file would hold it (peaks included) and the live settings.
  auto& st = c.state();
  auto lib = st.library->blocking_lock();
  auto settings = st.settings->blocking_lock();
  nlohmann::json out;
  out["library"] = nlohmann::json::parse(vorn::json::to_json(*lib));
  out["settings"] = nlohmann::json::parse(vorn::json::to_json(*settings));
  out["kvqCodecFallback"] = st.kvq_codec_fallback ? nlohmann::json(*st.kvq_codec_fallback) : nlohmann::json();
  return vorn::Result<std::string>(out.dump());
}

Answer raw_reply(const Call& c) {
  // A command whose reply comes back as its exact text (a JSON string), for tests of
  // key order and number forms that parsing would lose.
  c.sh.page_invoke(c.args.value("cmd", ""), c.args.value("args", nlohmann::json::object()),
                   [id = c.id](vorn::Result<std::string> r) {
                     if (r.ok()) reply(id, nlohmann::json(*r).dump());
                     else reply(id, std::move(r));
                   });
  return std::nullopt;
}

Answer start_prep_job(const Call& c) {
  auto why_not = prep_job_ops::start_prep_job(c.sh, c.state(), c.args);
  if (why_not) return vorn::Result<std::string>(vorn::Error(*why_not));
  return null_answer();
}

Answer job_count(const Call&) { return vorn::Result<std::string>(std::to_string(vorn::prep::running_job_count())); }

Answer set_warn_jobs_at_exit(const Call& c) {
  vorn::WARN_JOBS_AT_EXIT = c.args.value("on", true);
  return null_answer();
}

Answer close_window(const Call& c) {
  c.sh.request_close();
  return null_answer();
}

Answer emit_notify(const Call& c) {
  vorn::emit_notify(c.sh, c.args.value("source", ""), c.args.value("severity", ""), c.args.value("message", ""));
  return null_answer();
}

Answer request_exit(const Call& c) {
  auto st = c.sh.request_exit(c.args.value("code", 0));
  if (st) return null_answer();
  return vorn::Result<std::string>(st.error());
}

Answer test_emit(const Call& c) {
  // An event as an output would emit it, to the page and to back-end listeners.
  c.sh.emit(c.args.value("event", ""), c.args.value("payload", nlohmann::json()).dump());
  return null_answer();
}

Answer test_titler(const Call& c) {
  // The titler rules as a play or stop command runs them, with the running identity.
  auto& st = c.state();
  const std::string sender = st.settings->blocking_lock()->announce_name + "/vorn-cart";
  const vorn::outbound::TitlerCells cells{st.titler_url, st.titler_generation, st.titler_clip};
  if (c.cmd == "test_titler_stop") {
    vorn::outbound::titler_stop(cells, sender);
  } else {
    auto number = [&](const char* key) {
      return c.args.contains(key) && c.args[key].is_number() ? std::optional<double>(c.args[key].get<double>())
                                                             : std::nullopt;
    };
    vorn::outbound::titler_start(cells, sender,
                               vorn::outbound::TitleStart{.clip_id = c.args.value("id", ""),
                                                        .title = c.args.value("name", ""),
                                                        .duration_secs = number("duration"),
                                                        .start_secs = number("start").value_or(0.0),
                                                        .end_secs = number("end")});
  }
  return null_answer();
}

Answer test_ndi(const Call& c) {
  // Straight to the NDI output's queue and cells: {"op":"play","request":{..}} (with
  // "then_pause": true or "then_end": n, that command right behind it) | "set_end"
  // {"end"} | "pause" | "stop" | "loop" {"id","loop"} | "volume" {"id","volume"} | "runtime_path".
  auto& st = c.state();
  const auto& args = c.args;
  namespace out = vorn::outputs;
  const std::string op = args.value("op", "");
  auto number = [](const nlohmann::json& j, const char* key) {
    return j.contains(key) && j[key].is_number() ? std::optional<double>(j[key].get<double>()) : std::nullopt;
  };
  if (op == "play") {
    const nlohmann::json& r = args["request"];
    out::PlayRequest req{.end_secs = number(r, "end"),
                         .path = r.value("path", ""),
                         .id = r.value("id", ""),
                         .start_secs = r.value("start", 0.0),
                         .in_secs = r.value("in", 0.0),
                         .frame_rate = std::nullopt,
                         .audio_only = r.value("audio_only", false),
                         .loop_enabled = r.value("loop", false)};
    if (r.contains("fps")) req.frame_rate = vorn::engine::FrameRate{r["fps"][0].get<uint32_t>(), r["fps"][1].get<uint32_t>()};
    out::loop_override_remove(*st.ndi->loop_overrides, req.id);
    out::send_ndi_command_blocking(*st.ndi, out::NdiCommand::Play{std::move(req)});
    if (args.value("then_pause", false)) out::send_ndi_command_blocking(*st.ndi, out::NdiCommand::Pause{});
    if (args.contains("then_end"))
      out::send_ndi_command_blocking(*st.ndi, out::NdiCommand::SetEnd{number(args, "then_end")});
  } else if (op == "set_end") {
    out::send_ndi_command_blocking(*st.ndi, out::NdiCommand::SetEnd{number(args, "end")});
  } else if (op == "pause") {
    out::send_ndi_command_blocking(*st.ndi, out::NdiCommand::Pause{});
  } else if (op == "stop") {
    out::send_ndi_command_blocking(*st.ndi, out::NdiCommand::Stop{});
  } else if (op == "loop") {
    out::kvq_set_loop_override(*st.ndi->loop_overrides, args.value("id", ""), args.value("loop", false));
  } else if (op == "volume") {
    st.clip_volumes->with([&](auto& m) { m[args.value("id", "")] = args.value("volume", 1.0); });
  } else if (op == "runtime_path") {
    auto path = out::ndi_runtime_path();
    return vorn::Result<std::string>(
        path ? nlohmann::json(*path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null");
  }
  return null_answer();
}

Answer test_preview_set(const Call& c) {
  // The kvq video output's preview still, filled with one NV12 colour {"y","u","v"}.
  auto& st = c.state();
  if (!st.kvq_video || !st.kvq_video->preview) return vorn::Result<std::string>(vorn::Error("no kvq video output"));
  namespace engine = vorn::engine;
  engine::PreviewFrame frame;
  const std::size_t luma = std::size_t{engine::kPreviewWidth} * engine::kPreviewHeight;
  frame.data.assign(luma, static_cast<std::uint8_t>(c.args.value("y", 16)));
  for (std::size_t i = luma; i < engine::kPreviewBytes; i += 2) {
    frame.data.push_back(static_cast<std::uint8_t>(c.args.value("u", 128)));
    frame.data.push_back(static_cast<std::uint8_t>(c.args.value("v", 128)));
  }
  st.kvq_video->preview->store(std::move(frame));
  return null_answer();
}

Answer test_record_outputs(const Call& c) { return transport_ops::record_outputs(c.state(), write_line); }

Answer test_drop_output(const Call& c) { return transport_ops::drop_output(c.args.value("output", "")); }

Answer test_player(const Call& c) { return transport_ops::player_op(c.state(), c.args, write_line); }

// A playback op, its OpResult as a reply.
template <playback_ops::OpResult (*F)(vorn::AppState&, const nlohmann::json&)>
Answer playback(const Call& c) {
  auto r = F(c.state(), c.args);
  if (r.ok) return vorn::Result<std::string>(*r.ok);
  return vorn::Result<std::string>(vorn::Error(r.err));
}

// Every test-only op by its name; any other command goes to the program's dispatcher.
const std::map<std::string, Op, std::less<>> kOps = {
    {"panic_task", panic_task},
    {"panic_thread", panic_thread},
    {"log", log_line},
    {"start_test_job", start_test_job},
    {"dump_state", dump_state},
    {"raw_reply", raw_reply},
    {"start_prep_job", start_prep_job},
    {"job_count", job_count},
    {"set_warn_jobs_at_exit", set_warn_jobs_at_exit},
    {"close_window", close_window},
    {"emit_notify", emit_notify},
    {"request_exit", request_exit},
    {"test_emit", test_emit},
    {"test_titler_start", test_titler},
    {"test_titler_stop", test_titler},
    {"test_clock", playback<playback_ops::clock_op>},
    {"test_queue", playback<playback_ops::queue_op>},
    {"test_set", playback<playback_ops::set_op>},
    {"test_mpv_fail", playback<playback_ops::mpv_fail_op>},
    {"test_mpv_position", playback<playback_ops::mpv_position_op>},
    {"test_mpv_slow", playback<playback_ops::mpv_slow_op>},
    {"test_state", playback<playback_ops::state_op>},
    {"test_ndi", test_ndi},
    {"test_preview_set", test_preview_set},
    {"test_record_outputs", test_record_outputs},
    {"test_drop_output", test_drop_output},
    {"test_player", test_player},
};

bool test_op(vorn::shell::HeadlessShell& sh, const std::string& cmd, const nlohmann::json& args, const nlohmann::json& id) {
  auto op = kOps.find(cmd);
  if (op == kOps.end()) return false;
  if (auto answer = op->second(Call{sh, cmd, args, id})) reply(id, std::move(*answer));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // --ca-file PATH: outgoing https trusts only this CA file (a test's own certificate).
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--ca-file") vorn::outbound::set_http_ca_file(argv[i + 1]);
  }
  bool record_outputs = false;
  playback_ops::PlayerOptions player;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--xid") player.xid = std::strtoll(argv[i + 1], nullptr, 10);
    if (std::string(argv[i]) == "--mpv") player.fake = std::string(argv[i + 1]) == "fake";
    if (std::string(argv[i]) == "--outputs" && std::string(argv[i + 1]) == "record") record_outputs = true;
    if (std::string(argv[i]) == "--clock" && std::string(argv[i + 1]) == "virtual") playback_ops::use_virtual_clock();
    // --media-check none: every file counts as playable, for tests of the command paths on
    // stand-in files.
    if (std::string(argv[i]) == "--media-check" && std::string(argv[i + 1]) == "none")
      vorn::library::set_playable_check([](const std::string&) { return vorn::Status{}; });
  }
  // VORN_TESTHOST_KVQ_SENDER_FAILS: every kvq sender fails to be made, as when its sockets
  // cannot be bound.
  if (std::getenv("VORN_TESTHOST_KVQ_SENDER_FAILS")) {
    vorn::outputs::set_kvq_sender_factory([](const vorn::kvq::KvqSenderConfig&) -> vorn::kvq::Result<vorn::kvq::KvqSender> {
      return vorn::kvq::KvqError("bind ctrl socket: Too many open files");
    });
  }
  // VORN_TESTHOST_KVQ_PACING_US: every kvq sender spaces its packets this far apart, as a
  // sender on a slow link whose sends take longer than the output's tick.
  if (const char* pacing = std::getenv("VORN_TESTHOST_KVQ_PACING_US")) {
    const auto us = std::chrono::microseconds(std::strtoll(pacing, nullptr, 10));
    vorn::outputs::set_kvq_sender_factory([us](const vorn::kvq::KvqSenderConfig& c) {
      vorn::kvq::KvqTuning t;
      t.pacing_interval = us;
      return vorn::kvq::KvqSender::create(c, t);
    });
  }
  static vorn::shell::HeadlessShell shell;
  shell.set_page_sink([](std::string_view event, const std::string& payload) {
    write_line({{"event", std::string(event)}, {"payload", parse_or_string(payload)}});
  });
  std::thread([record_outputs, player] {
    // Requests are served once start-up is done, as a page would only call after it.
    while (!shell.state<vorn::AppState>()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (record_outputs) playback_ops::record_outputs(*shell.state<vorn::AppState>(), write_line);
    playback_ops::setup_player(*shell.state<vorn::AppState>(), player, write_line);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto msg = nlohmann::json::parse(line, nullptr, false);
      if (msg.is_discarded() || !msg.is_object()) {
        write_line({{"err", "bad request line"}});
        continue;
      }
      nlohmann::json id = msg.value("id", nlohmann::json());
      std::string cmd = msg.value("cmd", "");
      nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
      if (test_op(shell, cmd, args, id)) continue;
      shell.page_invoke(cmd, std::move(args), [id](vorn::Result<std::string> r) { reply(id, std::move(r)); });
    }
    // stdin closed: the test is done with us.
    vorn::shell::exit_process(0);
  }).detach();
  vorn::program_main(shell);
}
