// The local player's commands through the real start-up and dispatcher, on the program's
// own libmpv: registration, the argument refusals and one clip loaded and stopped.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>

#include "library/library_host.h"

namespace vorn::testing {
namespace {

class PlayerHost : public LibraryHost {
 protected:
  void start_with(std::vector<std::string> args) {
    host_ = std::make_unique<Host>(HostOptions{.args = std::move(args), .home = home_->path().string()});
    ASSERT_TRUE(host_->start());
  }
  // The stand-in's calls printed before the last reply, in order. A reply to a command that
  // makes no libmpv call marks the end, so nothing printed later is waited for.
  std::vector<json> mpv_calls() {
    EXPECT_EQ(ok("get_playback_state").is_string(), true);
    std::vector<json> out;
    auto is_call = [](const json& j) { return j.contains("mpv") || j.contains("mpv_set"); };
    while (auto j = host_->wait_for(is_call, std::chrono::milliseconds(0))) out.push_back(*j);
    return out;
  }
  // A library of one video item with a local file.
  void seed_clip(const std::vector<std::string>& args) {
    MediaItem m = seed_item("m");
    m.local_path = (home_->path() / "clip.mp4").string();
    touch(*m.local_path);
    seed(seed_state({seed_scene("s", {"m"})}, {m}));
    start_with(args);
  }
  std::string clip() const { return (home_->path() / "clip.mp4").string(); }
};

TEST_F(PlayerHost, TheWindowIdIsGivenOnEveryPlayBeforeTheFile) {
  seed_clip({"--xid", "4242", "--mpv", "fake", "--outputs", "record"});
  const std::vector<json> one_play = {json{{"mpv_set", {"wid", 4242}}}, json{{"mpv", {"loadfile", clip(), "replace"}}}};
  for (int play = 0; play < 2; ++play) {
    EXPECT_EQ(ok("play_media", {{"id", "m"}}), json());
    EXPECT_EQ(mpv_calls(), one_play) << "play " << play;
  }
  EXPECT_EQ(ok("test_state")["player"], (json{{"state", "playing"}, {"start_position", 0.0}}));

  // A refused window: its error and nothing else, not the file nor the outputs. Each
  // output's next message is the Stop sent after it.
  auto next_on = [&](const std::string& queue) {
    auto j = host_->wait_for([&](const json& l) { return l.value("queue", "") == queue; }, std::chrono::seconds(10));
    return j ? j->value("msg", "") : "nothing";
  };
  for (const char* queue : {"ndi", "kvq_video"})
    for (int play = 0; play < 2; ++play) ASSERT_EQ(next_on(queue), "Play") << queue;
  ASSERT_EQ(ok("test_mpv_fail", {{"call", "wid"}, {"code", -5}}), json());
  EXPECT_EQ(err("play_media", {{"id", "m"}}), "mpv wid: Raw(-5)");
  EXPECT_EQ(mpv_calls(), (std::vector<json>{json{{"mpv_set", {"wid", 4242}}}}));
  ASSERT_EQ(ok("stop_media"), json());
  for (const char* queue : {"ndi", "kvq_video"}) EXPECT_EQ(next_on(queue), "Stop") << queue;
  EXPECT_EQ(ok("get_playback_state"), "stopped");
}

// A load that takes its time holds up nothing behind it on the outputs: a stop pressed
// during it reaches them at once and wins over the clip the load brings (the local player
// still shows it). With nothing behind it, the slow load still puts the clip on the outputs.
TEST_F(PlayerHost, ASlowLoadDelaysNoStopBehindItAndTheStopWins) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  seed_clip({"--mpv", "fake", "--outputs", "record"});
  ASSERT_EQ(ok("test_mpv_slow", {{"call", "loadfile"}, {"ms", 1500}}), json());
  auto reply_to = [&](int id) {
    return host_->wait_for([id](const json& j) { return j.contains("id") && j["id"] == id; }, std::chrono::seconds(10));
  };
  auto taken_by = [&](const std::string& queue, std::chrono::milliseconds within) {
    std::vector<std::string> out;
    while (auto j = host_->wait_for([&](const json& l) { return l.value("queue", "") == queue; }, within))
      out.push_back(j->value("msg", ""));
    return out;
  };

  const auto sent = Clock::now();
  const int play = host_->send("play_media", {{"id", "m"}});
  const int stop = host_->send("stop_video");
  auto stopped = reply_to(stop);
  const auto stop_took = Clock::now() - sent;
  ASSERT_TRUE(stopped && stopped->contains("ok"));
  EXPECT_LT(stop_took, 500ms) << "the stop waited for the load";
  auto played = reply_to(play);
  ASSERT_TRUE(played && played->contains("ok"));
  EXPECT_GE(Clock::now() - sent, 1400ms) << "the load was slow";
  for (const char* queue : {"ndi", "kvq_video"})
    EXPECT_EQ(taken_by(queue, 300ms), std::vector<std::string>{"Stop"}) << queue << ": the later stop wins";
  EXPECT_EQ(ok("get_playback_state"), "playing");

