#pragma once
// Clips whose timing a receiver can measure, made once per test binary by ffmpeg: pictures
// that flash white on exactly the frames where a 1 kHz beep sounds (0.5 s into every
// second, for a tenth of a second), written the ways real files come (a sound stream that
// starts later or earlier than the picture, a stream-copy cut, several sound codecs and
// containers, a variable frame rate), and a numbered clip whose every picture tells its
// frame index by its luma.
#include <string>

#include <fmt/format.h>

#include "raw_clips.h"
#include "support/testhost.h"

namespace outtest {

inline constexpr uint32_t kTimingW = 64, kTimingH = 48;

struct TimingClips {
  vorn::testing::TempDir dir;
  std::string aac;            // 3 s H.264 + AAC in MP4
  std::string sound_later;    // the sound stream starts 0.48 s after the picture
  std::string sound_earlier;  // the picture starts 0.3 s after the sound
  std::string cut;            // a stream-copy cut of a longer file at 1.3 s (edit list)
  std::string mp3;            // MP3 in Matroska
  std::string opus;           // Opus in MP4
  std::string opus_mkv;       // Opus in Matroska: its muxer starts the picture 7 ms late
  std::string mp2;            // MP2 in MPEG-TS
  std::string vfr;            // 4 s: 2 s at 30/1, then 2 s at 10/1
  std::string numbered;       // 3 s at 30/1, luma 40 + 2 x frame index, keyframe at 0 only
  std::string numbered_gop7;  // the same with a keyframe every 7 frames
};

// The flashing picture at `offset` seconds into its own timeline (for a stream that starts
// later by that much) and the beep likewise.
inline std::string flash_video(double offset, double secs) {
  return fmt::format(
      "-f lavfi -i \"color=c=black:s={}x{}:r=30:d={},geq=lum='if(between(mod(T+{}\\,1)\\,0.5\\,0.5999)\\,235\\,16)'"
      ":cb=128:cr=128\"",
      kTimingW, kTimingH, secs, offset);
}
inline std::string beep_audio(double offset, double secs) {
  return fmt::format(
      "-f lavfi -i \"aevalsrc='if(between(mod(t+{}\\,1)\\,0.5\\,0.5999)\\,0.5*sin(2*PI*1000*t)\\,0)'"
      ":s=48000:d={}\"",
      offset, secs);
}

inline const TimingClips& timing_clips() {
  static TimingClips* c = [] {
    auto* c = new TimingClips;
    const std::string d = c->dir.path().string();
    const std::string h264 = " -c:v libx264 -g 30 -bf 2 -pix_fmt yuv420p ";
    c->aac = d + "/aac.mp4";
    make_clip(flash_video(0, 3) + " " + beep_audio(0, 3) + h264 + "-c:a aac", c->aac);
    c->sound_later = d + "/sound_later.mp4";
    make_clip(flash_video(0, 3) + " -itsoffset 0.48 " + beep_audio(0.48, 2.52) + h264 + "-c:a aac", c->sound_later);
    c->sound_earlier = d + "/sound_earlier.mp4";
    make_clip("-itsoffset 0.3 " + flash_video(0.3, 2.7) + " " + beep_audio(0, 3) + h264 + "-c:a aac", c->sound_earlier);
    const std::string long_aac = d + "/long_aac.mp4";
    make_clip(flash_video(0, 5) + " " + beep_audio(0, 5) + h264 + "-c:a aac", long_aac);
    c->cut = d + "/cut.mp4";
    make_clip("-ss 1.3 -i '" + long_aac + "' -t 3 -c copy", c->cut);
    c->mp3 = d + "/mp3.mkv";
    make_clip(flash_video(0, 3) + " " + beep_audio(0, 3) + h264 + "-c:a libmp3lame", c->mp3);
    c->opus = d + "/opus.mp4";
    make_clip(flash_video(0, 3) + " " + beep_audio(0, 3) + h264 + "-c:a libopus -strict -2", c->opus);
    c->opus_mkv = d + "/opus.mkv";
    make_clip(flash_video(0, 3) + " " + beep_audio(0, 3) + h264 + "-c:a libopus", c->opus_mkv);
    c->mp2 = d + "/mp2.ts";
    make_clip(flash_video(0, 3) + " " + beep_audio(0, 3) + h264 + "-c:a mp2 -f mpegts", c->mp2);
    c->vfr = d + "/vfr.mp4";
    make_clip(fmt::format("-f lavfi -i \"color=c=black:s={}x{}:r=30:d=2.667,"
                          "setpts='if(lt(N\\,60)\\,N/30\\,2+(N-60)/10)/TB',"
                          "geq=lum='if(between(mod(T\\,1)\\,0.5\\,0.5999)\\,235\\,16)':cb=128:cr=128\" ",
                          kTimingW, kTimingH) +
                  beep_audio(0, 4) + " -fps_mode passthrough" + h264 + "-c:a aac",
              c->vfr);
    const std::string numbered = fmt::format(
        "-f lavfi -i \"nullsrc=s={}x{}:r=30:d=3,geq=lum='40+2*N':cb=128:cr=128\" "
        "-f lavfi -i \"sine=f=440:sample_rate=48000:d=3\" -c:v libx264 -crf 4 -bf 0 -pix_fmt yuv420p -c:a aac ",
        kTimingW, kTimingH);
    c->numbered = d + "/numbered.mp4";
    make_clip(numbered + "-g 300", c->numbered);
    c->numbered_gop7 = d + "/numbered_gop7.mp4";
    make_clip(numbered + "-g 7 -keyint_min 7 -sc_threshold 0", c->numbered_gop7);
    return c;
  }();
  return *c;
}

// The frame index a numbered picture's luma tells.
inline int numbered_index(double luma) { return static_cast<int>(std::lround((luma - 40.0) / 2.0)); }

}  // namespace outtest
