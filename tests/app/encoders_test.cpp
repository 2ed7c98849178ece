// Start-up encoder discovery: the listing parser, the lists built from a listing, the kvq
// codec settlement, and the whole step against the real ffmpeg and against fake ones.
//
// A fake ffmpeg only counts when it sits beside the running executable, so those cases run
// a hard link of this test binary placed beside a script; in that mode the binary prints
// what discovery found and exits before any test runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/runtime.h"
#include "encoders.h"
#include "support/log_capture.h"
#include "support/testhost.h"

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

namespace {

// Only the presence of this variable is tested, not its value. Placed::run sets it for the child
// process; setting it for a normal run would make the binary print a report and no test would run.
constexpr const char* kReportEnv = "VORN_ENCODER_DISCOVERY_REPORT";

// The initializer runs during static initialization, before main and so before GoogleTest starts.
// That is how the linked copy of this binary acts as the host program without a second executable.
// In a normal run it returns false at once and nothing else happens.
[[maybe_unused]] const bool kReportMode = [] {
  if (!std::getenv(kReportEnv)) return false;
  auto listing = vorn::list_ffmpeg_encoders();
  auto lists = vorn::build_encoder_lists(listing);
  nlohmann::json j = {{"listing", listing},
                      {"hardware", lists.hardware},
                      {"available", lists.available_encoders},
                      {"kvq", lists.kvq_codecs}};
  std::printf("%s\n", j.dump().c_str());
  // std::_Exit neither flushes stdio nor runs destructors, and stdout is a pipe here, so without
  // this flush the report would be lost in the buffer.
  std::fflush(stdout);
  std::_Exit(0);
}();

// The cases pin the rule: after leading white space the first field must start with a capital V,
// and the second field is the name. So " V....D libx264 ..." gives libx264, while a line with only
// the flags field gives nothing.
TEST(EncoderListing, NameFromLine) {
  struct Case {
    std::string line;
    std::optional<std::string> name;
  } cases[] = {
      {" V....D libx264              libx264 H.264 / AVC", "libx264"},
      {"\tV..... h264_qsv\r", "h264_qsv"},
      {"V....D hevc_nvenc", "hevc_nvenc"},
      {" V..... = Video", "="},  // passes the rule; names nothing we know
      {"V", std::nullopt},
      {"   V   ", std::nullopt},
      {" A....D aac  AAC", std::nullopt},
      {" v....D libx264", std::nullopt},  // the V is a capital
      {"Encoders:", std::nullopt},
      {"", std::nullopt},
      {"\xC2\xA0V.....\xE3\x80\x80libx265\xE2\x80\x83x", "libx265"},  // Unicode white space
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::encoder_name_from_line(c.line), c.name) << c.line;
}

TEST(EncoderListing, WholeListingLineByLine) {
  // One listing mixes CRLF and LF line ends, bytes that are not UTF-8, a flags field without a
  // name and an audio encoder. The bad lines are skipped without ending the parse. The legend line
  // still yields "=", and libx265 comes out twice because the parser does not remove duplicates.
  const std::string out =
      "Encoders:\r\n V..... = Video\r\n ------\r\n"
      " V....D libx264  libx264 H.264\r\n"
      "\xff\xfe garbage \x01\n"
      "V\n"
      " A....D aac   AAC\n"
      " V....D libx265  libx265\n"
      " V....D libx265  again\n"
      " V....D h264_vaapi";  // last line without a line end
  EXPECT_EQ(vorn::parse_encoder_listing(out), (Names{"=", "libx264", "libx265", "libx265", "h264_vaapi"}));
  EXPECT_TRUE(vorn::parse_encoder_listing("").empty());
}

// A stand-in for our FFmpeg that records every probe.
struct ScriptedProbe {
  Names usable;
  Names probed;
  // The returned function keeps a pointer to this object, so the probe must stay in place for as
  // long as the function may be called.
  vorn::engine::ProbeFn fn() {
    return [this](std::string_view name, bool vaapi) {
      // The name is noted before the answer is known, so failed trials show up too. The suffix
      // shows whether the caller asked for VA-API: h264_vaapi must be recorded as "h264_vaapi
      // vaapi".
      probed.push_back(std::string(name) + (vaapi ? " vaapi" : ""));
      return std::find(usable.begin(), usable.end(), name) != usable.end();
    };
  }
};

// Some of these names are there to be passed over: libx264rgb, h264_omx and the two v4l2m2m
// encoders appear neither in the lists nor among the probes of the first case.
const Names kThisMachine = {"libx264",    "libx264rgb", "h264_nvenc", "h264_omx",     "h264_qsv",   "h264_v4l2m2m",
                            "h264_vaapi", "libx265",    "hevc_nvenc", "hevc_qsv",     "hevc_v4l2m2m", "hevc_vaapi"};

// The tables fix the order as well as the content: the H.264 family comes before HEVC, whatever
// order the listing has. Take the second case: h264_nvenc opens, so h264 is settled for kvq and
// libx264 is offered without a trial. libx265 still has to be probed, because no hardware encoder
// was listed for HEVC.
TEST(EncoderLists, FromListingAndTrials) {
  struct Case {
    const char* what;
    Names listing;
    Names usable;
    // hardware holds the listed hardware encoders that opened; available adds the listed software
    // ones, without duplicates; kvq starts with raw; probed is the exact sequence of trials.
    Names hardware, available, kvq, probed;
  } cases[] = {
      {"software only works",
       kThisMachine,
       {"libx264", "libx265"},
       {},
       {"libx264", "libx265"},
       {"raw", "h264", "h265"},
       {"h264_nvenc", "h264_vaapi vaapi", "h264_qsv", "hevc_nvenc", "hevc_vaapi vaapi", "hevc_qsv", "libx264",
        "libx265"}},
      {"NVENC works: the software encoder of that family is not tried",
       {"h264_nvenc", "libx264", "libx265"},
       {"h264_nvenc", "libx265"},
       {"h264_nvenc"},
       {"h264_nvenc", "libx264", "libx265"},
       {"raw", "h264", "h265"},
       {"h264_nvenc", "libx265"}},
      {"VA-API, QSV and AMF never carry a kvq stream",
       {"h264_vaapi", "hevc_qsv", "h264_amf"},
       {"h264_vaapi", "hevc_qsv", "h264_amf"},
       {"h264_vaapi", "h264_amf", "hevc_qsv"},
       {"h264_vaapi", "h264_amf", "hevc_qsv"},
       {"raw"},
       {"h264_vaapi vaapi", "h264_amf", "hevc_qsv", "libx264", "libx265"}},
      {"no ffmpeg: the kvq codecs rest on the in-process trials alone",
       {},
       {"libx264"},
       {},
       {},
       {"raw", "h264"},
       {"libx264", "libx265"}},
      {"a listed software encoder is offered even when our FFmpeg lacks it",
       {"libx265", "libx265"},
       {},
       {},
       {"libx265"},
       {"raw"},
       {"libx264", "libx265"}},
      {"names compare exactly", {"LIBX264", "H264_NVENC"}, {"libx264"}, {}, {}, {"raw", "h264"}, {"libx264", "libx265"}},
  };
  for (const auto& c : cases) {
    // A new probe for each case keeps the recorded trials of one case out of the next.
    ScriptedProbe probe{c.usable, {}};
    auto lists = vorn::build_encoder_lists(c.listing, probe.fn());
    EXPECT_EQ(lists.hardware, c.hardware) << c.what;
    EXPECT_EQ(lists.available_encoders, c.available) << c.what;
    EXPECT_EQ(lists.kvq_codecs, c.kvq) << c.what;
    // Comparing the whole sequence also catches a trial that is repeated, needless or out of
    // order, which the resulting lists alone would not show.
    EXPECT_EQ(probe.probed, c.probed) << c.what;
  }
}

TEST(EncoderLists, DebugListForm) {
  EXPECT_EQ(vorn::quoted_list(Names{}), "[]");
  EXPECT_EQ(vorn::quoted_list(Names{"raw", "h264"}), R"(["raw", "h264"])");
  // Quotes and backslashes inside a name are escaped, so the edges of each entry stay clear in a
  // log line.
  EXPECT_EQ(vorn::quoted_list(Names{"a\"b\\"}), R"(["a\"b\\"])");
}

