// Encoder probing against this machine's FFmpeg: software encoders in the build are taken
// without a trial, hardware and hybrid ones must open (they cannot here), and the two
// start-up predicates.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/encoder_probe.h"
#include "support/log_capture.h"

namespace {

using vorn::engine::EncoderCandidate;
using vorn::engine::probe_encoder;

// This only tells that the path exists, not that the device behind it can be opened.
bool render_node_present() {
  struct stat st;
  return ::stat(vorn::engine::kVaapiRenderNode, &st) == 0;
}

TEST(EncoderProbe, OutcomesAndTheirLines) {
  struct Case {
    // A std::string, so that the last row can hold a zero byte: 7 letters, the zero and the "x"
    // make 9. Without the length it would end at "libx264" and be accepted.
    std::string name;
    bool vaapi;
    bool usable;
    std::vector<std::string> lines;
  } cases[] = {
      {"libx264", false, true, {}},
      {"libx265", false, true, {}},
      {"h264_amf", false, false, {"WARN [av] probe_encoder: 'h264_amf' not found in FFmpeg build"}},
      {"no_such_encoder", false, false, {"WARN [av] probe_encoder: 'no_such_encoder' not found in FFmpeg build"}},
      {"h264_nvenc", false, false,
       {"WARN [av] probe_encoder: 'h264_nvenc' open failed (NVENC runtime/driver unavailable?)"}},
      // Hybrid: tried like a hardware encoder rather than taken on trust.
      {"h264_qsv", false, false,
       {"WARN [av] probe_encoder: 'h264_qsv' open failed (NVENC runtime/driver unavailable?)"}},
      {"hevc_qsv", false, false,
       {"WARN [av] probe_encoder: 'hevc_qsv' open failed (NVENC runtime/driver unavailable?)"}},
      {std::string("libx264\0x", 9), false, false, {}},
  };
  for (const auto& c : cases) {
    // A new capture for each row, set up before the probe, keeps one row's lines out of the next.
    // An empty list therefore demands silence, not just the absence of a certain warning.
    vorn::testing::LogCapture log({"vorn_ziru::av"});
    EXPECT_EQ(probe_encoder(c.name, c.vaapi), c.usable) << c.name;
    EXPECT_EQ(log.lines(), c.lines) << c.name;
  }
}

TEST(EncoderProbe, VaapiWithoutRenderNodeIsRefusedSilently) {
  // With a node present the answer would depend on the device and its driver, so there is no fixed
  // result to expect.
  if (render_node_present()) GTEST_SKIP() << "this machine has a VA-API render node";
  for (const char* name : {"h264_vaapi", "hevc_vaapi"}) {
    vorn::testing::LogCapture log({"vorn_ziru::av"});
    EXPECT_FALSE(probe_encoder(name, true)) << name;
    EXPECT_TRUE(log.lines().empty()) << name;
  }
}

TEST(EncoderProbe, RepeatedAndConcurrentTrialsShareNothing) {
  std::vector<std::thread> threads;
  // Atomic because four threads add to it at once.
  std::atomic<int> usable{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (const char* name : {"h264_nvenc", "libx264", "hevc_qsv"}) usable += probe_encoder(name, false) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  // Of the three names only libx264 is usable, so four threads give 4 × 1. A trial disturbed by
  // another thread would change the sum.
  EXPECT_EQ(usable.load(), 4);
}

TEST(EncoderPredicates, HardwareUsableAndListed) {
  // h264_nvenc is listed twice, yet its row below expects a single trial.
  const std::vector<std::string> listed = {"libx264", "h264_nvenc", "h264_vaapi", "hevc_qsv", "h264_nvenc"};
  std::vector<std::string> probed;
  // Stands in for the real trial and records each call, with the VA-API flag in the text. It
  // answers true for libx264 on purpose, so the refusal of that name must come from the rule and
  // not from a failed trial.
  auto probe = [&](std::string_view name, bool vaapi) {
    probed.push_back(std::string(name) + (vaapi ? " vaapi" : ""));
    return name == "h264_nvenc" || name == "h264_vaapi" || name == "libx264";
  };
  struct Case {
    EncoderCandidate c;
    bool hardware_usable;
    std::vector<std::string> probes;
  } cases[] = {
      {{"h264_nvenc", false}, true, {"h264_nvenc"}},
      {{"h264_vaapi", true}, true, {"h264_vaapi vaapi"}},
      {{"hevc_qsv", false}, false, {"hevc_qsv"}},
      // Software-named and not VA-API: never a hardware encoder, never tried, even if it works.
      {{"libx264", false}, false, {}},
      // Not listed: no trial at all.
      {{"hevc_nvenc", false}, false, {}},
      {{"hevc_vaapi", true}, false, {}},
      // Exact comparison.
      {{"H264_NVENC", false}, false, {}},
  };
  for (const auto& c : cases) {
    // The record is shared by all rows, so it must be emptied before each call for the comparison
    // to show this row's trials alone.
    probed.clear();
    EXPECT_EQ(vorn::engine::hardware_encoder_usable(listed, c.c, probe), c.hardware_usable) << c.c.name;
    EXPECT_EQ(probed, c.probes) << c.c.name;
  }

  // h264_nvenc is listed but left out here, which shows that a hardware encoder needs both lists
  // while libx264 needs only the first.
  const std::vector<std::string> verified = {"h264_vaapi"};
  struct Listed {
    EncoderCandidate c;
    bool offered;
  } offers[] = {
      {{"libx264", false}, true},      // software: being listed is enough
      {{"libx265", false}, false},     // not listed
      {{"h264_vaapi", true}, true},    // listed and verified
      {{"h264_nvenc", false}, false},  // listed, trial not passed
      {{"hevc_qsv", false}, false},
  };
  for (const auto& o : offers) {
    EXPECT_EQ(vorn::engine::encoder_candidate_listed(listed, verified, o.c), o.offered) << o.c.name;
  }

  EXPECT_TRUE(vorn::engine::is_hardware_named("h264_videotoolbox"));
  EXPECT_TRUE(vorn::engine::is_hardware_named("hevc_amf"));
  // The name alone does not mark a VA-API encoder as hardware; the candidate's flag does, which is
  // why the h264_vaapi row above is still tried. A bare "nvenc" without a codec in front does not
  // count either.
  EXPECT_FALSE(vorn::engine::is_hardware_named("h264_vaapi"));
  EXPECT_FALSE(vorn::engine::is_hardware_named("nvenc"));
}

}  // namespace
