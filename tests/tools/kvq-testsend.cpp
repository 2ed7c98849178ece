// kvq-testsend: a kvq sender driven by flags, for tests. The library's log records go to
// standard output as "LEVEL message" lines; its own events are JSON lines.
//
//   kvq-testsend --name N [--width W --height H --fps N/D --codec C --fec F --compress
//                --audio-only] [--hold S] [--stop-after S] [--status-every-ms K]
//                [--expiry-ms K] [--cycle-ms K]
//                [--wait-receivers N] [--frames F --rate R --frame-bytes B
//                 (--pattern | --random | --black) --mode video|shm|encoded|kind --kind K]
//                [--audio-chunks C]
// With frames or audio chunks it sends them (video and audio on two threads), printing each
// frame's and chunk's FNV-1a hash, then calls close_stream and stop_control.
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "kvq_testrx/testrx.h"

#include "kvq/lib.h"
#include "kvq_testrx/cli.h"

using namespace kvq_testrx;
using nlohmann::json;
namespace kvq = vorn::kvq;

namespace {

// Creates one sender from the flags, reports its ports, and then follows one of two paths in main.
// With frames or audio chunks it waits a limited time for receivers, sends video on the main
// thread and audio on a second one, and joins that thread before closing the stream. Otherwise it
// holds the sender open, printing status at intervals and stopping control early if asked. The
// logger is installed before the sender is created, so records from its creation reach standard
// output too, and it flushes at every level so that they appear at once.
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
  // "30000/1001" gives 30000 over 1001, and a plain "25" gives 25 over 1. Text that is not a
  // number makes std::stoul throw, which main reports with exit status 2.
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
    // A receiver without an address is printed with null, so the key is present either way.
    receivers.push_back(json{{"addr", r.addr ? json(*r.addr) : json(nullptr)},
                             {"has_latency", r.has_latency},
                             {"latency_ms", r.latency_ms},
                             {"transport", r.link}});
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

// Only the flags that are given replace a value; the rest keep the defaults of KvqTuning.
kvq::KvqTuning tuning_from(const Args& args) {
  kvq::KvqTuning t;
  if (args.has("--expiry-ms")) t.receiver_expiry = std::chrono::milliseconds(args.num("--expiry-ms", 10000));
  if (args.has("--cycle-ms")) t.cycle = std::chrono::milliseconds(args.num("--cycle-ms", 250));
  return t;
}

// The content depends only on the flags, the index and the size, so a repeated run produces the
// same bytes and hashes.
std::vector<uint8_t> make_frame(const Args& args, uint32_t i, size_t bytes, uint32_t w, uint32_t h) {
  std::vector<uint8_t> f(bytes);
  if (args.has("--random")) {
    // The seed comes from the index: frame 0 uses 1 and frame 1 uses 7920, so frames differ
    // without depending on how many were made before.
    std::mt19937 rng(i * 7919 + 1);
    for (auto& b : f) b = static_cast<uint8_t>(rng());
  } else if (args.has("--black")) {
    // Black in planar YUV with limited range: luma 16, then chroma 128. At 320 by 180 that is
    // 57,600 bytes of 16, and the default size leaves 28,800 bytes of 128.
    const size_t y = size_t{w} * h;
    for (size_t k = 0; k < f.size(); ++k) f[k] = k < y ? 16 : 128;
  } else {
    // This is also the default when no content flag is given. Values wrap at 256, and each frame
    // is shifted by 31: frame 1 starts with 31, 38, 45.
    for (size_t k = 0; k < f.size(); ++k) f[k] = static_cast<uint8_t>((i * 31 + k * 7) & 0xFF);
  }
  return f;
}

void send_frames(const Args& args, const kvq::KvqSender& s, const kvq::KvqSenderConfig& c) {
  const uint32_t frames = static_cast<uint32_t>(args.num("--frames", 0));
  const double rate = args.real("--rate", 30.0);
  // Widened to 64 bits before multiplying, so large dimensions do not overflow. 320 by 180 gives
  // 86,400 bytes.
  const size_t bytes = static_cast<size_t>(args.num("--frame-bytes", int64_t{c.width} * c.height * 3 / 2));
  const std::string mode = args.str("--mode", "video");
  const uint8_t kind = static_cast<uint8_t>(args.num("--kind", 1));
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < frames; ++i) {
    // Each time is counted from the start and not from the previous frame, so a slow send does not
    // push back the whole schedule; late frames go out without a wait.
    std::this_thread::sleep_until(start + std::chrono::duration<double>(i / rate));
    const auto frame = make_frame(args, i, bytes, c.width, c.height);
    // Timestamps start at 0 and follow the index, not the clock: at rate 30, frame 1 has
    // 33,333,333 ns.
    const uint64_t pts = static_cast<uint64_t>(i * 1e9 / rate);
    if (mode == "shm") {
      s.send_video_shm(pts, frame);
    } else if (mode == "encoded") {
      s.send_encoded(pts, frame);
    } else if (mode == "kind") {
      s.send_with_kind(pts, frame, kind);
    } else {
      // A mode that matches none of the names above is sent as plain video as well.
      s.send_video(pts, frame);
    }
    emit(json{{"type", "sent_frame"}, {"index", i}, {"pts", pts}, {"bytes", frame.size()},
              {"fnv64", hex64(fnv1a64(frame))}});
  }
}

