// The start-up routine through the real entry on the headless shell: where the library
// comes from, the migrations, the peaks cache, the resume lists and the fatal points.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>

#include "support/state_seed.h"
#include "support/testhost.h"

using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Gives a test its own home, working and temporary folder, so state, legacy file and job locks do
// not mix between tests. Declare it before the Host, so that the Host is destroyed first.
struct Env {
  TempDir home, cwd, tmp;
  fs::path data() const { return data_dir_in(home.path()); }
  fs::path state_file() const { return state_file_in(home.path()); }
  std::string log() const { return read_file(data() / "vorn-ziru.log"); }
  void write(const fs::path& p, const std::string& text) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // TMPDIR points into the test's own folder because job lock files are looked up there; the
  // resume test plants one.
  HostOptions opts() const {
    return {.home = home.path().string(), .cwd = cwd.path().string(), .env = {{"TMPDIR", tmp.path().string()}}};
  }
  // Starts the host and returns its state dump.
  nlohmann::json dump(Host& h) const {
    // EXPECT is used because the ASSERT forms return without a value and cannot stand in a
    // function that returns one. After a missing reply the caller gets a null JSON value.
    EXPECT_TRUE(h.start());
    auto r = h.call("dump_state");
    EXPECT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "no reply");
    return r ? (*r)["ok"] : nlohmann::json();
  }
};

// Builds a complete item whose name and source come from its id. Text in extra goes in just before
// the closing brace, so it must begin with a comma.
std::string item_json(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"clip )" + id + R"(","kind":"local_video","source":"/x/)" + id +
         R"(.mp4","local_path":null,"proxy_path":null,"thumbnail_path":null,"thumbnail_version":0,)" +
         R"("duration_secs":10.0,"width":null,"height":null,"fps_num":null,"fps_den":null,"in_marker_secs":null,)" +
         R"("out_marker_secs":null,"tags":[],"download_progress":null,"proxying":false,"waveform_peaks":null,)" +
         R"("available":true,"volume_scale":1.0,"loop_mode":false,"stale":false)" + extra + "}";
}

// Replaces one key's value inside an item text built by item_json.
std::string with(std::string item, const std::string& key, const std::string& value) {
  // The old value is taken to end at the first comma or brace. That fits the null, number and
  // boolean values of item_json, but a list such as [0.25,0.75] could not be replaced a second
  // time, since the match would stop inside it.
  std::regex re("\"" + key + "\":[^,}]+");
  // The value becomes a regex replacement format, so a dollar sign in it would be read as a group
  // reference.
  return std::regex_replace(item, re, "\"" + key + "\":" + value, std::regex_constants::format_first_only);
}

}  // namespace

TEST(Startup, FreshHomeHasOneActiveSceneAndWritesNothing) {
  Env e;
  Host h(e.opts());
  auto d = e.dump(h);
  // The library part shows what is stored and the top-level settings what is in effect. On a first
  // start the stored settings are null while the effective ones are already filled in.
  auto lib = d["library"];
  ASSERT_EQ(lib["scenes"].size(), 1u);
  auto scene = lib["scenes"][0];
  EXPECT_EQ(scene["name"], "Scene 1");
  EXPECT_TRUE(std::regex_match(scene["id"].get<std::string>(), kUuid)) << scene["id"];
  EXPECT_EQ(scene["grid_cols"], 8);
  EXPECT_EQ(scene["grid_rows"], 4);
  EXPECT_EQ(lib["active_scene_id"], scene["id"]);
  EXPECT_TRUE(lib["settings"].is_null());
  EXPECT_EQ(d["settings"]["kvq_video_codec"], "h264");  // a first start picks H.264 when it works
  EXPECT_EQ(d["settings"]["download_path"], (e.data() / "downloads").string());
  EXPECT_EQ(h.finish(), 0);
  EXPECT_NE(e.log().find("[NDI] output disabled (ndi_enabled=false)"), std::string::npos);
  // Checked after a normal exit, so neither creating the first scene nor shutting down may save
  // anything.
  EXPECT_FALSE(fs::exists(e.state_file()));
}

TEST(Startup, LegacyFileLoadsOnlyWhenNoStateFileExists) {
  Env e;
  // The legacy file is looked for in the working directory, not in the data folder.
  e.write(e.cwd / "vorn-ziru.json", R"({"media":[)" + item_json("a") + R"(],"scenes":[]})");
  {
    Host h(e.opts());
    auto d = e.dump(h);
    ASSERT_EQ(d["library"]["media"].size(), 1u);
    EXPECT_EQ(h.finish(), 0);
    // Loading the legacy file does not convert it: with no change made, no state file appears. The
    // next part therefore has to write one itself.
    EXPECT_FALSE(fs::exists(e.state_file()));
  }
  // An unparsable state file is fatal and the legacy file is not consulted.
  write_state_text(e.home.path(), "{not json");
  Host h(e.opts());
  // Starting the process succeeds even though loading will fail. The failure shows afterwards as
  // exit code 101.
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.wait_exit(10s), 101);
  auto log = e.log();
  EXPECT_NE(log.find("[ERROR] load state: parsing " + e.state_file().string() + ": "), std::string::npos) << log;
  EXPECT_NE(log.find("panic: panicked at"), std::string::npos);
  // The panic message stands on its own line after the source position, so the match includes both
  // line breaks.
  EXPECT_NE(log.find(":\nload state\n"), std::string::npos) << log;
}