  EXPECT_EQ(ok("play_media", {{"id", "m"}}), json());
  for (const char* queue : {"ndi", "kvq_video"}) EXPECT_EQ(taken_by(queue, 300ms), std::vector<std::string>{"Play"}) << queue;
  // Stopping everything during a load: the outputs stop at once, the player after the load.
  const int again = host_->send("play_media", {{"id", "m"}});
  const auto stop_all_sent = Clock::now();
  const int stop_all = host_->send("stop_media");
  const int stop_video = host_->send("stop_video");
  ASSERT_TRUE(reply_to(stop_video));
  EXPECT_LT(Clock::now() - stop_all_sent, 500ms) << "a stop behind stop_media waited for the load";
  ASSERT_TRUE(reply_to(again));
  ASSERT_TRUE(reply_to(stop_all));
  for (const char* queue : {"ndi", "kvq_video"})
    EXPECT_EQ(taken_by(queue, 300ms), (std::vector<std::string>{"Stop", "Stop"})) << queue;
  EXPECT_EQ(ok("get_playback_state"), "stopped") << "the player stopped after its load";
}

TEST_F(PlayerHost, TheFakePlayerFailsOneNamedCallAndReportsAPosition) {
  seed_clip({"--mpv", "fake"});
  EXPECT_EQ(ok("play_media", {{"id", "m"}}), json());
  EXPECT_EQ(mpv_calls(), (std::vector<json>{json{{"mpv", {"loadfile", clip(), "replace"}}}}));  // no window: no wid

  EXPECT_EQ(ok("get_playback_position"), json());
  ASSERT_EQ(ok("test_mpv_position", {{"secs", 3.5}}), json());
  EXPECT_EQ(ok("get_playback_position"), 3.5);
  ASSERT_EQ(ok("test_mpv_fail", {{"call", "time-pos"}, {"code", -10}}), json());
  EXPECT_EQ(ok("get_playback_position"), json());

  // Only the named call fails: the seek still goes out while the pause is refused.
  ASSERT_EQ(ok("test_mpv_fail", {{"call", "pause"}, {"code", -8}}), json());
  EXPECT_EQ(err("pause_media"), "mpv pause: Raw(-8)");
  EXPECT_EQ(ok("get_playback_state"), "playing");
  EXPECT_EQ(ok("seek_media", {{"secs", 1.5}}), json());
  EXPECT_EQ(mpv_calls(), (std::vector<json>{json{{"mpv_set", {"pause", true}}}, json{{"mpv", {"seek", "1.5", "absolute"}}}}));
  ASSERT_EQ(ok("test_mpv_fail", {{"call", "pause"}, {"code", 0}}), json());
  EXPECT_EQ(ok("pause_media"), json());
  EXPECT_EQ(ok("get_playback_state"), "paused");
}

TEST_F(PlayerHost, CommandsAnswerThroughTheDispatcher) {
  const fs::path clip = home_->path() / "clip.mp4";
  const std::string make = "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=d=1:s=64x36:r=25 -c:v libx264 "
                           "-pix_fmt yuv420p '" + clip.string() + "' </dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  MediaItem m = seed_item("m");
  m.local_path = clip.string();
  seed_and_start(seed_state({seed_scene("s", {"m"})}, {m}));

  EXPECT_EQ(ok("get_playback_state"), "stopped");
  EXPECT_EQ(ok("get_playback_position"), json());
  for (const json& bad : {json{{"secs", "10"}}, json::object(), json{{"secs", nullptr}}})
    EXPECT_EQ(err("seek_media", bad).rfind("invalid args `secs` for command `seek_media`", 0), 0u) << bad;
  EXPECT_EQ(err("play_media", {{"id", 5}}).rfind("invalid args `id` for command `play_media`", 0), 0u);
  EXPECT_EQ(err("play_media", {{"id", "nope"}}), "media not found");
  EXPECT_EQ(ok("pause_media"), json());  // stopped: nothing to toggle
  // Nothing loaded: libmpv refuses the seek with its own code.
  EXPECT_EQ(err("rewind_media").rfind("mpv seek: Raw(-", 0), 0u);

  EXPECT_EQ(ok("play_media", {{"id", "m"}}), json());
  EXPECT_EQ(ok("get_playback_state"), "playing");
  // The real libmpv (without picture or sound) plays it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  json pos;
  while (!pos.is_number() && std::chrono::steady_clock::now() < until) pos = ok("get_playback_position");
  EXPECT_TRUE(pos.is_number());
  EXPECT_EQ(ok("stop_media"), json());
  EXPECT_EQ(ok("get_playback_state"), "stopped");
  // A file libmpv cannot open: its error, and the host goes on.
  fs::remove(clip);
  EXPECT_EQ(err("play_media", {{"id", "m"}}), "mpv loadfile: Loadfile { error: Raw(-13) }");
  EXPECT_EQ(ok("get_playback_state"), "stopped");
}

// Where a descriptor of a running process leads.
std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd), ec).string();
}

TEST(StandardDescriptors, AMissingStandardErrorIsNullSoTheLogNeverTakesItsNumber) {
  TempDir home;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string program = tool_path("vorn-testhost");
  const std::string home_env = "HOME=" + home.path().string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(2);
    ::setenv("HOME", home.path().c_str(), 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(in[0]);
  ::close(out[1]);
  const std::string request = "{\"id\":1,\"cmd\":\"get_playback_state\"}\n";
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  FILE* replies = ::fdopen(out[0], "r");
  char line[4096];
  bool answered = false;
  while (!answered && std::fgets(line, sizeof line, replies)) answered = std::string(line).find("\"id\":1") != std::string::npos;
  ASSERT_TRUE(answered);

  EXPECT_EQ(fd_target(pid, 2), "/dev/null");
  bool log_open = false;
  for (int fd = 3; fd < 64; ++fd) log_open = log_open || fd_target(pid, fd).ends_with("vorn-ziru.log");
  EXPECT_TRUE(log_open);

  ::close(in[1]);  // the host's cue to end
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::fclose(replies);
}

}  // namespace
}  // namespace vorn::testing