void send_chunks(const Args& args, const kvq::KvqSender& s) {
  const uint32_t chunks = static_cast<uint32_t>(args.num("--audio-chunks", 0));
  const size_t floats = static_cast<size_t>(args.num("--chunk-floats", 3200));
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t c = 0; c < chunks; ++c) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(33'333) * c);
    std::vector<float> samples(floats);
    // The phase runs on across chunks: with 3200 floats, chunk 1 starts at position 3200, so there
    // is no jump between chunks.
    for (size_t k = 0; k < floats; ++k) samples[k] = static_cast<float>(std::sin(0.01 * double(c * floats + k)) * 0.5);
    const uint64_t pts = uint64_t{c} * 33'333'333;
    s.send_audio(pts, samples);
    // The hash covers the floats as they lie in memory, 12,800 bytes for 3200 of them, so it
    // depends on the byte order of the machine.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 4);
    emit(json{{"type", "sent_audio"}, {"index", c}, {"pts", pts}, {"floats", floats}, {"fnv64", hex64(fnv1a64(bytes))}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Args args(argc, argv, {"--compress", "--audio-only", "--pattern", "--random", "--black"});
    install_stdout_logger();
    const kvq::KvqSenderConfig config = config_from(args);
    auto created = kvq::KvqSender::create(config, tuning_from(args));
    if (!created) {
      // Exit status 3 tells a sender that could not be created from an exception, which gives 2.
      emit(json{{"type", "create_failed"}, {"error", created.error().text()}});
      return 3;
    }
    kvq::KvqSender sender = created.value();
    emit(json{{"type", "ready"},
              {"data_port", sender.data_port()},
              {"ctrl_port", sender.ctrl_port()},
              {"stream_id", sender.stream_id()},
              {"shm_present", sender.shm_present()}});

    if (args.has("--frames") || args.has("--audio-chunks")) {
      const uint32_t want = static_cast<uint32_t>(args.num("--wait-receivers", 0));
      const auto wait_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // After ten seconds sending starts even with too few receivers; the count printed next shows
      // how many there were. A wanted count of 0 does not wait.
      while (sender.udp_receivers() < want && std::chrono::steady_clock::now() < wait_end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      emit(json{{"type", "receivers"}, {"udp_receivers", sender.udp_receivers()}});
      // The thread uses `args` and `sender` by reference and must be joined before they go. With
      // no chunks asked for it ends at once.
      std::thread audio([&] { send_chunks(args, sender); });
      send_frames(args, sender, config);
      audio.join();
      // Comes after both senders are finished, so no frame or chunk is sent on a closed stream.
      sender.close_stream();
      emit(json{{"type", "closed"}});
      sender.stop_control();
      emit(json{{"type", "done"}});
      return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto hold = std::chrono::duration<double>(args.real("--hold", 3.0));
    const bool stop_after = args.has("--stop-after");
    const auto stop_at = std::chrono::duration<double>(args.real("--stop-after", 0.0));
    bool stopped = false;
    const auto status_every = std::chrono::milliseconds(args.num("--status-every-ms", 0));
    auto next_status = start + status_every;
    while (std::chrono::steady_clock::now() - start < hold) {
      // An interval of 0, the default, turns status lines off. The next time advances by the
      // interval rather than from now, so the pace does not drift.
      if (status_every.count() > 0 && std::chrono::steady_clock::now() >= next_status) {
        emit(status_of(sender));
        next_status += status_every;
      }
      // `stopped` makes this happen once. The loop then goes on until --hold is over, still
      // printing status if asked.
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