TEST(Startup, BadStateSourcesAreFatal) {
  // make prepares the broken source in a fresh Env, and chain_start is the fixed beginning of the
  // logged error. The system's or parser's own wording may follow it.
  struct Case {
    const char* name;
    std::function<void(Env&)> make;
    const char* chain_start;
  };
  const Case cases[] = {
      {"empty state file", [](Env& e) { write_state_text(e.home.path(), ""); }, "load state: parsing "},
      {"duplicate key", [](Env& e) { write_state_text(e.home.path(), R"({"scenes":[],"scenes":[]})"); },
       "load state: parsing "},
      {"wrong type", [](Env& e) { write_state_text(e.home.path(), "[1]"); }, "load state: parsing "},
      {"legacy folder", [](Env& e) { fs::create_directories(e.cwd / "vorn-ziru.json"); },
       "load state: reading legacy vorn-ziru.json: "},
      // A FIFO would hold start-up for ever without a word.
      {"state FIFO",
       [](Env& e) {
         // mkfifo creates no parent folders, so the data folder has to exist first.
         fs::create_directories(e.state_file().parent_path());
         // A failed ASSERT here leaves only the lambda. The test goes on and then fails on the
         // exit code or the log.
         ASSERT_EQ(::mkfifo(e.state_file().c_str(), 0600), 0);
       },
       "load state: reading "},
      {"legacy FIFO", [](Env& e) { ASSERT_EQ(::mkfifo((e.cwd / "vorn-ziru.json").c_str(), 0600), 0); },
       "load state: reading legacy vorn-ziru.json: not a regular file"},
  };
  for (const auto& c : cases) {
    // A new Env for each case keeps one case's files from deciding the next, since a leftover
    // state file would hide a legacy one.
    Env e;
    c.make(e);
    Host h(e.opts());
    ASSERT_TRUE(h.start()) << c.name;
    // The time limit turns a start-up stuck on a FIFO into a failed check instead of a hanging
    // test run.
    EXPECT_EQ(h.wait_exit(10s), 101) << c.name;
    EXPECT_NE(e.log().find(c.chain_start), std::string::npos) << c.name << "\n" << e.log();
  }
}

TEST(Startup, AnAccessListThatIsNoRegularFileIsSaidInTheLogAndIgnored) {
  Env e;
  fs::create_directories(e.data());
  const fs::path acl = e.data() / "vorn-cart-acl.json";
  // Opening a FIFO for reading waits until a writer appears, and none does here. Unlike the state
  // file, this one is optional, so start-up must warn and carry on.
  ASSERT_EQ(::mkfifo(acl.c_str(), 0600), 0);
  Host h(e.opts());
  // Copies the list out of the temporary dump, so it remains valid on the next lines.
  const auto scenes = e.dump(h)["library"]["scenes"];
  EXPECT_EQ(scenes.size(), 1u);  // started
  EXPECT_NE(e.log().find("[WARN] access: cannot read " + acl.string() + ": not a regular file\n"), std::string::npos)
      << e.log();
  EXPECT_EQ(h.finish(), 0);
}

TEST(Startup, MigrationsGiveEveryLibraryAnActiveScene) {
  {
    Env e;
    write_state_text(e.home.path(), R"({"media":[)" + item_json("a") + "," + item_json("b") + "," + item_json("c") +
                                        R"(],"scenes":[]})");
    Host h(e.opts());
    auto lib = e.dump(h)["library"];
    ASSERT_EQ(lib["scenes"].size(), 1u);
    // With items but no scene, the one created scene takes in all the items in library order.
    EXPECT_EQ(lib["scenes"][0]["media_ids"], nlohmann::json({"a", "b", "c"}));
    EXPECT_EQ(lib["active_scene_id"], lib["scenes"][0]["id"]);
  }
  // The first text is put into the JSON as it is, so the id brings its own quotes. A null id
  // becomes the first scene's id, while an id that matches no scene is kept unchanged.
  for (auto [active, expect] : {std::pair<std::string, std::string>{"null", "s1"}, {"\"gone\"", "gone"}}) {
    Env e;
    write_state_text(e.home.path(),
                     R"({"media":[],"scenes":[{"id":"s1","name":"A","media_ids":[],"grid_cols":8,"grid_rows":4},)"
                     R"({"id":"s2","name":"B","media_ids":[],"grid_cols":8,"grid_rows":4}],"active_scene_id":)" +
                         active + "}");
    Host h(e.opts());
    EXPECT_EQ(e.dump(h)["library"]["active_scene_id"], expect);
  }
}

