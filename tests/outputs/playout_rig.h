#pragma once
// One playout of the video output run on its own thread, as the output task would run it:
// a real sender, the command queue the test feeds, the recorded events.
#include <cstdio>
#include <future>

#include "output_fixture.h"

namespace outtest {

struct PlayoutRig {
  uint32_t width, height;
  EventLog events;
  std::shared_ptr<vorn::ClipVolumes> volumes = std::make_shared<vorn::ClipVolumes>();
  vorn::engine::SharedPreviewSlot preview = std::make_shared<vorn::engine::PreviewSlot>();
  Nv12Frame idle;
  std::string name;
  vorn::kvq::KvqSender sender;
  vorn::Sender<KvqCommand> tx;
  vorn::Receiver<KvqCommand> rx;
  MonoClock::time_point base = MonoClock::now();

  explicit PlayoutRig(uint32_t w = 96, uint32_t h = 90, uint8_t codec = 0)
      : width(w), height(h), idle(black_nv12_frame(w, h)), name(unique_name("playout")), sender(make(codec)) {
    auto [t, r] = vorn::bounded_channel<KvqCommand>(kCommandQueueCapacity);
    tx = std::move(t);
    rx = std::move(r);
  }
  ~PlayoutRig() { sender.stop_control(); }

  vorn::kvq::KvqSender make(uint8_t codec) const {
    auto s = vorn::kvq::KvqSender::create(vorn::kvq::KvqSenderConfig{
        .name = name, .width = width, .height = height, .codec = codec, .fec_n = 1});
    if (!s.ok()) std::abort();
    return s.value();
  }

  PlayoutContext context() {
    return PlayoutContext{.sender = sender,
                          .commands = rx,
                          .app = events.app(),
                          .volumes = volumes,
                          .preview = preview,
                          .width = width,
                          .height = height,
                          .time_base = base,
                          .idle_frame = idle};
  }

  // Runs `play(context)` on a thread of its own.
  std::future<ClipOutcome> start(std::function<ClipOutcome(const PlayoutContext&)> play) {
    return std::async(std::launch::async, [this, play = std::move(play)] {
      const PlayoutContext ctx = context();
      return play(ctx);
    });
  }
  void send(KvqCommand c) { ASSERT_TRUE(tx.try_send(std::move(c)) == vorn::SendStatus::Ok); }
  bool wait_receiver(std::chrono::milliseconds timeout = 3s) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (sender.udp_receivers() >= 1) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// The JSON lines of one "type" that a probe printed.
inline std::vector<nlohmann::json> probe_lines(kvqtest::Child& rx, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (auto& l : rx.out_lines()) {
    auto j = kvqtest::Child::parse(l);
    if (j.is_object() && j.value("type", "") == type) out.push_back(std::move(j));
  }
  return out;
}

// The mean luma (Y as coded, black 16) of each picture a dump of encoded units decodes to,
// in order (ffmpeg decodes the dump as the receiver got it); empty when it cannot be decoded.
inline std::vector<double> unit_lumas(const std::string& dump, uint32_t w, uint32_t h) {
  const std::string cmd =
      "ffmpeg -nostdin -v error -i '" + dump + "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::vector<double> out;
  const size_t luma = size_t{w} * h;
  std::vector<uint8_t> picture(luma + 2 * (size_t{(w + 1) / 2} * ((h + 1) / 2)));
  while (std::fread(picture.data(), 1, picture.size(), p) == picture.size()) {
    uint64_t sum = 0;
    for (size_t i = 0; i < luma; ++i) sum += picture[i];
    out.push_back(static_cast<double>(sum) / static_cast<double>(luma));
  }
  ::pclose(p);
  return out;
}

// The frames of an encoded stream without the black keyframes the output sends when idle,
// judged by what each unit decodes to (`lumas`, one per frame).
inline std::vector<nlohmann::json> without_idle_black(const std::vector<nlohmann::json>& frames,
                                                      const std::vector<double>& lumas) {
  std::vector<nlohmann::json> out;
  for (size_t i = 0; i < frames.size(); ++i)
    if (i >= lumas.size() || lumas[i] > 17.0) out.push_back(frames[i]);
  return out;
}

// FNV-1a 64 of a chunk's bytes as kvq-probe prints it (16 hex digits).
inline std::string fnv64_text(std::span<const float> samples) {
  uint64_t h = 0xcbf29ce484222325ull;
  const auto* p = reinterpret_cast<const uint8_t*>(samples.data());
  for (size_t i = 0; i < samples.size() * sizeof(float); ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace outtest
