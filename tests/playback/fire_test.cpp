// Firing a clip: the guard, the file choice and the requests that reach the three output
// queues, and the titler post a long clip starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "library/unplayable.h"
#include "outputs/handles.h"
#include "playback/fire.h"
#include "playback/titler_cmds.h"
#include "support/media_item.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using vorn::MediaItem;
using vorn::MediaKind;
using vorn::outputs::KvqCommand;
using vorn::outputs::NdiCommand;
using vorn::outputs::PlayRequest;
namespace playback = vorn::playback;
namespace fs = std::filesystem;

namespace {

// Gives a task without a result a dummy one, so it can be run through run_task like the others.
// The task is taken by value and so lives in the coroutine's own frame until it has been awaited.
vorn::rt::Task<int> as_int(vorn::rt::Task<void> t) {
  co_await std::move(t);
  co_return 0;
}
void run_void(vorn::rt::Task<void> t) { test_support::run_task(as_int(std::move(t))); }

// The id is the same for all, since the rule under test looks at kind, duration and force alone.
MediaItem item_of(MediaKind kind, std::optional<double> duration) {
  return vorn::testing::media_item("m").kind(kind).duration_secs(duration);
}

// The limits count as long enough: 5.0 is guarded for both video kinds and 20.0 for audio, while
// 4.9 and 19.9 are not. No duration or a true force means no guard.
TEST(RepeatGuard, AppliesByKindDurationAndForce) {
  struct Case {
    MediaKind kind;
    std::optional<double> duration;
    bool force;
    bool applies;
  };
  const Case cases[] = {
      {MediaKind::local_video, 4.9, false, false}, {MediaKind::local_video, 5.0, false, true},
      {MediaKind::local_video, 19.9, false, true}, {MediaKind::local_video, std::nullopt, false, false},
      {MediaKind::you_tube, 5.0, false, true},     {MediaKind::you_tube, 4.9, false, false},
      {MediaKind::local_audio, 19.9, false, false}, {MediaKind::local_audio, 20.0, false, true},
      {MediaKind::local_audio, std::nullopt, false, false}, {MediaKind::local_audio, 60.0, true, false},
      {MediaKind::local_video, 60.0, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(playback::repeat_guard_applies(item_of(c.kind, c.duration), c.force), c.applies)
        << static_cast<int>(c.kind) << " " << c.duration.value_or(-1) << " " << c.force;
  }
}

TEST(RepeatGuard, WholeMillisecondsBelow300AreARepeatAndKeepTheOldEntry) {
  playback::RepeatGuard guard;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_TRUE(playback::repeat_guard_pass(guard, "a", t0));
  // 299.999 ms is cut down to 299 whole milliseconds and is still a repeat; rounded, it would be
  // 300 and pass.
  EXPECT_FALSE(playback::repeat_guard_pass(guard, "a", t0 + 299ms + 999us));
  EXPECT_TRUE(playback::repeat_guard_pass(guard, "b", t0 + 100ms));  // per id
  // The 300 ms count from t0. The refused call just before did not renew the entry, or the gap
  // would be a few microseconds.
  EXPECT_TRUE(playback::repeat_guard_pass(guard, "a", t0 + 300ms));
  EXPECT_FALSE(playback::repeat_guard_pass(guard, "a", t0 + 599ms));  // judged against the new entry
  EXPECT_TRUE(playback::repeat_guard_pass(guard, "a", t0 + 600ms));
}

TEST(FrameRate, OnlyPositivePairsAreSent) {
  using FR = std::optional<vorn::engine::FrameRate>;
  struct Case {
    std::optional<std::int32_t> num, den;
    FR want;
  };
  const Case cases[] = {{25, 1, FR({25, 1})}, {30000, 1001, FR({30000, 1001})}, {0, 25, std::nullopt},
                        {25, 0, std::nullopt}, {-1, 1, std::nullopt}, {25, std::nullopt, std::nullopt},
                        {std::nullopt, std::nullopt, std::nullopt}};
  // Both halves must be present and above zero. A pair with only one usable half, such as 25 and
  // 0, gives no rate at all.
  for (const auto& c : cases) EXPECT_EQ(playback::clip_frame_rate(c.num, c.den), c.want);
}

struct FireDir {
  vorn::testing::TempDir scratch{"vorn-fire"};
  // Initialised from scratch, so it has to stay declared after it.
  fs::path dir = scratch.path();
  // Writes one byte and returns the full path. The stream closes within the statement, so the file
  // is there when the caller gets the path.
  std::string touch(const std::string& name) const {
    std::ofstream(dir / name) << "x";
    return (dir / name).string();
  }
};

TEST(PlayablePath, ProxyWhenSomethingIsThereElseTheLocalFile) {
  FireDir t;
  const std::string proxy = t.touch("proxy.mp4");
  const std::string local = (t.dir / "local.mp4").string();  // never tested
  // A folder as proxy is accepted too: the rule asks whether something exists at the path, not
  // whether it is a regular file.
  fs::create_directories(t.dir / "folder");
  // The first argument is the target and the second the link. gone.mp4 is not created, so this
  // link leads nowhere; the one below leads to the real proxy.
  fs::create_symlink(t.dir / "gone.mp4", t.dir / "dangling.mp4");
  fs::create_symlink(proxy, t.dir / "link.mp4");
  struct Case {
    std::optional<std::string> proxy, local, want;
  };
  // Read as a C string, this path would end at the zero byte and name the existing proxy. The
  // expected answer is the local file, so the whole string has to be looked at.
  const std::string nul_proxy = proxy + std::string(1, '\0') + "x";
  // Among these rows, a missing proxy falls back to the local path without a look at the disk. The
  // last row shows the one demand made on that path: a zero byte in it leaves no playable path.
  const Case cases[] = {
      {proxy, local, proxy},
      {(t.dir / "link.mp4").string(), local, (t.dir / "link.mp4").string()},
      {(t.dir / "folder").string(), local, (t.dir / "folder").string()},
      {(t.dir / "missing.mp4").string(), local, local},
      {(t.dir / "dangling.mp4").string(), local, local},
      {nul_proxy, local, local},
      {std::nullopt, local, local},
      {(t.dir / "missing.mp4").string(), std::nullopt, std::nullopt},
      {std::nullopt, local + std::string(1, '\0'), std::nullopt},
  };
  for (const auto& c : cases) {
    MediaItem m;
    m.proxy_path = c.proxy;
    m.local_path = c.local;
    EXPECT_EQ(playback::playable_path(m), c.want) << c.proxy.value_or("-") << " | " << c.local.value_or("-");
  }
}

// An application state with real output queues whose receiving ends the test reads.
struct Fire : ::testing::Test {
  FireDir tmp;
  // Must stay declared before the receivers. Members are built in this order, and make_ndi and
  // make_kvq already write their handles into st.
  vorn::AppState st;
  vorn::Receiver<NdiCommand> ndi_rx;
  vorn::Receiver<KvqCommand> video_rx;
  vorn::Receiver<KvqCommand> audio_rx;
  // Atomic because the burst test reads the clock from eight threads. Tests add to it to move time
  // on.
  std::atomic<std::int64_t> now_ms{1'000'000};

  // Builds the three queues first, then the shared parts of the state that a fire reads or writes.
  // The titler address starts empty, so a test that wants posts has to set it.
  Fire() : ndi_rx(make_ndi()), video_rx(make_kvq(st.kvq_video)), audio_rx(make_kvq(st.kvq_audio)) {
    st.library = std::make_shared<vorn::AsyncLocked<vorn::State>>();
    vorn::Settings settings;
    settings.announce_name = "Studio A";
    st.settings = std::make_shared<vorn::AsyncLocked<vorn::Settings>>(settings);
    st.clip_volumes = std::make_shared<vorn::ClipVolumes>();
    st.titler_url = std::make_shared<vorn::Locked<std::optional<std::string>>>();
    st.titler_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    st.titler_clip = std::make_shared<vorn::Locked<std::optional<std::string>>>();
    // The clock is set for the whole program and reads now_ms through this, so it must not outlive
    // the fixture; the destructor takes it out again.
    playback::set_monotonic_clock(
        [this] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(now_ms.load()); });
    // The clips here are stand-in files: what is asked of them is where they go.
    vorn::library::set_playable_check([](const std::string&) { return vorn::Status{}; });
  }
  // Both hooks are global. Left in place, the clock would read a destroyed fixture in the next
  // test, and the check would go on passing every file.
  ~Fire() override {
    playback::set_monotonic_clock(nullptr);
    vorn::library::set_playable_check(nullptr);
  }

  vorn::Receiver<NdiCommand> make_ndi() {
    auto [h, rx] = vorn::outputs::new_ndi_handle();
    st.ndi = h;
    // A name from a structured binding is not moved on return by itself, so the move is spelled
    // out.
    return std::move(rx);
  }
  // The sender's name joins the process id and the address of the slot. The two outputs of one
  // fixture so get different names, and so do test programs running side by side.
  static vorn::Receiver<KvqCommand> make_kvq(std::shared_ptr<vorn::outputs::KvqOutputHandle>& slot) {
    auto sender = vorn::kvq::KvqSender::create(vorn::kvq::KvqSenderConfig{
        .name = "fire-test-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(&slot)),
        .width = 96, .height = 90, .codec = 0, .fec_n = 1});
    // An ASSERT would not compile here, because it returns nothing and this function has to return
    // a receiver.
    EXPECT_TRUE(sender.ok());
    auto [h, rx] = vorn::outputs::new_kvq_handle(sender.value());
    h->sender->get().stop_control();
    slot = h;
    return std::move(rx);
  }

  // The reference points into the library's vector and may go stale when the next clip is added,
  // so set the fields before calling add again. The lock is already released on return; changes
  // through the reference belong before the fire.
  MediaItem& add(const std::string& id, MediaKind kind, std::optional<double> duration) {
    MediaItem m = vorn::testing::media_item(id)
                      .name("Clip " + id)
                      .kind(kind)
                      .duration_secs(duration)
                      .local_path((tmp.dir / (id + ".mp4")).string());
    auto lib = st.library->blocking_lock();
    lib->media.push_back(m);
    return lib->media.back();
  }

  // Runs the command to its end and returns its reply. Bad arguments do not come back as a reply:
  // they leave as an ArgError, which fire_arg_error catches.
  vorn::Reply fire(nlohmann::json args) {
    return test_support::run_task(playback::play_to_ndi(st, vorn::Args("play_to_ndi", std::move(args))));
  }
  // Returns the text of the thrown refusal, or "" when nothing was thrown, so a check for a
  // message fails if the arguments were accepted.
  std::string fire_arg_error(nlohmann::json args) {
    try {
      (void)fire(std::move(args));
    } catch (const vorn::ArgError& e) {
      return e.text;
    }
    return "";
  }

  // Empties the queue without waiting and keeps only the Play requests. A second call sees just
  // what was sent since, which the tests use to check one fire at a time.
  std::vector<PlayRequest> ndi_plays() {
    std::vector<PlayRequest> out;
    while (auto c = ndi_rx.try_recv())
      if (auto* p = c->get_if<NdiCommand::Play>()) out.push_back(p->request);
    return out;
  }
  // Like ndi_plays it empties the queue, but it keeps every command, so an unexpected kind shows
  // in the count.
  std::vector<KvqCommand> drain(vorn::Receiver<KvqCommand>& rx) {
    std::vector<KvqCommand> out;
    while (auto c = rx.try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

TEST_F(Fire, VideoClipGoesToNdiAndKvqVideoWithTheFullRequest) {
  auto& m = add("v", MediaKind::local_video, 10.0);
  m.proxy_path = tmp.touch("v-proxy.mp4");
  m.in_marker_secs = 1.5;
  m.out_marker_secs = 8.0;
  m.fps_num = 25;
  m.fps_den = 1;
  m.loop_mode = true;
  m.volume_scale = 0.7;
  // Starts at a value other than the clip's 0.7, so the later check proves that the fire wrote it.
  st.clip_volumes->set({{"v", 1.9}});
  // All three outputs begin with an override for this clip; only the two the clip is sent to
  // should lose theirs.
  for (auto* overrides : {st.ndi->loop_overrides.get(), st.kvq_video->loop_overrides.get(),
                          st.kvq_audio->loop_overrides.get()})
    vorn::outputs::kvq_set_loop_override(*overrides, "v", false);

  auto r = fire({{"id", "v"}});
  ASSERT_TRUE(r.ok()) << r.error().plain();
  // The reply holds JSON text, so an empty result is the word null and not an empty string.
  EXPECT_EQ(*r, "null");
  const PlayRequest want{.end_secs = 8.0, .path = tmp.dir / "v-proxy.mp4", .id = "v", .start_secs = 1.5,
                         .in_secs = 1.5, .frame_rate = vorn::engine::FrameRate{25, 1}, .audio_only = false, .loop_enabled = true};
  EXPECT_EQ(ndi_plays(), std::vector{want});
  auto video = drain(video_rx);
  ASSERT_EQ(video.size(), 1u);
  ASSERT_TRUE(video[0].get_if<KvqCommand::Play>());
  EXPECT_EQ(video[0].get_if<KvqCommand::Play>()->request, want);
  EXPECT_TRUE(drain(audio_rx).empty());
  EXPECT_EQ(st.clip_volumes->get().at("v"), 0.7);
  EXPECT_FALSE(st.ndi->loop_overrides->get().contains("v"));
  EXPECT_FALSE(st.kvq_video->loop_overrides->get().contains("v"));
  EXPECT_TRUE(st.kvq_audio->loop_overrides->get().contains("v"));
}

TEST_F(Fire, AudioClipIsMixedOnKvqAudioAndFlaggedAudioOnlyForNdi) {
  auto& m = add("a", MediaKind::local_audio, 12.0);
  m.in_marker_secs = 2.0;
  m.fps_num = 25;
  m.fps_den = 1;
  // The given 3.0 becomes start_secs while the in marker of 2.0 still travels as in_secs; neither
  // replaces the other. At 12 seconds the audio clip is under its 20 second limit.
  ASSERT_TRUE(fire({{"id", "a"}, {"startSecs", 3.0}}).ok());
  auto ndi = ndi_plays();
  ASSERT_EQ(ndi.size(), 1u);
  EXPECT_TRUE(ndi[0].audio_only);
  auto audio = drain(audio_rx);
  ASSERT_EQ(audio.size(), 1u);
  auto* mix = audio[0].get_if<KvqCommand::Mix>();
  ASSERT_TRUE(mix);
  EXPECT_EQ(mix->request, (vorn::outputs::MixRequest{.end_secs = std::nullopt, .path = *m.local_path, .id = "a",
                                                     .start_secs = 3.0, .in_secs = 2.0, .loop_enabled = false}));
  EXPECT_TRUE(drain(video_rx).empty());
}

TEST_F(Fire, StartSecsZeroWinsOverTheInPointAndAbsentOrNullTakesIt) {
  add("v", MediaKind::you_tube, std::nullopt).in_marker_secs = 12.0;  // no duration: never guarded
  // Positions are not held to any range: -5 and 900.5 reach the request as sent. in_secs stays
  // 12.0 whichever start is chosen.
  const std::pair<nlohmann::json, double> cases[] = {
      {{{"id", "v"}, {"startSecs", 0}}, 0.0},     {{{"id", "v"}}, 12.0},
      {{{"id", "v"}, {"startSecs", nullptr}}, 12.0}, {{{"id", "v"}, {"startSecs", -5}}, -5.0},
      {{{"id", "v"}, {"startSecs", 900.5}}, 900.5}};
  for (const auto& [args, start] : cases) {
    ASSERT_TRUE(fire(args).ok());
    auto ndi = ndi_plays();
    ASSERT_EQ(ndi.size(), 1u) << args;
    EXPECT_EQ(ndi[0].start_secs, start) << args;
    EXPECT_EQ(ndi[0].in_secs, 12.0);
    EXPECT_EQ(ndi[0].frame_rate, std::nullopt);
  }
}

TEST_F(Fire, RepeatWithin300msIsDroppedAndAForcedFireLeavesTheEntryAlone) {
  add("v", MediaKind::local_video, 10.0);
  ASSERT_TRUE(fire({{"id", "v"}}).ok());
  EXPECT_EQ(ndi_plays().size(), 1u);
  // Throws away the first fire's command, so the later counts cover only what follows.
  drain(video_rx);
  now_ms += 100;
  auto r = fire({{"id", "v"}, {"force", false}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "null");
  EXPECT_TRUE(ndi_plays().empty());
  EXPECT_TRUE(drain(video_rx).empty());
  ASSERT_TRUE(fire({{"id", "v"}, {"force", true}}).ok());  // forced at +100
  EXPECT_EQ(ndi_plays().size(), 1u);
  now_ms += 100;  // +200: still judged against the unforced fire at 0
  ASSERT_TRUE(fire({{"id", "v"}, {"force", nullptr}}).ok());
  EXPECT_TRUE(ndi_plays().empty());
  // This step tells the two rules apart: 350 ms after the fire at 0 passes, but it is only 250 ms
  // after the forced one and would be dropped if that had set the entry.
  now_ms += 150;  // +350
  ASSERT_TRUE(fire({{"id", "v"}}).ok());
  EXPECT_EQ(ndi_plays().size(), 1u);
  // The forced fire at 100 and the normal one at 350; the one at 200 left nothing.
  EXPECT_EQ(drain(video_rx).size(), 2u);
}

// Eight threads fire at the same clock reading. Looking up the guard entry and setting it must be
// one step, or two threads could both find no entry and both play.
TEST_F(Fire, ConcurrentBurstOfOneLongClipPlaysOnce) {
  add("long", MediaKind::local_video, 60.0);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (fire({{"id", "long"}}).ok()) ++ok;
    });
  for (auto& t : threads) t.join();
  // The seven dropped fires count as successes too, so the count says nothing about how many
  // played.
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(ndi_plays().size(), 1u);
  EXPECT_EQ(drain(video_rx).size(), 1u);
}

TEST_F(Fire, RefusalsChangeNothingButAMissingFileStillSetsTheGuard) {
  auto r = fire({{"id", "nope"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().plain(), "media not found");
  // An unknown id is refused before the guard, so it leaves no entry behind.
  EXPECT_TRUE(st.repeat_guard.get().empty());

  auto& m = add("v", MediaKind::local_video, 10.0);
  m.local_path.reset();
  m.proxy_path = (tmp.dir / "gone.mp4").string();
  r = fire({{"id", "v"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().plain(), "no local file for this media item");
  now_ms += 100;
  // The same broken clip now answers null instead of the error: the first try set the guard entry
  // before it looked for a file, and 100 ms is inside the window.
  r = fire({{"id", "v"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "null");
  EXPECT_TRUE(ndi_plays().empty());
  EXPECT_TRUE(drain(video_rx).empty());
  // The volume is recorded only once a path has been found, so a refused clip leaves no volume
  // either.
  EXPECT_TRUE(st.clip_volumes->get().empty());
}

TEST_F(Fire, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  add("v", MediaKind::local_video, 10.0);
  EXPECT_EQ(fire_arg_error(nlohmann::json::object()),
            "invalid args `id` for command `play_to_ndi`: command play_to_ndi missing required key id");
  EXPECT_NE(fire_arg_error({{"id", 5}}).find("invalid args `id`"), std::string::npos);
  EXPECT_NE(fire_arg_error({{"id", "v"}, {"startSecs", "5"}}).find("invalid args `startSecs`"), std::string::npos);
  EXPECT_NE(fire_arg_error({{"id", "v"}, {"force", 1}}).find("invalid args `force`"), std::string::npos);
  EXPECT_TRUE(ndi_plays().empty());
  // The clip would be guarded at 10 seconds, so an entry here would mean the guard ran before the
  // arguments were read.
  EXPECT_TRUE(st.repeat_guard.get().empty());
}

TEST_F(Fire, AnEndedNdiOutputDoesNotStopTheKvqSend) {
  add("v", MediaKind::local_video, 10.0);
  { auto gone = std::move(ndi_rx); }
  // The receiver was moved into the block above and destroyed at its closing brace, which ends the
  // NDI queue before this fire.
  auto r = fire({{"id", "v"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(drain(video_rx).size(), 1u);
}

// One HTTP listener on loopback that answers 204 and keeps each request body.
struct Capture {
  int fd = -1;
  int port = 0;
  std::thread th;
  std::mutex mu;
  // Filled by the listener's thread and read by the test, each time under mu.
  std::vector<std::string> bodies;
  std::atomic<bool> stop{false};

  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so an early connection waits in the queue instead of
  // being refused.
  Capture() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    // Goes in as the room available and comes back as the size written, so it must be set before
    // the call.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th = std::thread([this] {
      while (!stop) {
        int c = ::accept(fd, nullptr, nullptr);
        // Accept fails once the destructor has shut the socket down, and that is how the thread
        // ends.
        if (c < 0) return;
        std::string req;
        char buf[4096];
        // A request may arrive in pieces, so reading goes on until the blank line and the whole
        // body are there. With the header's end at 100 and a length of 50, that takes 100 + 4 + 50
        // = 154 bytes.
        for (;;) {
          auto hdr_end = req.find("\r\n\r\n");
          if (hdr_end != std::string::npos) {
            std::size_t length = 0;
            // The first letter is left out so that a capital or a small c matches; the second
            // search covers the small l.
            auto pos = req.find("ontent-Length:");
            if (pos == std::string::npos) pos = req.find("ontent-length:");
            // The searched text is 14 characters long, so the number starts right behind it, and
            // stoul skips the space. Without the header the length stays 0 and an empty body is
            // kept.
            if (pos != std::string::npos) length = std::stoul(req.substr(pos + 14));
            if (req.size() >= hdr_end + 4 + length) {
              std::lock_guard lock(mu);
              // Stored before the answer goes out, so a client that has its 204 can rely on the
              // body being here.
              bodies.push_back(req.substr(hdr_end + 4, length));
              break;
            }
          }
          auto n = ::recv(c, buf, sizeof buf, 0);
          // A closed or failed connection ends the reading with no body stored, and the thread
          // goes on to the next one.
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        const char resp[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)!::send(c, resp, sizeof resp - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Capture() {
    // The thread may be blocked in accept, so the flag alone would not end it. Shutting the socket
    // down wakes it; a join without that would wait forever.
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    th.join();
  }
  // Looks up to 300 times, 10 ms apart, so about 3 seconds. It then returns whatever has arrived,
  // and the caller's size check reports the shortfall. The sleep is outside the lock, or the
  // listener could not add a body.
  std::vector<std::string> wait_for(std::size_t n) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mu);
        if (bodies.size() >= n) return bodies;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu);
    return bodies;
  }
};

TEST_F(Fire, ClipsOver30sPostTheirTitleAndRecordTheTitlerClip) {
  Capture cap;
  // Exactly 30 seconds is not long enough for a post; the 30.5 of b is.
  add("short", MediaKind::local_video, 30.0);
  add("long", MediaKind::local_video, 60.0).in_marker_secs = 4.0;
  add("b", MediaKind::local_audio, 30.5);

  // No receiver known: nothing changes.
  ASSERT_TRUE(fire({{"id", "long"}, {"force", true}}).ok());
  EXPECT_EQ(st.titler_generation->load(), 0u);
  EXPECT_EQ(st.titler_clip->get(), std::nullopt);

  st.titler_url->set(fmt::format("http://127.0.0.1:{}/metadata", cap.port));
  ASSERT_TRUE(fire({{"id", "short"}}).ok());
  EXPECT_EQ(st.titler_generation->load(), 0u);

  // Forced, as the first fire of this clip was, so no guard entry is involved and the clock can
  // stand still.
  ASSERT_TRUE(fire({{"id", "long"}, {"force", true}}).ok());
  EXPECT_EQ(st.titler_generation->load(), 1u);
  EXPECT_EQ(st.titler_clip->get(), std::optional<std::string>("long"));
  auto bodies = cap.wait_for(1);
  ASSERT_EQ(bodies.size(), 1u);
  // Position 4.0 is the clip's in marker, and the sender is the announce name from the settings
  // with "/vorn-cart" behind it.
  EXPECT_EQ(bodies[0], R"({"duration_sec":60.0,"position_sec":4.0,"sender_id":"Studio A/vorn-cart","title":"Clip long"})");

  ASSERT_TRUE(fire({{"id", "b"}}).ok());  // takes the titler over
  EXPECT_EQ(st.titler_generation->load(), 2u);
  EXPECT_EQ(st.titler_clip->get(), std::optional<std::string>("b"));
  // The bodies add up over the test, so the second post is looked for at index 1.
  bodies = cap.wait_for(2);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find(R"("title":"Clip b")"), std::string::npos);
}

TEST_F(Fire, TitlerClearRulesUseTheRunningIdentity) {
  Capture cap;
  st.titler_url->set(fmt::format("http://127.0.0.1:{}/metadata", cap.port));
  st.titler_clip->set("x");
  // Another clip than the recorded one is named, so this must leave both the generation and the
  // record alone.
  run_void(playback::console_titler_clear_clip(st, "other"));
  EXPECT_EQ(st.titler_generation->load(), 0u);
  EXPECT_EQ(st.titler_clip->get(), std::optional<std::string>("x"));

  // The name changes after start-up, and the post below must already carry it. The lock is a
  // temporary and is released at the end of the line, before the clear needs the settings.
  st.settings->blocking_lock()->announce_name = "Renamed";
  run_void(playback::console_titler_clear_clip(st, "x"));
  EXPECT_EQ(st.titler_generation->load(), 1u);
  EXPECT_EQ(st.titler_clip->get(), std::nullopt);
  auto bodies = cap.wait_for(1);
  ASSERT_EQ(bodies.size(), 1u);
  // An empty title is what takes the old one off the receiver.
  EXPECT_NE(bodies[0].find(R"("sender_id":"Renamed/vorn-cart","title":"")"), std::string::npos) << bodies[0];

  // With no receiver known, the clear still raises the generation and empties the record. This
  // form takes no clip id and so clears whichever one is recorded.
  st.titler_url->set(std::nullopt);
  st.titler_clip->set("y");
  run_void(playback::console_titler_clear(st));
  EXPECT_EQ(st.titler_generation->load(), 2u);
  EXPECT_EQ(st.titler_clip->get(), std::nullopt);
}

}  // namespace
