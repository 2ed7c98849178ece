// The send rule of the output queues and the small handle operations.
#include "output_fixture.h"
#include "outputs/output_size.h"
#include "outputs/status.h"
#include "support/log_capture.h"

using namespace outtest;

namespace {

// Gives a handle and the receiving end of its queue with no output task behind it. Messages stay
// queued until the test takes them, so a test plays the task's part through rx.
std::pair<std::shared_ptr<KvqOutputHandle>, vorn::Receiver<KvqCommand>> bare_handle() {
  auto sender = vorn::kvq::KvqSender::create(
      vorn::kvq::KvqSenderConfig{.name = unique_name("handle"), .width = 96, .height = 90, .codec = 1, .fec_n = 1});
  // An ASSERT would not compile here, because it returns without a value and this function returns
  // a pair.
  EXPECT_TRUE(sender.ok());
  auto out = new_kvq_handle(sender.value());
  out.first->sender->get().stop_control();
  return out;
}

}  // namespace

TEST(Handles, ANinthSendWaitsForRoomAndASendAfterTheTaskReturnsAtOnce) {
  auto [h, rx] = bare_handle();
  // These eight fill the queue. None of them may wait, or the test would hang here, since nothing
  // is reading yet.
  for (int i = 0; i < 8; ++i) run_task(kvq_pause(*h));
  std::atomic<bool> ninth_done{false};
  // The thread holds its own shared_ptr to the handle, but ninth_done by reference, so it must be
  // joined before this scope ends.
  std::thread ninth([&, h = h] {
    run_task(kvq_stop(*h));
    ninth_done = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(ninth_done);
  ASSERT_TRUE(rx.try_recv());  // the task takes one: room for the ninth
  ninth.join();
  // Seven of the first eight are left, plus the Stop that has just found room.
  EXPECT_EQ(rx.size(), 8u);
  // Messages from one caller come in the order sent.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(rx.try_recv()->is<KvqCommand::Pause>());
  EXPECT_TRUE(rx.try_recv()->is<KvqCommand::Stop>());

  rx.close();  // the task has ended
  const auto t0 = Clock::now();
  // Twenty exceeds the queue's eight places: if a closed queue still took messages, the ninth play
  // would wait forever, as nobody receives.
  for (int i = 0; i < 20; ++i) run_task(kvq_play(*h, request("x")));
  send_kvq_command_blocking(*h, KvqCommand::Stop{});
  EXPECT_LT(Clock::now() - t0, 200ms);
}

TEST(Handles, PlayAndMixClearTheLoopOverrideOfTheirId) {
  auto [h, rx] = bare_handle();
  kvq_set_loop_override(*h->loop_overrides, "a", false);
  kvq_set_loop_override(*h->loop_overrides, "b", true);
  kvq_set_loop_override(*h->loop_overrides, "b", false);  // replaced
  run_task(kvq_play(*h, request("a")));
  // Only the entry of "a" is gone. The false under "b" also shows that the second set overwrote
  // the first.
  EXPECT_EQ(h->loop_overrides->get(), (std::map<std::string, bool>{{"b", false}}));
  MixRequest m;
  m.id = "b";
  run_task(kvq_mix(*h, m));
  EXPECT_TRUE(h->loop_overrides->get().empty());
  run_task(kvq_mix(*h, m));  // no override: nothing to remove
  // The queue holds Play, Mix, Mix at this point; the last one stays unread.
  auto play = rx.try_recv();
  ASSERT_TRUE(play && play->is<KvqCommand::Play>());
  EXPECT_EQ(play->get_if<KvqCommand::Play>()->request, request("a"));
  EXPECT_TRUE(rx.try_recv()->is<KvqCommand::Mix>());
}

TEST(Handles, ReconfigureTwiceKeepsTheSecondAndQueuesTwoMessages) {
  auto [h, rx] = bare_handle();
  run_task(kvq_request_reconfigure(*h, KvqReconfig{1000, 10, vorn::kvq::Codec::H264, 2}));
  run_task(kvq_request_reconfigure(*h, KvqReconfig{2000, 20, vorn::kvq::Codec::H265, 3}));
  // The settings sit in one slot that the later call overwrites, so they are already the second
  // set while the first message is still unread.
  EXPECT_EQ(h->pending_reconfig->get(), (KvqReconfig{2000, 20, vorn::kvq::Codec::H265, 3}));
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_TRUE(rx.try_recv()->is<KvqCommand::Reconfigure>());
  EXPECT_TRUE(rx.try_recv()->is<KvqCommand::Reconfigure>());
  // The other operations send what they name.
  run_task(kvq_stop_mix(*h, "m"));
  run_task(kvq_set_end(*h, 4.5));
  // An absent end is a message of its own, not a call that sends nothing.
  run_task(kvq_set_end(*h, std::nullopt));
  // get_if points into the temporary message from try_recv, which dies with the full expression,
  // so the pointer must not be kept for a later line.
  EXPECT_EQ(rx.try_recv()->get_if<KvqCommand::StopMix>()->id, "m");
  EXPECT_EQ(rx.try_recv()->get_if<KvqCommand::SetEnd>()->end_secs, 4.5);
  EXPECT_EQ(rx.try_recv()->get_if<KvqCommand::SetEnd>()->end_secs, std::nullopt);
}

TEST(Handles, NdiOperationsClearOverridesAndSendInOrder) {
  auto [h, rx] = new_ndi_handle();
  kvq_set_loop_override(*h->loop_overrides, "n", true);
  run_task(ndi_play(*h, request("n")));
  EXPECT_TRUE(h->loop_overrides->get().empty());
  run_task(ndi_set_end(*h, 2.0));
  run_task(ndi_pause(*h));
  run_task(ndi_stop(*h));
  EXPECT_TRUE(rx.try_recv()->is<NdiCommand::Play>());
  EXPECT_EQ(rx.try_recv()->get_if<NdiCommand::SetEnd>()->end_secs, 2.0);
  EXPECT_TRUE(rx.try_recv()->is<NdiCommand::Pause>());
  EXPECT_TRUE(rx.try_recv()->is<NdiCommand::Stop>());
}

TEST(OutputSize, MadeSaneOnceAndWarnedOncePerSize) {
  struct Row {
    uint32_t w, h, want_w, want_h;
  };
  // Each side is rounded down to even and held within 16 to 7680 for the width, 16 to 4320 for the
  // height: 17 becomes 16, 15 is raised to 16, 4321 becomes 4320.
  const Row rows[] = {
      {1920, 1080, 1920, 1080}, {1921, 0, 1920, 16},    {0, 0, 16, 16},         {15, 17, 16, 16},
      {641, 361, 640, 360},     {7681, 4321, 7680, 4320}, {UINT32_MAX, UINT32_MAX, 7680, 4320}, {16, 4320, 16, 4320},
  };
  vorn::testing::LogCapture logs({"vorn_ziru"});
  for (const auto& r : rows) {
    EXPECT_EQ(sane_output_size(r.w, r.h), (OutputSize{r.want_w, r.want_h})) << r.w << "x" << r.h;
    EXPECT_EQ(sane_output_size(r.w, r.h), (OutputSize{r.want_w, r.want_h}));  // a second output, same size
  }
  std::vector<std::string> warned;
  for (auto& l : logs.lines())
    if (l.starts_with("WARN ")) warned.push_back(l);
  // Six adjusted sizes give six lines although each was asked for twice. The requested size is
  // what counts: 0x0 and 15x17 both end at 16x16, yet each has its own warning.
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "WARN [startup] output size 1921x0 adjusted to 1920x16",
                        "WARN [startup] output size 0x0 adjusted to 16x16",
                        "WARN [startup] output size 15x17 adjusted to 16x16",
                        "WARN [startup] output size 641x361 adjusted to 640x360",
                        "WARN [startup] output size 7681x4321 adjusted to 7680x4320",
                        "WARN [startup] output size 4294967295x4294967295 adjusted to 7680x4320",
                    }));
}