TEST(Startup, StoredSettingsAndPeaksComeBack) {
  Env e;
  auto proxy = e.home.path() / "px";
  // Leaves out several optional keys and names the codec in the wrong case. The proxy folder lies
  // inside the test's home because the peaks cache is kept there.
  const std::string settings = R"({"announce_name":"Stage","download_path":"/d","proxy_media_path":")" +
                               proxy.string() + R"(","thumbnail_cache_path":"/t","api_port":7878,)" +
                               R"("proxy_encoder":"libx264","output_width":1280,"output_height":720,)" +
                               R"("kvq_video_codec":"H264","kvq_fec_n":2})";
  // Item a carries inline peaks (written to the cache); item b has a cache file of 9 bytes.
  float pk[2] = {0.5f, 1.0f};
  std::string b_bytes(reinterpret_cast<char*>(pk), 8);
  // Two floats take 8 bytes. The ninth byte is an incomplete value, and the cache must still give
  // the two whole ones.
  e.write(proxy / "b.peaks.bin", b_bytes + "x");
  write_state_text(e.home.path(), R"({"media":[)" + with(item_json("a"), "waveform_peaks", "[0.25,0.75]") + "," +
                                      item_json("b") + R"(],"scenes":[],"settings":)" + settings + "}");
  Host h(e.opts());
  auto d = e.dump(h);
  EXPECT_EQ(d["settings"]["announce_name"], "Stage");
  EXPECT_EQ(d["settings"]["kvq_fec_n"], 2);
  EXPECT_EQ(d["settings"]["kvq_video_codec"], "raw");  // "H264" is not offered: exact comparison
  EXPECT_EQ(d["kvqCodecFallback"], "H264");
  // Index 1 is item b, which has null peaks in the state file, so these numbers can come only from
  // the cache. Both are exact in binary, so plain equality works.
  EXPECT_EQ(d["library"]["media"][1]["waveform_peaks"], nlohmann::json({0.5, 1.0}));
  EXPECT_EQ(h.finish(), 0);
  auto a_cache = read_file(proxy / "a.peaks.bin");
  ASSERT_EQ(a_cache.size(), 8u);
  float back[2];
  // Copies the bytes instead of casting the pointer, because the string's storage is not an array
  // of floats.
  std::memcpy(back, a_cache.data(), 8);
  EXPECT_EQ(back[0], 0.25f);
  EXPECT_EQ(back[1], 0.75f);
  EXPECT_NE(e.log().find("[WARN] KVQ codec 'H264' has no working in-process encoder in this build; falling back to raw"),
            std::string::npos);
}

TEST(Startup, InterruptedJobsResumeUnlessAnotherProcessOwnsThem) {
  Env e;
  auto local = e.home.path() / "clip.mp4";
  e.write(local, "x");
  pid_t other = ::fork();  // "another process" still downloading item d2
  // The child must not run on into the test body. It sleeps until the parent kills it, and _exit
  // would skip the destructors and exit handlers copied from the parent.
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  // The lock name carries the item id and the kind of job, and the content is the owner's process
  // id in decimal. The child must stay alive until the host has looked at it.
  e.write(e.tmp.path() / "vorn-cart-job-d2-download.lock", std::to_string(other));
  // d1 is free to restart, d2 is owned by the child, and d3 already has a local path and so needs
  // no download. p1 has an existing source file for its proxy, while p2 points to a file that is
  // gone.
  std::string items = with(item_json("d1"), "download_progress", "0.37") + "," +
                      with(item_json("d2"), "download_progress", "0.5") + "," +
                      with(with(item_json("d3"), "download_progress", "0.5"), "local_path", "\"/x\"") + "," +
                      with(with(item_json("p1"), "proxying", "true"), "local_path", "\"" + local.string() + "\"") + "," +
                      with(with(item_json("p2"), "proxying", "true"), "local_path", "\"/gone.mp4\"");
  write_state_text(e.home.path(), R"({"media":[)" + items + R"(],"scenes":[]})");
  Host h(e.opts());
  auto media = e.dump(h)["library"]["media"];
  // A resumed download starts over: the stored 0.37 is not kept.
  EXPECT_EQ(media[0]["download_progress"], 0.0);
  EXPECT_EQ(media[1]["download_progress"], 0.0);  // not restarted, still shows 0
  EXPECT_TRUE(media[2]["download_progress"].is_null());
  EXPECT_EQ(media[3]["proxying"], true);
  EXPECT_EQ(media[4]["proxying"], false);
  EXPECT_EQ(h.finish(), 0);
  auto log = e.log();
  // The 2 counts d1 and d2, although d2 is then left alone as the next line of the log says. The
  // single proxy job is p1.
  EXPECT_NE(log.find("[startup] resuming 2 download(s), 1 proxy job(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("[startup] download for d2 still running in another process; not restarting"), std::string::npos);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}