// Without stored settings the configured value does not count: h264 is taken if it works, and
// otherwise raw, with no warning. A stored choice is kept if it is in the list; if not, the live
// setting becomes raw, the rejected name is returned as the fallback and one warning is logged.
TEST(KvqCodec, FirstStartChoiceAndFallback) {
  const std::string warn_h265 =
      "WARN KVQ codec 'h265' has no working in-process encoder in this build; falling back to raw";
  struct Case {
    const char* what;
    // Separates a default "raw" from a "raw" that was saved: the first gives way to h264, the
    // second is kept.
    bool stored;
    std::string configured;
    Names codecs;
    std::string live;
    std::optional<std::string> fallback;
    // The expected numbers are 0 for raw, 1 for h264 and 2 for h265. They follow the codec finally
    // chosen, so an unusable h265 gives 0.
    uint8_t number;
    Names lines;
  } cases[] = {
      {"first start takes h264", false, "raw", {"raw", "h264", "h265"}, "h264", std::nullopt, 1, {}},
      {"first start without h264 stays raw", false, "raw", {"raw", "h265"}, "raw", std::nullopt, 0, {}},
      {"stored h265 kept", true, "h265", {"raw", "h264", "h265"}, "h265", std::nullopt, 2, {}},
      {"stored raw kept even when h264 works", true, "raw", {"raw", "h264"}, "raw", std::nullopt, 0, {}},
      {"stored h265 unusable", true, "h265", {"raw", "h264"}, "raw", "h265", 0, {warn_h265}},
      {"comparison is exact",
       true,
       "H264",
       {"raw", "h264"},
       "raw",
       "H264",
       0,
       {"WARN KVQ codec 'H264' has no working in-process encoder in this build; falling back to raw"}},
  };
  for (const auto& c : cases) {
    // The capture must exist before the codec is settled, and being local to the loop body it
    // starts empty for each case.
    vorn::testing::LogCapture log({"vorn_ziru"});
    vorn::Settings live;
    live.kvq_video_codec = c.configured;
    auto choice = vorn::settle_kvq_codec(live, c.stored, c.codecs);
    EXPECT_EQ(live.kvq_video_codec, c.live) << c.what;
    EXPECT_EQ(choice.fallback, c.fallback) << c.what;
    EXPECT_EQ(choice.codec_number, c.number) << c.what;
    EXPECT_EQ(log.lines(), c.lines) << c.what;
  }
}

