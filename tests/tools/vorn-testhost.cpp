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
// Environment: VORN_TESTHOST_KVQ_SENDER_FAILS makes every kvq sender fail to be made.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "app_state.h"
#include "entry.h"
#include "state_file.h"
#include "notify.h"
#include "exit_rule.h"
#include "prep/jobs.h"
#include "outputs/handles.h"
#include "outputs/kvq_output.h"
#include "outputs/ndi_output.h"
#include "playback_ops.h"
#include "prep_job_ops.h"
#include "transport_ops.h"
#include "remote/http_client.h"
#include "remote/titler.h"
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

bool test_op(vorn::shell::HeadlessShell& sh, const std::string& cmd, const nlohmann::json& args, const nlohmann::json& id) {
  if (cmd == "panic_task") {
    vorn::rt::start();
    std::string msg = args.value("msg", "test panic");
    vorn::rt::spawn(panicking_task(msg));
    reply(id, std::string("null"));
    return true;
  }
  if (cmd == "panic_thread") {
    std::string msg = args.value("msg", "test panic");
    vorn::rt::spawn_thread("test-panic", [msg] { vorn::panic(msg); }).join();
    reply(id, std::string("null"));
    return true;
  }
  if (cmd == "log") {
    auto l = vorn::log::get(args.value("target", "vorn_ziru"));
    std::string level = args.value("level", "info");
    std::string msg = args.value("msg", "");
    if (level == "error") l->error("{}", msg);
    else if (level == "warn") l->warn("{}", msg);
    else if (level == "debug") l->debug("{}", msg);
    else l->info("{}", msg);
    reply(id, std::string("null"));
    return true;
  }
  if (cmd == "start_test_job") {
    // "kind": "proxy" (the default), "download" or "thumb".
    const std::string kind = args.value("kind", "proxy");
    const auto job_kind = kind == "download" ? vorn::prep::JobKind::Download
                          : kind == "thumb"  ? vorn::prep::JobKind::Thumb
                                             : vorn::prep::JobKind::Proxy;
    vorn::prep::start_job(args.value("media", "test-media"), job_kind,
                          test_job(args.value("ignoreCancel", false), args.value("secs", 30.0)));
    reply(id, std::string("null"));
    return true;
  }
  if (cmd == "dump_state") {
    // The library as the state file would hold it (peaks included) and the live settings.
    auto st = sh.state<vorn::AppState>();
    auto lib = st->library->blocking_lock();
    auto settings = st->settings->blocking_lock();
    nlohmann::json out;
    out["library"] = nlohmann::json::parse(vorn::json::to_json(*lib));
    out["settings"] = nlohmann::json::parse(vorn::json::to_json(*settings));
    out["kvqCodecFallback"] = st->kvq_codec_fallback ? nlohmann::json(*st->kvq_codec_fallback) : nlohmann::json();
    reply(id, out.dump());
    return true;
  }
  if (cmd == "raw_reply") {
    // A command whose reply comes back as its exact text (a JSON string), for tests of
    // key order and number forms that parsing would lose.
    sh.page_invoke(args.value("cmd", ""), args.value("args", nlohmann::json::object()),
                   [id](vorn::Result<std::string> r) {
                     if (r.ok()) reply(id, nlohmann::json(*r).dump());
                     else reply(id, std::move(r));
                   });
    return true;
  }
  if (cmd == "start_prep_job") {
    auto why_not = prep_job_ops::start_prep_job(sh, *sh.state<vorn::AppState>(), args);
    if (why_not) reply(id, vorn::Error(*why_not));
    else reply(id, std::string("null"));
    return true;
  }
  if (cmd == "job_count") {
    reply(id, std::to_string(vorn::prep::running_job_count()));
    return true;
  }
  if (cmd == "set_warn_jobs_at_exit") {
    vorn::WARN_JOBS_AT_EXIT = args.value("on", true);
    reply(id, std::string("null"));
    return true;
  }
  if (cmd == "close_window") {
    sh.request_close();
    reply(id, std::string("null"));
    return true;
  }
  if (cmd == "emit_notify") {
    vorn::emit_notify(sh, args.value("source", ""), args.value("severity", ""), args.value("message", ""));
    reply(id, std::string("null"));
    return true;
  }
  if (cmd == "request_exit") {
    auto st = sh.request_exit(args.value("code", 0));
    if (st) reply(id, std::string("null"));
    else reply(id, st.error());
    return true;
  }
  if (cmd == "test_emit") {
    // An event as an output would emit it, to the page and to back-end listeners.
    sh.emit(args.value("event", ""), args.value("payload", nlohmann::json()).dump());
    reply(id, std::string("null"));
    return true;
  }
  if (cmd == "test_titler_start" || cmd == "test_titler_stop") {
    // The titler rules as a play or stop command runs them, with the running identity.
    auto st = sh.state<vorn::AppState>();
    const std::string sender = st->settings->blocking_lock()->announce_name + "/vorn-cart";
    const vorn::remote::TitlerCells cells{st->titler_url, st->titler_generation, st->titler_clip};
    if (cmd == "test_titler_stop") {
      vorn::remote::titler_stop(cells, sender);
    } else {
      auto number = [&](const char* key) {
        return args.contains(key) && args[key].is_number() ? std::optional<double>(args[key].get<double>()) : std::nullopt;
      };
      vorn::remote::titler_start(cells, sender,
                                 vorn::remote::TitleStart{.clip_id = args.value("id", ""),
                                                          .title = args.value("name", ""),
                                                          .duration_secs = number("duration"),
                                                          .start_secs = number("start").value_or(0.0),
                                                          .end_secs = number("end")});
    }
    reply(id, std::string("null"));
    return true;
  }
  if (auto r = playback_ops::playback_op(*sh.state<vorn::AppState>(), cmd, args)) {
    if (r->ok) reply(id, *r->ok);
    else reply(id, vorn::Error(r->err));
    return true;
  }
  if (cmd == "test_ndi") {
    // Straight to the NDI output's queue and cells: {"op":"play","request":{..}} (with
    // "then_pause": true or "then_end": n, that command right behind it) | "set_end"
    // {"end"} | "pause" | "stop" | "loop" {"id","loop"} | "volume" {"id","volume"} | "runtime_path".
    auto st = sh.state<vorn::AppState>();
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
      if (r.contains("fps")) req.frame_rate = std::pair<uint32_t, uint32_t>(r["fps"][0], r["fps"][1]);
      out::loop_override_remove(*st->ndi->loop_overrides, req.id);
      out::send_ndi_command_blocking(*st->ndi, out::NdiCommand::Play{std::move(req)});
      if (args.value("then_pause", false)) out::send_ndi_command_blocking(*st->ndi, out::NdiCommand::Pause{});
      if (args.contains("then_end"))
        out::send_ndi_command_blocking(*st->ndi, out::NdiCommand::SetEnd{number(args, "then_end")});
    } else if (op == "set_end") {
      out::send_ndi_command_blocking(*st->ndi, out::NdiCommand::SetEnd{number(args, "end")});
    } else if (op == "pause") {
      out::send_ndi_command_blocking(*st->ndi, out::NdiCommand::Pause{});
    } else if (op == "stop") {
      out::send_ndi_command_blocking(*st->ndi, out::NdiCommand::Stop{});
    } else if (op == "loop") {
      out::kvq_set_loop_override(*st->ndi->loop_overrides, args.value("id", ""), args.value("loop", false));
    } else if (op == "volume") {
      st->clip_volumes->with([&](auto& m) { m[args.value("id", "")] = args.value("volume", 1.0); });
    } else if (op == "runtime_path") {
      auto path = out::ndi_runtime_path();
      reply(id, path ? nlohmann::json(*path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null");
      return true;
    }
    reply(id, std::string("null"));
    return true;
  }
  if (cmd == "test_preview_set") {
    // The kvq video output's preview still, filled with one NV12 colour {"y","u","v"}.
    auto st = sh.state<vorn::AppState>();
    if (!st->kvq_video || !st->kvq_video->preview) {
      reply(id, vorn::Error("no kvq video output"));
      return true;
    }
    namespace engine = vorn::engine;
    engine::PreviewFrame frame;
    const std::size_t luma = std::size_t{engine::kPreviewWidth} * engine::kPreviewHeight;
    frame.data.assign(luma, static_cast<std::uint8_t>(args.value("y", 16)));
    for (std::size_t i = luma; i < engine::kPreviewBytes; i += 2) {
      frame.data.push_back(static_cast<std::uint8_t>(args.value("u", 128)));
      frame.data.push_back(static_cast<std::uint8_t>(args.value("v", 128)));
    }
    st->kvq_video->preview->store(std::move(frame));
    reply(id, std::string("null"));
    return true;
  }
  if (cmd == "test_record_outputs") {
    reply(id, transport_ops::record_outputs(*sh.state<vorn::AppState>(), write_line));
    return true;
  }
  if (cmd == "test_drop_output") {
    reply(id, transport_ops::drop_output(args.value("output", "")));
    return true;
  }
  if (cmd == "test_player") {
    reply(id, transport_ops::player_op(*sh.state<vorn::AppState>(), args, write_line));
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // --ca-file PATH: outgoing https trusts only this CA file (a test's own certificate).
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--ca-file") vorn::remote::set_http_ca_file(argv[i + 1]);
  }
  bool record_outputs = false;
  playback_ops::PlayerOptions player;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--xid") player.xid = std::strtoll(argv[i + 1], nullptr, 10);
    if (std::string(argv[i]) == "--mpv") player.fake = std::string(argv[i + 1]) == "fake";
    if (std::string(argv[i]) == "--outputs" && std::string(argv[i + 1]) == "record") record_outputs = true;
    if (std::string(argv[i]) == "--clock" && std::string(argv[i + 1]) == "virtual") playback_ops::use_virtual_clock();
  }
  // VORN_TESTHOST_KVQ_SENDER_FAILS: every kvq sender fails to be made, as when its sockets
  // cannot be bound.
  if (std::getenv("VORN_TESTHOST_KVQ_SENDER_FAILS")) {
    vorn::outputs::set_kvq_sender_factory([](const vorn::kvq::KvqSenderConfig&) -> vorn::kvq::Result<vorn::kvq::KvqSender> {
      return vorn::kvq::KvqError("bind ctrl socket: Too many open files");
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
