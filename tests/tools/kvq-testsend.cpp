// kvq-testsend: a kvq sender driven by flags, for tests. The library's log records go to
// standard output as "LEVEL message" lines; its own events are JSON lines.
//
//   kvq-testsend --name N [--width W --height H --fps N/D --codec C --fec F --compress
//                --audio-only] [--hold S] [--stop-after S] [--status-every-ms K]
//                [--expiry-ms K] [--cycle-ms K]
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "kvq/lib.h"
#include "kvq_testrx/cli.h"

using namespace kvq_testrx;
using nlohmann::json;
namespace kvq = vorn::kvq;

namespace {

void install_stdout_logger() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto log = std::make_shared<spdlog::logger>("vorn_kvq", sink);
  log->set_pattern("%^%l%$ %v");
  log->flush_on(spdlog::level::trace);
  kvq::set_logger(log);
}

kvq::KvqSenderConfig config_from(const Args& args) {
  kvq::KvqSenderConfig c;
  c.name = args.str("--name", "Test");
  c.width = static_cast<uint32_t>(args.num("--width", 320));
  c.height = static_cast<uint32_t>(args.num("--height", 180));
  std::string fps = args.str("--fps", "30/1");
  auto slash = fps.find('/');
  c.fps_num = static_cast<uint32_t>(std::stoul(fps.substr(0, slash)));
  c.fps_den = slash == std::string::npos ? 1 : static_cast<uint32_t>(std::stoul(fps.substr(slash + 1)));
  c.codec = static_cast<uint8_t>(args.num("--codec", 0));
  c.fec_n = static_cast<uint8_t>(args.num("--fec", 4));
  c.compress = args.has("--compress");
  c.audio_only = args.has("--audio-only");
  return c;
}

nlohmann::json status_of(const kvq::KvqSender& s) {
  json receivers = json::array();
  for (auto& r : s.receiver_status()) {
    receivers.push_back(json{{"addr", r.addr ? json(*r.addr) : json(nullptr)},
                             {"has_latency", r.has_latency},
                             {"latency_ms", r.latency_ms},
                             {"transport", r.transport}});
  }
  return json{{"type", "status"},
              {"udp_receivers", s.udp_receivers()},
              {"shm_receivers", s.shm_receivers()},
              {"udp_max_latency_us", s.udp_max_latency_us()},
              {"shm_max_latency_us", s.shm_max_latency_us()},
              {"shm_present", s.shm_present()},
              {"receivers", receivers},
              {"notices", s.take_notices()}};
}

kvq::KvqTuning tuning_from(const Args& args) {
  kvq::KvqTuning t;
  if (args.has("--expiry-ms")) t.receiver_expiry = std::chrono::milliseconds(args.num("--expiry-ms", 10000));
  if (args.has("--cycle-ms")) t.cycle = std::chrono::milliseconds(args.num("--cycle-ms", 250));
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Args args(argc, argv, {"--compress", "--audio-only"});
    install_stdout_logger();
    auto created = kvq::KvqSender::create(config_from(args), tuning_from(args));
    if (!created) {
      emit(json{{"type", "create_failed"}, {"error", created.error().text()}});
      return 3;
    }
    kvq::KvqSender sender = created.value();
    emit(json{{"type", "ready"},
              {"data_port", sender.data_port()},
              {"ctrl_port", sender.ctrl_port()},
              {"stream_id", sender.stream_id()},
              {"shm_present", sender.shm_present()}});

    const auto start = std::chrono::steady_clock::now();
    const auto hold = std::chrono::duration<double>(args.real("--hold", 3.0));
    const bool stop_after = args.has("--stop-after");
    const auto stop_at = std::chrono::duration<double>(args.real("--stop-after", 0.0));
    bool stopped = false;
    const auto status_every = std::chrono::milliseconds(args.num("--status-every-ms", 0));
    auto next_status = start + status_every;
    while (std::chrono::steady_clock::now() - start < hold) {
      if (status_every.count() > 0 && std::chrono::steady_clock::now() >= next_status) {
        emit(status_of(sender));
        next_status += status_every;
      }
      if (stop_after && !stopped && std::chrono::steady_clock::now() - start >= stop_at) {
        sender.stop_control();
        stopped = true;
        emit(json{{"type", "stop_control"}, {"wall_ns", wall_ns()}, {"mono_ns", mono_ns()}});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!stopped) sender.stop_control();
    emit(json{{"type", "done"}});
    return 0;
  } catch (const std::exception& e) {
    emit(json{{"type", "error"}, {"reason", e.what()}});
    return 2;
  }
}
