// Encoder choice at start, the raw fallback, and rebuilding the video sender on
// Reconfigure: what receivers see, what the handle's cells hold, what is logged.
#include <fmt/format.h>

#include "kvq/proto.h"
#include "kvq/shm.h"
#include "output_fixture.h"
#include "outputs/kvq_stream.h"
#include "support/log_capture.h"
#include "tests/kvq/ring_view.h"

using namespace outtest;

namespace {

// The grey frame of the ring test is built with these same numbers, so it fits the output: in NV12
// that is 96 * 90 * 3 / 2 = 12960 bytes.
constexpr uint32_t kSmallW = 96, kSmallH = 90;

// A video output whose probe and sender factory the test may replace.
struct ReconfOutput {
  EventLog events;
  ScriptedPlayouts playouts;
  // The probe seam waits here. A gated start leaves the output standing in its first probe, so a
  // test can queue requests before start-up is over.
  Gate gate;
  // Guards probed alone: the probe seam appends to it while the test's thread may be reading it
  // through tried().
  std::mutex mu;
  std::vector<std::string> probed;
  // The probe seam reads this without the lock, so a test that replaces it does so before start().
  std::function<bool(std::string_view)> accept = [](std::string_view n) { return vorn::engine::probe_encoder(n, false); };
  // Counts calls of the factory, failed ones too. The sender made at start is the first, so one
  // applied reconfiguration or one fallback brings it to 2.
  std::atomic<int> senders_made{0};
  int fail_from = 1 << 30;  // the sender factory fails from this call on (0 is the first)
  std::string name = unique_name("reconf");
  std::shared_ptr<vorn::ClipVolumes> volumes = std::make_shared<vorn::ClipVolumes>();
  std::shared_ptr<KvqOutputHandle> h;

  // The seams capture this, so the object must stay where it is and outlive the output's use of
  // them; the destructor closes the output before the members go. The codec is a bare number
  // because the log lines and table rows speak in such numbers.
  void start(uint8_t codec, bool gated = false) {
    if (!gated) gate.open();
    KvqOutputSeams seams;
    seams.playouts = playouts.table();
    seams.probe = [this](std::string_view enc, bool vaapi) {
      EXPECT_FALSE(vaapi);
      // The wait comes before the name is recorded, so tried() stays empty while the gate is shut.
      gate.wait();
      {
        std::lock_guard lock(mu);
        probed.emplace_back(enc);
      }
      // Called after the lock is released, so a slow real probe does not hold up tried().
      return accept(enc);
    };
    seams.make_sender = [this](const vorn::kvq::KvqSenderConfig& c) -> vorn::kvq::Result<vorn::kvq::KvqSender> {
      // The comparison uses the count before the increment: with fail_from = 1, call 0 gives 0 >=
      // 1 and makes a sender, and call 1 gives 1 >= 1 and fails. The error text is looked for
      // again in the panic line of the test about a sender that cannot be rebuilt.
      if (senders_made++ >= fail_from) return vorn::kvq::KvqError("bind ctrl socket: Too many open files");
      return vorn::kvq::KvqSender::create(c);
    };
    h = create_kvq_sender(KvqOutputSpec{.name = name, .width = kSmallW, .height = kSmallH, .codec = vorn::kvq::Codec{codec},
                                        .bitrate_kbps = 3000, .gop_size = 60, .fec_n = 3},
                          events.app(), volumes, seams);
  }
  ~ReconfOutput() {
    // A test that leaves early on a failed ASSERT may not have opened its gate. Without this the
    // output could still be waiting in its probe while close_output runs.
    gate.open();
    close_output(h, volumes);
  }
  // Returning means that the request was made, not that it was applied, so the tests go on to wait
  // for a new stream id, a playout or the closed queue.
  void reconfigure(KvqReconfig rc) { run_task(kvq_request_reconfigure(*h, rc)); }
  void send(KvqCommand c) { send_kvq_command_blocking(*h, std::move(c)); }
  std::vector<std::string> tried() {
    std::lock_guard lock(mu);
    return probed;
  }
  uint32_t stream_id() { return h->sender->get().stream_id(); }
  // Waits until the handle's sender is another one than `id`.
  bool wait_new_stream(uint32_t id, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (stream_id() != id) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// Compares whole lines, so a line with another bitrate or more text after it counts as none. That
// lets a caller check both the exact wording and that it was logged once.
size_t count_lines(const vorn::testing::LogCapture& logs, const std::string& line) {
  size_t n = 0;
  for (auto& l : logs.lines()) n += l == line;
  return n;
}

}  // namespace

TEST(Reconfigure, IdleReconfigureSaysByeAndAnnouncesANewStream) {
  vorn::testing::LogCapture logs({"vorn_ziru::kvq"});
  ReconfOutput o;
  o.start(0);
  auto rx = probe({"recv", "--name", o.name, "--duration", "3", "--wait-bye"});
  ASSERT_TRUE(rx->wait_json("stream_info", 3s));
  // The probe must be counted as a receiver before the request goes out, or the old sender could
  // say its bye with nobody there to hear it.
  ASSERT_TRUE(wait_receivers(*o.h, 1));
  const auto before = o.h->sender->get();
  o.reconfigure(KvqReconfig{.bitrate_kbps = 8000, .gop_size = 30, .codec = vorn::kvq::Codec::Raw, .fec_n = 4});
  ASSERT_TRUE(o.wait_new_stream(before.stream_id()));
  // The 4 s are longer than the probe's own 3 s, so a missed bye shows in the summary below and
  // not as a probe still running.
  EXPECT_EQ(rx->wait_exit(4s), 0);
  // The receiver was told: the bye, then the stream info.
  auto summary = rx->wait_json("summary", 1s);
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["bye"], true);