TEST(EncoderDiscovery, RealFfmpegOnThisMachine) {
  // This machine's ffmpeg lists NVENC, QSV and VA-API encoders that cannot open here.
  vorn::testing::LogCapture log({"vorn_ziru", "vorn_ziru::av"});
  vorn::Settings live;
  // With no stored settings the step also makes the first-start choice, which is why live ends up
  // as h264 with codec number 1.
  auto d = vorn::discover_encoders(live, /*has_stored_settings=*/false);
  EXPECT_EQ(d.available_encoders, (Names{"libx264", "libx265"}));
  EXPECT_EQ(d.kvq_codecs, (Names{"raw", "h264", "h265"}));
  EXPECT_EQ(d.kvq_codec_fallback, std::nullopt);
  EXPECT_EQ(d.kvq_codec_number, 1);
  EXPECT_EQ(live.kvq_video_codec, "h264");
  const char* failed = "open failed (NVENC runtime/driver unavailable?)";
  // The full log is compared: the four trials in probing order, then the two summary lines. A
  // change to the probing order, or a new log line under either captured target, breaks this test.
  EXPECT_EQ(log.lines(), (Names{
                             fmt::format("WARN [av] probe_encoder: 'h264_nvenc' {}", failed),
                             fmt::format("WARN [av] probe_encoder: 'h264_qsv' {}", failed),
                             fmt::format("WARN [av] probe_encoder: 'hevc_nvenc' {}", failed),
                             fmt::format("WARN [av] probe_encoder: 'hevc_qsv' {}", failed),
                             R"(INFO proxy encoders: ["libx264", "libx265"])",
                             R"(INFO kvq codecs: ["raw", "h264", "h265"])",
                         }));
}

// Runs a coroutine to its end from ordinary test code: it is spawned on the runtime, its result or
// exception goes through a promise, and get() returns or rethrows it. The caller is blocked
// meanwhile, so this must not be called on a runtime thread the task may need.
template <class T>
T run_sync(vorn::rt::Task<T> task) {
  vorn::rt::start();
  // The promise is shared with the completion handler because get() can return while set_value is
  // still finishing on the other thread. A promise on this stack could be destroyed under it.
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  boost::asio::co_spawn(vorn::rt::io(), std::move(task), [done](std::exception_ptr ep, T v) {
    if (ep) done->set_exception(ep);
    else done->set_value(std::move(v));
  });
  return result.get();
}

