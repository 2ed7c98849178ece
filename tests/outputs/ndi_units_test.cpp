// The NDI output's pieces in this process with the stand-in runtime: the number and frame
// rate texts, sender names, levels, the runtime path, and the task's queue handling and
// shutdown against the stand-in's capture.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "core/runtime.h"
#include "ndi_fixture.h"
#include "outputs/ndi_output.h"
#include "shell/headless.h"

using namespace nditest;
using namespace vorn::outputs;

namespace {

// Environment knobs of the stand-in for one test, restored after it.
using Vars = std::map<std::string, std::string>;

// The environment belongs to the whole process, so an instance must outlive the calls that read
// its variables. Nested instances must end in reverse order, as scoped locals do, or an inner
// value would be put back last.
class StubEnv {
 public:
  explicit StubEnv(Vars vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      // The old text is copied before setenv, which may invalidate the pointer getenv gave. A
      // variable that was not set is kept as nullopt, so the destructor unsets it instead of
      // leaving it set to an empty text.
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~StubEnv() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Events of the output, in order.
class Events {
 public:
  Events() {
    for (const char* e : {"ndi-clip-ended", "ndi-audio-level", "ndi-audio-clip-level"}) {
      // The callback holds `this`, so the object must stay where it is for as long as events can
      // come. The lock lets one arrive on another thread while the test reads.
      shell_.listen(e, [this, name = std::string(e)](const std::string& payload) {
        std::lock_guard lock(mu_);
        seen_.emplace_back(name, json::parse(payload));
      });
    }
  }
  vorn::shell::Shell* app() { return &shell_; }
  std::vector<std::pair<std::string, json>> all() {
    std::lock_guard lock(mu_);
    // A copy made under the lock, so callers can walk it while more events come in.
    return seen_;
  }

 private:
  vorn::shell::HeadlessShell shell_;
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> seen_;
};

// The default path is one that should not exist: a play of it ends without any media, which is
// enough for tests of the queue alone.
PlayRequest ndi_request(const std::string& id, const std::string& path = "/nonexistent/clip.mp4") {
  return PlayRequest{.end_secs = std::nullopt,
                     .path = path,
                     .id = id,
                     .start_secs = 0.0,
                     .in_secs = 0.0,
                     .frame_rate = vorn::engine::FrameRate{30, 1},
                     .audio_only = false,
                     .loop_enabled = false};
}

}  // namespace

TEST(NdiTexts, CommandLineNumbersAreShortestFixed) {
  // No exponent at either extreme, no trailing zeros, and negative zero loses its sign. A third
  // stops at 16 digits, the fewest that read back as the same double.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"}, {-0.0, "0"}, {12.5, "12.5"}, {90.0, "90"}, {7.5, "7.5"}, {0.1, "0.1"},
      {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"}, {1.0 / 3.0, "0.3333333333333333"}};
  for (auto& [v, text] : cases) EXPECT_EQ(cli_number(v), text) << v;
}

TEST(NdiTexts, FrameRateAnswersKeepOnlyTwoPositiveIntegers) {
  using Rate = vorn::engine::FrameRate;
  // Whatever does not parse as a whole falls back to 30/1. A leading plus and white space around
  // the answer are accepted, white space inside a number is not, and 2147483647 is the largest
  // part taken: one more gives the fallback.
  const std::vector<std::pair<std::string, Rate>> cases = {
      {"30000/1001", {30000, 1001}}, {"+25/1", {25, 1}},  {" 24/1\n", {24, 1}},   {"0/0", {30, 1}},
      {"", {30, 1}},                 {"25", {30, 1}},     {"25/0", {30, 1}},      {"-25/1", {30, 1}},
      {"2147483648/1", {30, 1}},     {"2147483647/1", {2147483647, 1}},           {"25/1/2", {30, 1}},
      {"2 5/1", {30, 1}},            {"+/1", {30, 1}},    {"25/+-1", {30, 1}},    {"\n", {30, 1}}};
  for (auto& [answer, rate] : cases) EXPECT_EQ(parse_frame_rate_answer(answer), rate) << "'" << answer << "'";
}

TEST(NdiTexts, SenderNamesMustHoldMoreThanWhiteSpace) {
  for (std::string blank : {"", " ", "\t\n\v\f\r", "\u0085", "\u00a0", "\u1680", "\u2000\u200a", "\u2028\u2029",
                            "\u202f", "\u205f", "\u3000", " \u3000 "})
    EXPECT_TRUE(blank_sender_name(blank)) << blank;
  // U+200B has no width but is not Unicode white space, and a lone 0xff byte is not valid UTF-8;
  // both count as content. One letter after a wide space is enough too.
  for (std::string name : {"Foo", " a ", "\u200b", "\xff", "\u3000x"}) EXPECT_FALSE(blank_sender_name(name)) << name;
}

TEST(NdiTexts, LevelIsTheLargestSignedSampleAfterTheGain) {
  std::vector<float> chunk = {-0.9f, 0.25f, std::nanf(""), 0.5f};
  // The NaN is passed over, and -0.9 loses to 0.5 although its magnitude is larger, because the
  // sign counts.
  EXPECT_FLOAT_EQ(scale_and_level(chunk, 1.0f), 0.5f);
  EXPECT_FLOAT_EQ(chunk[1], 0.25f);
  // The gain is applied in place: 0.5 becomes 1.0, the level, and -0.9 becomes -1.8 in the chunk
  // itself.
  EXPECT_FLOAT_EQ(scale_and_level(chunk, 2.0f), 1.0f);  // no clipping
  EXPECT_FLOAT_EQ(chunk[0], -1.8f);
  std::vector<float> below = {-0.5f, -0.1f};
  // The level starts from zero, so a chunk with only negative samples gives 0 and not -0.1.
  EXPECT_EQ(scale_and_level(below, 1.0f), 0.0f);
}

TEST(NdiRuntimePath, ComesFromTheShimWithInvalidBytesReplaced) {
  {
    StubEnv env(Vars{{"VORN_NDI_STUB_RUNTIME", "absent"}});
    EXPECT_EQ(ndi_runtime_path(), std::nullopt);
  }
  // The hex escape ends before the i, which is no hex digit, so the path holds one invalid byte
  // and one U+FFFD is expected for it.
  StubEnv env(Vars{{"VORN_NDI_STUB_RUNTIME", "present"}, {"VORN_NDI_STUB_RUNTIME_PATH", "/opt/nd\xffi/libndi.so.6"}});
  EXPECT_EQ(ndi_runtime_path(), "/opt/nd\uFFFDi/libndi.so.6");
}

TEST(NdiSenderCreate, RefusesBadNamesAndAMissingInstance) {
  TempDir tmp;
  const fs::path capture = tmp / "c.jsonl";
  StubEnv env(Vars{{"VORN_NDI_STUB_RUNTIME", "present"}, {"VORN_NDI_STUB_CAPTURE", capture.string()}});
  const std::string blank = "Invalid configuration: Sender name cannot be empty or contain only whitespace";
  EXPECT_EQ(NdiSender::create("  ").error().plain(), blank);
  EXPECT_EQ(NdiSender::create("").error().plain(), blank);
  // The explicit length keeps the nul inside the string; a plain literal would end at "ab" and be
  // a valid name. Counted from zero, the nul is at position 2.
  EXPECT_EQ(NdiSender::create(std::string("ab\0c", 4)).error().plain(),
            "Invalid CString: nul byte found in provided data at position: 2");
  {
    // Nested inside `env`, so the capture stays on and creation works again once this scope ends.
    StubEnv fail(Vars{{"VORN_NDI_STUB_FAIL_CREATE", "1"}});
    EXPECT_EQ(NdiSender::create("Foo").error().plain(),
              "Failed to initialize the NDI runtime: Failed to create NDI send instance");
  }
  {
    auto ok = NdiSender::create("Bar");
    ASSERT_TRUE(ok);
    // A second hold on the runtime: the sender's end does not end the runtime.
    auto runtime = NdiRuntime::acquire();
    ASSERT_TRUE(runtime);
    { NdiSender gone = std::move(*ok); }
    auto types = [&] {
      std::vector<std::string> t;
      for (auto& r : read_capture(capture)) t.push_back(r["type"]);
      return t;
    };
    // The first create and destroy are left by the refused attempts above. The other three are
    // Bar's, with no second destroy while `runtime` still holds on.
    EXPECT_EQ(types(), (std::vector<std::string>{"create", "destroy", "create", "flush", "send_destroy"}));
  }
  auto all = read_capture(capture);
  ASSERT_FALSE(all.empty());
  // The block's end released the last hold, and only then does the runtime itself end.
  EXPECT_EQ(all.back()["type"], "destroy");
}

TEST(NdiOutputTask, QueuedCommandsCollapseAndAClosedQueueEndsWithFlushAndDestroy) {
  vorn::rt::start();
  TempDir tmp;
  const fs::path capture = tmp / "c.jsonl";
  StubEnv env(Vars{{"VORN_NDI_STUB_RUNTIME", "present"},
               {"VORN_NDI_STUB_CAPTURE", capture.string()},
               {"VORN_NDI_STUB_CLOCK", "0"}});
  Events events;
  auto [handle, commands] = new_ndi_handle();
  auto volumes = std::make_shared<vorn::ClipVolumes>();
  // Waiting before the task runs: a Play cancelled by a Stop; idle commands; two Plays of
  // which the second counts; an out point for it (a Pause would be its too, and stop it
  // before its end could be reported).
  auto& tx = handle->commands;
  ASSERT_TRUE(tx.try_send(NdiCommand::Play{ndi_request("cancelled")}) == vorn::SendStatus::Ok);
  ASSERT_TRUE(tx.try_send(NdiCommand::Stop{}) == vorn::SendStatus::Ok);
  // This out point and the Pause after it find nothing playing, since the Stop has cancelled the
  // first Play, and they must not carry over to the later ones.
  ASSERT_TRUE(tx.try_send(NdiCommand::SetEnd{1.0}) == vorn::SendStatus::Ok);
  ASSERT_TRUE(tx.try_send(NdiCommand::Pause{}) == vorn::SendStatus::Ok);
  ASSERT_TRUE(tx.try_send(NdiCommand::Play{ndi_request("older")}) == vorn::SendStatus::Ok);
  ASSERT_TRUE(tx.try_send(NdiCommand::Play{ndi_request("newer")}) == vorn::SendStatus::Ok);
  ASSERT_TRUE(tx.try_send(NdiCommand::SetEnd{5.0}) == vorn::SendStatus::Ok);
  // The lambda is mutable so that the receiver can be moved on into the inputs. It reads `handle`
  // by reference on the new thread, so the handle may be reset only once the task is known to run,
  // which the first event shows.
  std::thread task([&, rx = std::move(commands)]() mutable {
    ndi_output_task(NdiOutputInputs{.announce_name = "Unit",
                                    .width = 64,
                                    .height = 36,
                                    .commands = std::move(rx),
                                    .app = events.app(),
                                    .clip_volumes = volumes,
                                    .loop_overrides = handle->loop_overrides});
  });
  const auto deadline = Clock::now() + 5s;
  while (events.all().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Time for a wrong extra event, such as an end for one of the dropped plays, to show up before
  // the list is read.
  std::this_thread::sleep_for(100ms);
  // The unreadable file ends at once (no error, an empty stream), as the only play.
  auto seen = events.all();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<std::string, json>{"ndi-clip-ended", "newer"}));
  for (auto& [name, payload] : seen) {
    if (name == "ndi-clip-ended") {
      EXPECT_EQ(payload, "newer");
    }
  }

  // `tx` refers into the handle and must not be used from here on. The join comes before the
  // capture is read, so the task's closing records are in it.
  handle.reset();  // the queue closes
  task.join();
  auto all = read_capture(capture);
  // Guards the unsigned subtractions below from wrapping, and asks for at least one record ahead
  // of the three closing ones.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[all.size() - 3]["type"], "flush");
  EXPECT_EQ(all[all.size() - 2]["type"], "send_destroy");
  EXPECT_EQ(all[all.size() - 1]["type"], "destroy");
  for (auto& r : all) EXPECT_NE(r["type"], "violation") << r.dump();
}