  const auto after = o.h->sender->get();
  EXPECT_NE(after.ctrl_port(), before.ctrl_port());
  EXPECT_TRUE(after.shm_present());
  auto disc = probe({"discover", "--name", o.name, "--timeout", "1.2"});
  disc->wait_exit(3s);
  // The old stream may announce once more while its control thread winds down (on a
  // loaded machine that last announce can land after the new stream's first); after that
  // only the new one is heard.
  size_t old_ones = 0, new_ones = 0;
  for (auto& a : disc->json_lines("announce")) {
    // Ids are announced as eight hex digits with leading zeros, so 42 would read 0x0000002a. An id
    // that is not the new one must be the old one; a third stream fails the test.
    if (a["stream_id"] == fmt::format("0x{:08x}", after.stream_id())) {
      EXPECT_EQ(a["ctrl_port"], after.ctrl_port());
      ++new_ones;
    } else {
      EXPECT_EQ(a["stream_id"], fmt::format("0x{:08x}", before.stream_id()));
      ++old_ones;
    }
  }
  EXPECT_GE(new_ones, 1u);
  EXPECT_LE(old_ones, 1u);
  EXPECT_EQ(count_lines(logs, "INFO [KVQ] reconfigured: codec=0, bitrate=8000, gop=30, fec_n=4"), 1u);
  EXPECT_FALSE(o.h->detected_encoder->get().has_value());
  EXPECT_TRUE(o.tried().empty());  // raw needs no probe
}

TEST(Reconfigure, TwoPendingRequestsApplyTheSecondOnce) {
  vorn::testing::LogCapture logs({"vorn_ziru::kvq"});
  ReconfOutput o;
  // Refusing all but the last name of the H.264 list makes start-up walk the whole list, whatever
  // hardware the machine has.
  o.accept = [](std::string_view n) { return n == "libx264"; };
  o.start(1, /*gated=*/true);
  // Readable while the gate is shut, since the configured sender is in its cell before the encoder
  // has been chosen.
  const uint32_t first = o.stream_id();
  o.reconfigure(KvqReconfig{.bitrate_kbps = 1000, .gop_size = 10, .codec = vorn::kvq::Codec::H265, .fec_n = 2});
  o.reconfigure(KvqReconfig{.bitrate_kbps = 5000, .gop_size = 50, .codec = vorn::kvq::Codec::Raw, .fec_n = 5});
  // The cell holds one request, and the second has replaced the first whole: nothing of 1000, 10,
  // H265 and 2 is left.
  EXPECT_EQ(o.h->pending_reconfig->get(), (KvqReconfig{5000, 50, vorn::kvq::Codec::Raw, 5}));
  o.gate.open();
  ASSERT_TRUE(o.wait_new_stream(first));
  // Time for a wrong second application to show itself before the lines and senders are counted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_lines(logs, "INFO [KVQ] reconfigured: codec=0, bitrate=5000, gop=50, fec_n=5"), 1u);
  size_t reconfigured = 0;
  for (auto& l : logs.lines()) reconfigured += l.starts_with("INFO [KVQ] reconfigured:");
  EXPECT_EQ(reconfigured, 1u);
  // One sender from the start and one from the reconfiguration. Applying the H265 request as well
  // would have made a third and added hevc names to the probed list.
  EXPECT_EQ(o.senders_made.load(), 2);
  EXPECT_FALSE(o.h->pending_reconfig->get().has_value());
  EXPECT_FALSE(o.h->detected_encoder->get().has_value());
  // Start-up tried the H.264 list; the raw reconfiguration probed nothing.
  EXPECT_EQ(o.tried(), (std::vector<std::string>{"h264_nvenc", "h264_videotoolbox", "libx264"}));
}

TEST(Reconfigure, AReconfigureBehindAPlayIsAppliedBeforeTheClipStarts) {
  vorn::testing::LogCapture logs({"vorn_ziru::kvq"});
  ReconfOutput o;
  o.accept = [](std::string_view n) { return n == "libx264"; };
  o.start(1, /*gated=*/true);
  const uint32_t first = o.stream_id();
  // The Play is queued ahead of the request while start-up stands at the gate. Taken strictly in
  // queue order, the clip would start with the H.264 settings.
  o.send(KvqCommand::Play{request("a")});
  o.reconfigure(KvqReconfig{.bitrate_kbps = 4000, .gop_size = 20, .codec = vorn::kvq::Codec::Raw, .fec_n = 4});
  o.gate.open();
  // The clip starts on the new raw sender: no encoder named by the old settings stays.
  ASSERT_TRUE(o.playouts.wait_calls(1));
  // No wait for a new stream here: the playout has been called by now, so the sender must already
  // have been replaced.
  EXPECT_NE(o.stream_id(), first);
  EXPECT_EQ(o.playouts.calls()[0].kind, "raw");
  EXPECT_FALSE(o.h->pending_reconfig->get().has_value());
  EXPECT_FALSE(o.h->detected_encoder->get().has_value());
  EXPECT_EQ(count_lines(logs, "INFO [KVQ] reconfigured: codec=0, bitrate=4000, gop=20, fec_n=4"), 1u);
}

TEST(Reconfigure, AReconfigureWhoseMessageWasLostIsAppliedWhenTheOutputGoesIdle) {
  vorn::testing::LogCapture logs({"vorn_ziru::kvq"});
  ReconfOutput o;
  o.accept = [](std::string_view n) { return n == "libx264"; };
  o.start(1);
  const uint32_t first = o.stream_id();
  // The record alone, as when its message was taken by a playout that ignored it; the
  // clip then ends by itself.
  o.playouts.script(ClipOutcome::Ended{{}});
  // Writing the cell directly goes round kvq_request_reconfigure, so no message about it is
  // queued. The Play below is all the output is sent, and the settings can come from the cell
  // alone.
  o.h->pending_reconfig->set(KvqReconfig{.bitrate_kbps = 4000, .gop_size = 20, .codec = vorn::kvq::Codec::Raw, .fec_n = 4});
  o.send(KvqCommand::Play{request("a")});
  ASSERT_TRUE(o.wait_new_stream(first));
  EXPECT_FALSE(o.h->pending_reconfig->get().has_value());
  EXPECT_FALSE(o.h->detected_encoder->get().has_value());
}

TEST(Reconfigure, NoWorkingEncoderAtStartFallsBackToARawSenderWithItsRing) {
  vorn::testing::LogCapture logs({"vorn_ziru::kvq"});
  ReconfOutput o;
  o.accept = [](std::string_view) { return false; };
  o.start(1);
  // The count of senders is watched instead of the stream id, because an ungated start may have
  // replaced its first sender before the test could read an id.
  const auto deadline = Clock::now() + 3s;
  while (o.senders_made.load() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(400ms);  // the replaced sender's last announce has gone by
  auto rx = probe({"join", "--name", o.name, "--duration", "0.6"});
  auto info = rx->wait_json("stream_info", 3s);
  ASSERT_TRUE(info);
  rx->wait_exit(3s);
  // The warning names the codec that was asked for, 1, while the stream info that receivers get
  // says 0.
  EXPECT_EQ(count_lines(logs, "WARN [KVQ] no working encoder found for codec=1; falling back to NV12"), 1u);
  EXPECT_EQ(o.tried(), (std::vector<std::string>{"h264_nvenc", "h264_videotoolbox", "libx264"}));
  EXPECT_EQ((*info)["codec"], 0);
  // The configured H.264 sender has no ring, so this also shows that the fallback made a new raw
  // sender and did not just relabel the old one.
  EXPECT_TRUE(o.h->sender->get().shm_present());
  EXPECT_FALSE(o.h->detected_encoder->get().has_value());
  EXPECT_EQ(o.senders_made.load(), 2);  // the configured one, then the raw one
  o.send(KvqCommand::Play{request("a")});
  ASSERT_TRUE(o.playouts.wait_calls(1));
  EXPECT_EQ(o.playouts.calls()[0].kind, "raw");
}

TEST(Reconfigure, EncoderChoiceFollowsTheRequestedCodec) {
  struct Row {
    const char* what;
    uint8_t codec;
    bool real_probe;  // Debian's FFmpeg: libx264 and libx265 work, the hardware ones fail
    std::vector<std::string> tried;
    std::optional<std::string> detected;
    // The codec in force after the choice, which may differ from the one requested: 7 becomes 1
    // through the H.264 list, and 1 becomes 0 when no encoder works.
    uint8_t effective;
    bool warns;
  };
  const Row rows[] = {
      {"h265 on the real probe", 2, true, {"hevc_nvenc", "hevc_videotoolbox", "libx265"}, "libx265", 2, false},
      {"h264 on the real probe", 1, true, {"h264_nvenc", "h264_videotoolbox", "libx264"}, "libx264", 1, false},
      {"an unknown codec takes the H.264 list", 7, true, {"h264_nvenc", "h264_videotoolbox", "libx264"}, "libx264", 1,
       false},
      {"nothing works", 1, false, {"h264_nvenc", "h264_videotoolbox", "libx264"}, std::nullopt, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    vorn::testing::LogCapture logs({"vorn_ziru::kvq"});
    ReconfOutput o;
    if (!row.real_probe) o.accept = [](std::string_view) { return false; };
    // A raw start probes nothing, so the names in tried() come from the reconfiguration alone.
    o.start(0);
    const uint32_t first = o.stream_id();
    o.reconfigure(KvqReconfig{.bitrate_kbps = 6000, .gop_size = 25, .codec = vorn::kvq::Codec{row.codec}, .fec_n = 2});
    // Longer than the default 3 s, as the real probe may have to try three encoders before the
    // sender is replaced.
    ASSERT_TRUE(o.wait_new_stream(first, 10s));
    // The wait above ends as soon as the sender cell changes; this leaves time for the log line
    // and the other cells.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(o.tried(), row.tried);
    EXPECT_EQ(o.h->detected_encoder->get(), row.detected);
    // The two lines carry different numbers. When nothing works, this one says codec=0 and the
    // warning says codec=1; for codec 7 this one says codec=1 and there is no warning.
    EXPECT_EQ(count_lines(logs, fmt::format("INFO [KVQ] reconfigured: codec={}, bitrate=6000, gop=25, fec_n=2",
                                            row.effective)),
              1u);
    EXPECT_EQ(count_lines(logs, fmt::format("WARN [KVQ] no working encoder found for codec={}; falling back to NV12",
                                            row.codec)),
              row.warns ? 1u : 0u);
    // An encoded sender has no ring.
    EXPECT_EQ(o.h->sender->get().shm_present(), row.effective == 0);
    o.send(KvqCommand::Play{request("a")});
    ASSERT_TRUE(o.playouts.wait_calls(1));
    auto call = o.playouts.calls()[0];
    // The clip must get the chosen encoder together with the new bitrate and GOP; with no encoder
    // it must go to the raw playout.
    if (row.detected) {
      ASSERT_EQ(call.kind, "encoded");
      EXPECT_EQ(call.encoded->encoder.name, *row.detected);
      EXPECT_FALSE(call.encoded->encoder.vaapi);
      EXPECT_EQ(vorn::kvq::wire(call.encoded->codec), row.effective);
      EXPECT_EQ(call.encoded->bitrate_kbps, 6000u);
      EXPECT_EQ(call.encoded->gop_size, 25u);
    } else {
      EXPECT_EQ(call.kind, "raw");
    }
  }
}

TEST(Reconfigure, RawToRawKeepsTheRingForTheNewSender) {
  ReconfOutput o;
  o.start(0);
  // The region is named after the output and not the stream, so the old and the new sender share
  // one name. The old one's teardown must not remove what the new one uses.
  const std::string region = vorn::kvq::shm_region_name(o.name);
  ASSERT_TRUE(kvqtest::shm_exists(region));
  std::this_thread::sleep_for(600ms);  // the first idle tick has sent its black frame
  const uint32_t first = o.stream_id();
  o.reconfigure(KvqReconfig{.bitrate_kbps = 8000, .gop_size = 30, .codec = vorn::kvq::Codec::Raw, .fec_n = 4});
  ASSERT_TRUE(o.wait_new_stream(first));
  std::this_thread::sleep_for(400ms);  // the old sender is gone by now
  ASSERT_TRUE(kvqtest::shm_exists(region));
  ASSERT_TRUE(kvqtest::sem_exists(region));
  {
    kvqtest::RingView ring(region);
    ASSERT_TRUE(ring.ok());
    // Looked at after the old sender has gone: a ring it had marked closed would still exist by
    // name, so the checks above would not notice.
    EXPECT_EQ(ring.u8(26), 0) << "closed";
  }
  auto shm = probe({"shm", "--name", o.name, "--register", "--frames", "2", "--duration", "3"});
  ASSERT_TRUE(shm->wait_json("shm_header", 3s));
  std::this_thread::sleep_for(300ms);  // registered
  const Nv12Frame f = grey_frame(kSmallW, kSmallH, 77);
  o.playouts.script(ScriptedPlayouts::Step{std::nullopt, {f, f}});  // then plays on
  o.send(KvqCommand::Play{request("a")});
  EXPECT_EQ(shm->wait_exit(4s), 0);
  o.send(KvqCommand::Stop{});
  auto frames = shm->json_lines("shm_frame");
  ASSERT_GE(frames.size(), 1u);
  // The first frame seen must be the grey one, byte for byte by its hash. A black idle frame
  // arriving after the probe registered would take its place and fail here.
  EXPECT_EQ(frames[0]["fnv64"], fmt::format("{:016x}", vorn::kvq::fnv1a64(f)));
  for (auto& v : shm->json_lines("violation")) ADD_FAILURE() << v.dump();
}

TEST(Reconfigure, ASenderThatCannotBeRebuiltEndsTheOutput) {
  vorn::testing::LogCapture logs({"vorn_ziru"});
  ReconfOutput o;
  o.fail_from = 1;  // the configured sender is made; the reconfigured one fails
  o.start(0);
  o.reconfigure(KvqReconfig{.bitrate_kbps = 8000, .gop_size = 30, .codec = vorn::kvq::Codec::Raw, .fec_n = 4});
  // The thread ends: its queue closes, so later sends return at once.
  const auto deadline = Clock::now() + 3s;
  while (!o.h->commands.is_closed() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(o.h->commands.is_closed());
  bool found = false;
  // The panic line is matched by its start and by the error text, leaving out the source location
  // between them. The text is the one the sender factory returned.
  for (auto& l : logs.lines())
    found |= l.starts_with("ERROR panic: panicked at ") &&
             l.find("KvqSender::new on reconfigure: KvqError(\"bind ctrl socket: Too many open files\")") !=
                 std::string::npos;
  EXPECT_TRUE(found);
  const auto t0 = Clock::now();
  // Twenty sends and a stop share the 100 ms below, so even one that waited for room or for a
  // reply from the ended thread would be likely to break the limit.
  for (int i = 0; i < 20; ++i) o.send(KvqCommand::Play{request("late")});
  run_task(kvq_stop(*o.h));
  EXPECT_LT(Clock::now() - t0, 100ms);
  EXPECT_TRUE(o.playouts.calls().empty());
}

TEST(Reconfigure, NoticesReachTheConsoleInOrderAlsoAfterAReconfiguration) {
  ReconfOutput o;
  o.start(0);
  // A failed ASSERT in here leaves only the lambda, not the test; the count of 4 at the end would
  // then fail as well.
  auto notices_from = [&](const std::string& a, const std::string& b) {
    // Events add up over both rounds, so the two new ones are found by position: at 0 and 1 in the
    // first round, at 2 and 3 in the second.
    const size_t before = o.events.named("vorn-notify").size();
    auto p1 = probe({"join", "--name", o.name, "--notice", a, "--duration", "0.4"});
    // The second probe starts only once the first has its stream info, which fixes the order in
    // which the notices are sent.
    ASSERT_TRUE(p1->wait_json("stream_info", 3s));
    auto p2 = probe({"join", "--name", o.name, "--notice", b, "--duration", "0.4"});
    ASSERT_TRUE(p2->wait_json("stream_info", 3s));
    const auto sent = Clock::now();
    ASSERT_TRUE(o.events.wait("vorn-notify", before + 2, 2s));
    auto got = o.events.named("vorn-notify");
    ASSERT_EQ(got.size(), before + 2);
    EXPECT_EQ(got[before].payload, (nlohmann::json{{"source", "OBS"}, {"severity", "info"}, {"message", a}}));
    EXPECT_EQ(got[before + 1].payload, (nlohmann::json{{"source", "OBS"}, {"severity", "info"}, {"message", b}}));
    EXPECT_LT(got[before + 1].at - sent, 600ms);
    p1->wait_exit(2s);
    p2->wait_exit(2s);
  };
  notices_from("first notice", "second notice");
  const uint32_t first = o.stream_id();
  o.reconfigure(KvqReconfig{.bitrate_kbps = 8000, .gop_size = 30, .codec = vorn::kvq::Codec::Raw, .fec_n = 4});
  ASSERT_TRUE(o.wait_new_stream(first));
  std::this_thread::sleep_for(400ms);  // the old stream's last announce has gone by
  notices_from("third notice", "fourth notice");
  // Two rounds of two: no notice was delivered twice or repeated by the rebuilt sender.
  EXPECT_EQ(o.events.named("vorn-notify").size(), 4u);
}