// A temporary folder holding this test binary under another name, with room for a fake ffmpeg
// beside it. Without a call to fake_ffmpeg it stands for a machine that has none there.
struct Placed {
  vorn::testing::TempDir dir;
  fs::path host;
  Placed() {
    host = dir / "vorn-host";
    std::error_code ec;
    // A symbolic link would not do: the child's /proc/self/exe would resolve to the original
    // binary, and its folder would be the build folder. With a hard link it names this folder.
    fs::create_hard_link(fs::read_symlink("/proc/self/exe"), host, ec);
    // Hard links cannot cross file systems, so when the temporary folder is on another one the
    // binary is copied.
    if (ec) fs::copy_file(fs::read_symlink("/proc/self/exe"), host);
  }
  // An ffmpeg beside the host that prints `listing` for exactly "-hide_banner -encoders",
  // complains on standard error and fails, as a broken build might.
  void fake_ffmpeg(const std::string& listing) {
    // The listing goes into a file of its own so that the script can print arbitrary bytes with
    // cat, with no shell quoting to alter them.
    std::ofstream(dir / "listing.txt", std::ios::binary) << listing;
    // The script sets its own PATH because the tests start the host with one that leads nowhere,
    // and dirname and cat would not be found. The arguments are saved before they are checked, so
    // a wrong call can still be seen in argv.txt.
    std::ofstream(dir / "ffmpeg") << "#!/bin/sh\n"
                                     "PATH=/usr/bin:/bin\n"
                                     "d=$(dirname \"$0\")\n"
                                     "printf '%s\\n' \"$@\" > \"$d/argv.txt\"\n"
                                     "[ \"$*\" = \"-hide_banner -encoders\" ] || exit 3\n"
                                     "cat \"$d/listing.txt\"\n"
                                     "echo 'noise on stderr' >&2\n"
                                     "exit 1\n";
    // A file made by ofstream has no execute permission, so without this the fake could not be
    // started.
    fs::permissions(dir / "ffmpeg", fs::perms(0755));
  }
  struct Report {
    nlohmann::json found;
    std::string err;
  };
  Report run(const std::string& path) {
    vorn::ChildOptions o;
    // env puts the two variables in place and then starts the host. The host is given by its full
    // path, so the PATH set here has no part in finding it.
    o.argv = {"/usr/bin/env", "PATH=" + path, std::string(kReportEnv) + "=1", host.string()};
    o.out = vorn::ChildStream::Pipe;
    o.err = vorn::ChildStream::Pipe;
    auto r = run_sync(vorn::run_child(o));
    EXPECT_TRUE(r.ok() && r->status.success());
    // The expectation above does not stop the function, so this return keeps a failed start from
    // being dereferenced below.
    if (!r.ok()) return {};
    // With exceptions turned off, output that is not JSON becomes a discarded value here instead
    // of throwing.
    return {nlohmann::json::parse(r->out, nullptr, false), r->err};
  }
};

// The fake exits with status 1 and writes to standard error in every case, yet its names are
// expected in the report: what reached standard output counts, not the exit status. A VA-API
// encoder is listed but not offered, since listing alone is not enough for hardware.
TEST(EncoderDiscovery, FakeListingsBesideTheExecutable) {
  struct Case {
    const char* what;
    std::string listing;
    Names listed, available;
  } cases[] = {
      {"this machine's names, VA-API without a device",
       " V....D libx264  x\n V....D libx265  x\n V....D h264_vaapi  x\n",
       {"libx264", "libx265", "h264_vaapi"},
       {"libx264", "libx265"}},
      {"VA-API only: nothing offered", " V....D h264_vaapi  H.264/AVC (VAAPI)\n", {"h264_vaapi"}, {}},
      {"a line of only V", "V\n", {}, {}},
      {"garbage around one name", "\x80\x81 junk\n\n  A aac\nV....D libx265\r\n%%%\n", {"libx265"}, {"libx265"}},
      {"nothing printed", "", {}, {}},
  };
  for (const auto& c : cases) {
    Placed p;
    p.fake_ffmpeg(c.listing);
    // With a PATH that leads nowhere, only the ffmpeg beside the host can be found, not one
    // installed on the machine.
    auto r = p.run("/nonexistent");
    EXPECT_EQ(r.found["listing"], nlohmann::json(c.listed)) << c.what;
    EXPECT_EQ(r.found["available"], nlohmann::json(c.available)) << c.what;
    // The kvq codecs come from our own FFmpeg, whatever the listing says.
    EXPECT_EQ(r.found["kvq"], nlohmann::json(Names{"raw", "h264", "h265"})) << c.what;
    // The script writes one argument per line, so this proves that there were exactly two, in this
    // order.
    EXPECT_EQ(vorn::testing::read_file(p.dir / "argv.txt"), "-hide_banner\n-encoders\n") << c.what;
  }
}

TEST(EncoderDiscovery, NoFfmpegAnywhereIsQuiet) {
  Placed p;
  auto r = p.run("/nonexistent");
  EXPECT_EQ(r.found["listing"], nlohmann::json::array());
  EXPECT_EQ(r.found["available"], nlohmann::json::array());
  EXPECT_EQ(r.found["kvq"], nlohmann::json(Names{"raw", "h264", "h265"}));
  // A missing ffmpeg is an ordinary state: the lists are empty, raw, h264 and h265 remain for kvq,
  // and not even a warning reaches standard error.
  EXPECT_EQ(r.err, "");
}

}  // namespace
