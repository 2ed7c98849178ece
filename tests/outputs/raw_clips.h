#pragma once
// Clips for the raw playout and the frame grab, made once per test binary by ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/testhost.h"

namespace outtest {

struct RawClips {
  vorn::testing::TempDir dir;
  std::string av;          // 3 s testsrc2 320x180 at 30/1 with a 440 Hz tone
  std::string ntsc;        // 1 s at 30000/1001, no sound
  std::string video_only;  // 1 s at 30/1, no sound
  std::string audio_only;  // 1 s tone
  std::string indexed;     // 12 s 64x48 at 30/1, luma 16 + (frame index mod 200), keyframes at 0 and 8 s
  std::string short_clip;  // 10 frames of the indexed kind, B-frames on
};

inline void make_clip(const std::string& args, const std::string& out) {
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y " + args + " '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

inline const RawClips& raw_clips() {
  static RawClips* c = [] {
    auto* c = new RawClips;
    const std::string d = c->dir.path().string();
    c->av = d + "/av.mp4";
    c->ntsc = d + "/ntsc.mp4";
    c->video_only = d + "/video.mp4";
    c->audio_only = d + "/audio.m4a";
    c->indexed = d + "/indexed.mp4";
    c->short_clip = d + "/short.mp4";
    make_clip("-f lavfi -i testsrc2=size=320x180:rate=30 -f lavfi -i sine=f=440:sample_rate=48000 -t 3 "
              "-pix_fmt yuv420p",
              c->av);
    make_clip("-f lavfi -i testsrc2=size=320x180:rate=30000/1001 -t 1 -pix_fmt yuv420p", c->ntsc);
    make_clip("-f lavfi -i testsrc2=size=320x180:rate=30 -t 1 -pix_fmt yuv420p", c->video_only);
    make_clip("-f lavfi -i sine=f=440:sample_rate=48000 -t 1", c->audio_only);
    const std::string indexed_src =
        "-f lavfi -i \"nullsrc=s=64x48:r=30:d={},geq=lum='16+mod(N\\,200)':cb=128:cr=128\" -c:v libx264 "
        "-crf 10 -sc_threshold 0 -pix_fmt yuv420p ";
    make_clip(fmt::format(fmt::runtime(indexed_src), 12) + "-g 240 -bf 0", c->indexed);
    make_clip(fmt::format(fmt::runtime(indexed_src), 1) + "-frames:v 10 -g 300 -bf 3", c->short_clip);
    return c;
  }();
  return *c;
}

// The frame index an indexed clip's picture carries (mod 200).
inline int frame_index(const std::vector<uint8_t>& nv12) { return nv12.empty() ? -1 : nv12[0] - 16; }

}  // namespace outtest