TEST(Status, LatenciesInMillisecondsAndRecordsInKeyOrder) {
  // Zero means no latency. Anything else is rounded to the nearest millisecond with halves going
  // up, but never below 1: 499 gives 1, 1499 gives 1, 2500 gives 3. The largest value catches a
  // 32-bit overflow, where adding 500 before dividing would wrap to 499.
  const std::pair<uint32_t, std::optional<uint32_t>> rows[] = {
      {0, std::nullopt}, {1, 1}, {499, 1}, {700, 1}, {1499, 1}, {1500, 2}, {2500, 3}, {UINT32_MAX, 4294967}};
  for (auto [us, ms] : rows) EXPECT_EQ(latency_ms_from_us(us), ms) << us;

  // Fields not named here keep their defaults: counts of 0 and ndi_available true. An empty
  // latency is written as null, not left out.
  EXPECT_EQ(vorn::json::to_json(OutputStatus{.shm_available = true, .kvq_video_receivers = 2, .udp_latency_ms = 5}),
            R"({"shm_available":true,"kvq_video_receivers":2,"kvq_audio_receivers":0,"kvq_shm_receivers":0,)"
            R"("ndi_available":true,"shm_latency_ms":null,"udp_latency_ms":5})");
  EXPECT_EQ(vorn::json::to_json(std::vector<ReceiverInfo>{{"video", "UDP", "127.0.0.1:4000", 1},
                                                          {"video", "SHM", std::nullopt, std::nullopt}}),
            R"([{"stream":"video","transport":"UDP","addr":"127.0.0.1:4000","latency_ms":1},)"
            R"({"stream":"video","transport":"SHM","addr":null,"latency_ms":null}])");
  // Before the outputs exist, the status reads as outputs without receivers.
  vorn::AppState empty;
  EXPECT_EQ(vorn::json::to_json(output_status(empty)),
            R"({"shm_available":false,"kvq_video_receivers":0,"kvq_audio_receivers":0,"kvq_shm_receivers":0,)"
            R"("ndi_available":true,"shm_latency_ms":null,"udp_latency_ms":null})");
  EXPECT_TRUE(kvq_receiver_list(empty).empty());
}
