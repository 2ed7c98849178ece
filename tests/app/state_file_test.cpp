/*
 * Checks how the library state is written to disk, read back and located. Most tests run with HOME
 * set to a private folder, save a state there and compare the file byte for byte with a literal or
 * with state_file_text. Failure tests block the folder, the file or the write partway, then check
 * that the error names the step and that old content survives. One test has many threads change a
 * shared state under a lock, request a write while holding it and wait after releasing it. The
 * final test runs the vorn-records program as a separate process through files.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/state_file.h"
#include "support/media_item.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Returns the raw bytes. A file that cannot be opened gives an empty string, so comparing with
// expected text also catches a missing file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private HOME for each test; the previous one comes back afterwards.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because setenv may invalidate the pointer from getenv. An unset HOME
    // leaves the optional empty, which TearDown tells apart from a HOME that was set to empty
    // text.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  fs::path data_dir() const { return home_ / ".local/share/vorn-ziru"; }
  fs::path state_path() const { return data_dir() / "vorn-ziru.json"; }
  // Counts every entry, folders included, so a leftover temporary file shows up as a count above
  // 1. The folder must exist, or the iterator throws.
  std::size_t files_in_data_dir() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()));
  }

  // Must be declared before home_, which is initialised from its path.
  vorn::testing::TempDir scratch_{"vorn-state-test"};
  fs::path home_ = scratch_.path();
  std::optional<std::string> old_home_;
};

// Derives an item from n alone, so equal numbers give equal items and different ones give
// different ids. For n = 7 the id begins with 00000007, the kind is local_audio and the item is
// available; n = 6 gives a remote video that is not available.
MediaItem item(int n) {
  MediaItem m = testing::media_item(fmt::format("{:08x}-0000-4000-8000-000000000000", n))
                    .name(fmt::format("clip {}", n))
                    .kind(n % 2 ? MediaKind::local_audio : MediaKind::remote_video)
                    .source(fmt::format("/media/clip {}.mp4", n))
                    .available(n % 3 != 0);
  // Odd items fill the local file members, even ones the download progress and a marker. A large
  // state thus mixes null and set values, with fractions such as 3 * 0.1 that need all their
  // digits to read back equal.
  if (n % 2) {
    m.local_path = m.source;
    m.duration_secs = n * 0.1;
    m.width = 1280;
    m.height = 720;
    m.fps_num = 30000;
    m.fps_den = 1001;
    m.tags = {"news", fmt::format("t{}", n % 7)};
    m.volume_scale = 1.0 / (n + 1);
  } else {
    m.download_progress = static_cast<float>(n) / 1000.0f;
    m.in_marker_secs = n;
  }
  return m;
}

// Two spaces of indent, empty lists kept on one line and no line break at the end. Several tests
// compare whole files with this text, so any change of format shows up here first.
constexpr const char* kEmptyState =
    "{\n"
    "  \"media\": [],\n"
    "  \"scenes\": [],\n"
    "  \"active_scene_id\": null,\n"
    "  \"settings\": null,\n"
    "  \"ndi_missing_warned\": false,\n"
    "  \"endpoints\": []\n"
    "}";

TEST_F(StateFileTest, EmptyStateIsEightLines) {
  EXPECT_EQ(state_file_text(State{}), kEmptyState);
  ASSERT_TRUE(save_state(State{}));
  EXPECT_EQ(slurp(state_path()), kEmptyState);
}

TEST_F(StateFileTest, GoldenPrettyText) {
  // Together the two items cover both sides of each nullable member: the first sets them all and
  // the second leaves them null.
  State s;
  MediaItem full;
  full.id = "m1";
  full.name = "Intro \"live\"";
  full.kind = MediaKind::local_video;
  full.source = "/v/intro.mov";
  full.local_path = "/v/intro.mov";
  full.proxy_path = "/p/m1_proxy.mp4";
  full.thumbnail_path = "/t/m1.jpg";
  full.thumbnail_version = 2;
  full.duration_secs = 12.0;
  full.width = 1920;
  full.height = 1080;
  full.fps_num = 25;
  full.fps_den = 1;
  full.in_marker_secs = 0.5;
  full.out_marker_secs = 11.25;
  full.tags = {"a", "b"};
  full.download_progress = 0.1f;
  full.proxying = true;
  // Peaks are large and are left out of the state file, where null stands in their place. A set
  // value here shows that saving drops them.
  full.waveform_peaks = std::vector<float>(2000, 0.25f);
  full.available = true;
  full.volume_scale = 0.5;
  full.loop_mode = true;
  full.stale = true;
  MediaItem bare = testing::media_item("m2").name("bare").kind(MediaKind::vimeo).source("https://vimeo.com/1");
  s.media = {full, bare};
  s.scenes = {Scene{"s1", "Scene 1", {"m1", "m2"}}};
  s.active_scene_id = "s1";
  // Sets just the four texts; the remaining values in the expected file come from the defaults of
  // Settings.
  Settings st;
  st.announce_name = "Studio";
  st.download_path = "/d";
  st.proxy_media_path = "/p";
  st.thumbnail_cache_path = "/t";
  s.settings = st;
  s.ndi_missing_warned = true;
  // The body holds JSON of its own, so its quotes must be escaped in the file, while the doubled
  // braces stay as they are.
  s.endpoints = {Endpoint{"e1", "Board", "http://10.0.0.5/hook", "{\"clip\":\"{{CLIP_NAME}}\"}",
                          EndpointFilter::video_only}};

  const std::string expected = R"({
  "media": [
    {
      "id": "m1",
      "name": "Intro \"live\"",
      "kind": "local_video",
      "source": "/v/intro.mov",
      "local_path": "/v/intro.mov",
      "proxy_path": "/p/m1_proxy.mp4",
      "thumbnail_path": "/t/m1.jpg",
      "thumbnail_version": 2,
      "duration_secs": 12.0,
      "width": 1920,
      "height": 1080,
      "fps_num": 25,
      "fps_den": 1,
      "in_marker_secs": 0.5,
      "out_marker_secs": 11.25,
      "tags": [
        "a",
        "b"
      ],
      "download_progress": 0.1,
      "proxying": true,
      "waveform_peaks": null,
      "available": true,
      "volume_scale": 0.5,
      "loop_mode": true,
      "stale": true
    },
    {
      "id": "m2",
      "name": "bare",
      "kind": "vimeo",
      "source": "https://vimeo.com/1",
      "local_path": null,
      "proxy_path": null,
      "thumbnail_path": null,
      "thumbnail_version": 0,
      "duration_secs": null,
      "width": null,
      "height": null,
      "fps_num": null,
      "fps_den": null,
      "in_marker_secs": null,
      "out_marker_secs": null,
      "tags": [],
      "download_progress": null,
      "proxying": false,
      "waveform_peaks": null,
      "available": false,
      "volume_scale": 1.0,
      "loop_mode": false,
      "stale": false
    }
  ],
  "scenes": [
    {
      "id": "s1",
      "name": "Scene 1",
      "media_ids": [
        "m1",
        "m2"
      ],
      "grid_cols": 8,
      "grid_rows": 4
    }
  ],
  "active_scene_id": "s1",
  "settings": {
    "announce_name": "Studio",
    "download_path": "/d",
    "proxy_media_path": "/p",
    "thumbnail_cache_path": "/t",
    "api_port": 7878,
    "proxy_encoder": "libx264",
    "output_width": 1920,
    "output_height": 1080,
    "kvq_video_codec": "raw",
    "kvq_bitrate_kbps": 8000,
    "kvq_gop_size": 30,
    "kvq_fec_n": 4,
    "ndi_enabled": false,
    "warn_jobs_at_exit": true
  },
  "ndi_missing_warned": true,
  "endpoints": [
    {
      "id": "e1",
      "name": "Board",
      "url": "http://10.0.0.5/hook",
      "body": "{\"clip\":\"{{CLIP_NAME}}\"}",
      "filter": "video_only"
    }
  ]
})";
  ASSERT_TRUE(save_state(s));
  EXPECT_EQ(slurp(state_path()), expected);
  // A change's write is made from a copy of the library taken as it asks: the same text.
  fs::remove(state_path());
  // Removing the file first means that the text compared next was written by this request and not
  // left over from save_state.
  ASSERT_TRUE(request_state_write(s).wait());
  EXPECT_EQ(slurp(state_path()), expected);
  // The items in memory keep their peaks; the compact form carries them.
  ASSERT_TRUE(s.media[0].waveform_peaks);
  EXPECT_EQ(s.media[0].waveform_peaks->size(), 2000u);
  EXPECT_NE(json::to_json(s).find("\"waveform_peaks\":[0.25,0.25"), std::string::npos);

  auto back = read_state(expected);
  ASSERT_TRUE(back) << back.error().plain();
  // The file holds no peaks, so they are cleared here before the states can compare equal.
  s.media[0].waveform_peaks.reset();
  EXPECT_EQ(*back, s);
}

TEST_F(StateFileTest, ReaderCases) {
  EXPECT_EQ(*read_state("{}"), State{});
  // In array form the first three members are required and the later ones may be left off. Two
  // values are refused further down with a length error.
  EXPECT_EQ(*read_state("[[],[],null]"), State{});
  EXPECT_EQ(*read_state(" {}\n\r\t "), State{});
  EXPECT_EQ(*read_state(R"({"theme":{"x":[1,2]},"ndi_missing_warned":true})"), (State{{}, {}, {}, {}, true, {}}));
  EXPECT_EQ(read_state(R"({"settings":null})")->settings, std::nullopt);
  // Settings with just the required keys still load, and the missing ones take the defaults
  // checked below.
  auto with_old_settings = read_state(
      R"({"settings":{"announce_name":"A","download_path":"/d","proxy_media_path":"/p","thumbnail_cache_path":"/t",)"
      R"("api_port":1,"proxy_encoder":"e","output_width":2,"output_height":3}})");
  ASSERT_TRUE(with_old_settings);
  EXPECT_EQ(with_old_settings->settings->kvq_video_codec, "raw");
  EXPECT_TRUE(with_old_settings->settings->warn_jobs_at_exit);
  // An item may omit its nullable members and those with defaults. The ones present here are the
  // required set.
  auto kind_object = read_state(
      R"({"media":[{"id":"i","name":"n","kind":{"vimeo":null},"source":"s","tags":[],"available":false}]})");
  ASSERT_TRUE(kind_object) << kind_object.error().plain();
  EXPECT_EQ(kind_object->media[0].kind, MediaKind::vimeo);

  // Lines and columns count from 1, except that empty text fails at column 0. In the duplicate
  // case the column restarts after the line break, and 8 is the closing quote of the second key.
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid length 0, expected struct State with 6 elements at line 1 column 2"},
      {"[[],[]]", "invalid length 2, expected struct State with 6 elements at line 1 column 7"},
      {"[[],[],null,null,false,[],1]", "trailing characters at line 1 column 27"},
      {"{\"scenes\":[],\n\"scenes\":[]}", "duplicate field `scenes` at line 2 column 8"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}x", "trailing characters at line 1 column 3"},
      {R"({"media":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {"true", "invalid type: boolean `true`, expected struct State at line 1 column 4"},
      {R"({"media":[{"id":"i"}]})", "missing field `name` at line 1 column 20"},
      {R"({"scenes":[{"id":"\u00"}]})", "invalid escape at line 1 column 23"},
  };
  for (const auto& c : cases) {
    auto r = read_state(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().plain(), c.error) << c.text;
  }
}

// The reader skips keys it does not know and has no place to keep them, so saving again writes the
// plain empty state.
TEST_F(StateFileTest, UnknownKeysAreGoneAfterTheNextSave) {
  auto s = read_state(R"({"old_key":[1,2,3],"scenes":[]})");
  ASSERT_TRUE(s);
  ASSERT_TRUE(save_state(*s));
  EXPECT_EQ(slurp(state_path()), kEmptyState);
}

// Handles HOME itself instead of using the fixture, since the cases include having it unset.
TEST(StateFilePath, FollowsHome) {
  const char* saved = std::getenv("HOME");
  // Keeps a copy, because the setenv and unsetenv calls below may invalidate the saved pointer.
  // From here on the pointer serves just to tell whether HOME was set.
  const std::string keep = saved ? saved : "";
  // The path falls back to /tmp when HOME is unset, empty or not valid UTF-8. A relative HOME is
  // used as it is, without being made absolute.
  const struct {
    const char* home;  // null: unset
    const char* path;
  } cases[] = {
      {nullptr, "/tmp/.local/share/vorn-ziru/vorn-ziru.json"},
      {"\xff\xfe", "/tmp/.local/share/vorn-ziru/vorn-ziru.json"},
      {"", "/tmp/.local/share/vorn-ziru/vorn-ziru.json"},  // an empty HOME names no folder
      {"rel", "rel/.local/share/vorn-ziru/vorn-ziru.json"},
      {"/home/op", "/home/op/.local/share/vorn-ziru/vorn-ziru.json"},
  };
  for (const auto& c : cases) {
    if (c.home) {
      ::setenv("HOME", c.home, 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(state_file_path(), c.path);
  }
  if (saved) {
    ::setenv("HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(StateFileTest, SaveCreatesFoldersAndAPrivateFile) {
  // Makes sure that the save itself has to create the folders.
  ASSERT_FALSE(fs::exists(data_dir()));
  ASSERT_TRUE(save_state(State{}));
  struct stat st{};
  ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file that someone opened up is replaced with a private one again.
  ::chmod(state_path().c_str(), 0644);
  // A different state makes the second save change the content too, so the text check below cannot
  // pass on the old file.
  State one;
  one.media.push_back(item(1));
  ASSERT_TRUE(save_state(one));
  ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(state_path()), state_file_text(one));
  EXPECT_EQ(files_in_data_dir(), 1u);  // no temporary left behind
}

TEST_F(StateFileTest, LinkedStateFileKeepsItsLink) {
  const fs::path elsewhere = home_ / "synced" / "library.json";
  fs::create_directories(elsewhere.parent_path());
  std::ofstream(elsewhere) << "{}";
  fs::create_directories(data_dir());
  fs::create_symlink(elsewhere, state_path());
  ASSERT_TRUE(save_state(State{}));
  // A rename onto the link's own path would replace the link with a plain file. The link must
  // remain and the new text must arrive in the file it points to.
  EXPECT_TRUE(fs::is_symlink(state_path()));
  EXPECT_EQ(slurp(elsewhere), kEmptyState);
}

TEST_F(StateFileTest, FolderThatCannotBeCreated) {
  // HOME is a regular file: nothing can be made below it.
  const fs::path file_home = home_ / "plain-file";
  std::ofstream(file_home) << "x";
  ::setenv("HOME", file_home.c_str(), 1);
  auto st = save_state(State{});
  ASSERT_FALSE(st);
  // The plain text gives the step that failed, and the alternate text adds the cause after a
  // colon.
  EXPECT_EQ(st.error().plain(), "creating " + (file_home / ".local/share/vorn-ziru").string());
  EXPECT_NE(st.error().alternate().find(": Not a directory"), std::string::npos) << st.error().alternate();
  EXPECT_EQ(slurp(file_home), "x");
}

TEST_F(StateFileTest, StateFileThatIsAFolder) {
  // Creates a folder at the very path of the state file, so the data folder exists and the failure
  // comes from the write step.
  fs::create_directories(state_path());
  auto st = save_state(State{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().plain(), "writing " + state_path().string());
  // The 2 stands for the colon and space before the cause, so some text must follow them. The
  // wording itself is left open.
  EXPECT_GT(st.error().alternate().size(), st.error().plain().size() + 2);
  EXPECT_TRUE(fs::is_directory(state_path()));
  // The one entry is the blocking folder, so the failed save has removed its temporary file.
  EXPECT_EQ(files_in_data_dir(), 1u);
}

TEST_F(StateFileTest, WriteThatFailsPartwayLeavesTheOldFile) {
  State small;
  small.scenes.push_back(Scene{"s", "Scene 1", {}});
  // Saved before the limit is lowered, to have a complete file that the failed save could damage.
  ASSERT_TRUE(save_state(small));
  const std::string before = slurp(state_path());

  State big = small;
  for (int i = 0; i < 200; ++i) big.media.push_back(item(i));
  // At more than twice the 4096-byte limit set below, the text is certain to be cut off.
  ASSERT_GT(state_file_text(big).size(), 8192u);

  // Files this process writes may not grow past 4 KiB: the temporary file is cut off
  // in the middle of the text.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write call fails instead, and save_state can report it.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small_limit = old;
  // Only the soft limit goes down. The hard limit stays, so the process may raise the soft one
  // again without extra rights.
  small_limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small_limit), 0);
  auto st = save_state(big);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit and the handler are back before the first assertion, because a failed ASSERT leaves
  // the test and the small limit would then hit later tests in the same process.
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().plain(), "writing " + state_path().string());
  EXPECT_NE(st.error().alternate().find("File too large"), std::string::npos) << st.error().alternate();
  EXPECT_EQ(slurp(state_path()), before);
  EXPECT_EQ(files_in_data_dir(), 1u);
}

TEST_F(StateFileTest, ChangesFromManyTasksAreOnDiskOnceAnswered) {
  std::mutex library;  // stands for the library lock the changes hold as they ask
  State state;
  // The threads just count problems; the main thread checks the totals after joining them.
  std::atomic<int> failed{0}, missing{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The factor 100 keeps ids distinct across threads: with 25 rounds, thread 0 uses 0 to 24
        // and thread 1 uses 100 to 124.
        const MediaItem added = item(t * 100 + i);
        // Optional because the write is created inside the locked block but waited for outside it.
        std::optional<StateWrite> write;
        {
          std::lock_guard lock(library);
          state.media.push_back(clone_media_item(added));
          // Asking under the same lock as the change puts requests in the order of the changes, so
          // an older copy cannot follow a newer one. Waiting happens after the lock is released,
          // which lets other threads add their items meanwhile.
          write.emplace(request_state_write(state));
        }
        if (!write->wait()) ++failed;
        // Whichever write carried it, the change is in the file once answered.
        auto on_disk = read_state(slurp(state_path()));
        // The file is read while other threads may be saving, so it must be whole at any moment.
        // It may hold later changes as well, hence the search for this one id.
        if (!on_disk || std::none_of(on_disk->media.begin(), on_disk->media.end(),
                                     [&](const MediaItem& m) { return m.id == added.id; }))
          ++missing;
      }
    });
  }
  for (auto& t : tasks) t.join();
  // Lets outstanding writes finish before the file and the folder are compared with the final
  // state.
  wait_state_writes_done();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(slurp(state_path()), state_file_text(state));
  EXPECT_EQ(files_in_data_dir(), 1u);
}

TEST_F(StateFileTest, ThousandItemsRoundTripByteForByte) {
  State s;
  for (int i = 0; i < 1000; ++i) s.media.push_back(item(i));
  for (int i = 0; i < 10; ++i) {
    Scene sc{new_uuid(), fmt::format("Scene {}", i + 1), {}};
    // Scene i takes the items i, i + 10, i + 20 and so on, so the ten scenes hold 100 ids each and
    // share none.
    for (int j = i; j < 1000; j += 10) sc.media_ids.push_back(s.media[j].id);
    s.scenes.push_back(sc);
  }
  s.active_scene_id = s.scenes[3].id;
  ASSERT_TRUE(save_state(s));
  const std::string first = slurp(state_path());
  auto back = read_state(first);
  ASSERT_TRUE(back) << back.error().plain();
  EXPECT_EQ(*back, s);
  ASSERT_TRUE(save_state(*back));
  // Equal bytes after reading and saving again mean that no number or text drifts from one save to
  // the next.
  EXPECT_EQ(slurp(state_path()), first);
}

TEST(ActiveScene, FirstSceneWithTheActiveId) {
  State s;
  // Two scenes share the id "b", and the first one in the list must be chosen.
  s.scenes = {Scene{"a", "A", {}}, Scene{"b", "B1", {}}, Scene{"b", "B2", {}}};
  EXPECT_EQ(active_scene_mut(s), nullptr);
  s.active_scene_id = "b";
  ASSERT_NE(active_scene_mut(s), nullptr);
  EXPECT_EQ(active_scene_mut(s)->name, "B1");
  // The result points into the state, so a change through it must show in the scene list itself.
  active_scene_mut(s)->media_ids.push_back("m");
  EXPECT_EQ(s.scenes[1].media_ids.size(), 1u);
  // Ids are compared exactly, so a capital letter is a different id and gives null.
  s.active_scene_id = "B";
  EXPECT_EQ(active_scene_mut(s), nullptr);
}

// The code stays -1 when the program could not be started or did not exit by itself, for instance
// when a signal ended it.
struct ToolRun {
  int code = -1;
  std::string out, err;
};

// Runs the vorn-records tool with `input` on its standard input.
ToolRun run_records_tool(const std::vector<std::string>& args, const std::string& input, const fs::path& scratch) {
  // Files stand in for pipes, so the child cannot block on a full pipe while the parent just waits
  // for it. The input is completely written and closed before the program starts.
  const fs::path in = scratch / "in", out = scratch / "out", err = scratch / "err";
  std::ofstream(in, std::ios::binary) << input;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = std::string(VORN_TOOLS_DIR) + "/vorn-records";
  // The pointers refer to strings owned by program and args, which outlive the call. The casts are
  // needed because posix_spawn takes pointers to non-const characters.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  ToolRun run;
  // posix_spawn returns an error number directly, with 0 for success, so the result is not
  // compared with -1.
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  // Output is read after the child has been waited for, when its files are complete.
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

TEST_F(StateFileTest, RecordsToolEchoesAndReportsErrors) {
  // With --state-file the tool writes the indented form used on disk; the scene run below gives
  // the compact form.
  auto empty = run_records_tool({"state", "--state-file"}, "{}", home_);
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, kEmptyState);

  // Array input with spaces comes out as a compact object with named keys.
  auto scene = run_records_tool({"scene"}, R"([ "s", "n", ["a"], 8, 4 ])", home_);
  EXPECT_EQ(scene.code, 0);
  EXPECT_EQ(scene.out, R"({"id":"s","name":"n","media_ids":["a"],"grid_cols":8,"grid_rows":4})");

  auto bad = run_records_tool({"state"}, R"({"scenes":[],"scenes":[]})", home_);
  EXPECT_EQ(bad.code, 1);
  // On an error nothing goes to standard output. The message goes to standard error with a line
  // break and the exit code is 1.
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "duplicate field `scenes` at line 1 column 21\n");
}

}  // namespace
}  // namespace vorn
