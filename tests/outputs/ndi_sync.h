#pragma once
// Sound against picture at the NDI stand-in: clips whose picture flashes white on exactly the
// frames where their sound beeps, made with ffmpeg in the ways real files differ (sound that
// starts later or earlier than the picture, a stream-copy cut with edit lists, the priming of
// AAC, MP3 and Opus, a frame rate whose pictures and sound blocks do not line up), and the
// measure of one play of such a clip from the stand-in's capture. Shared by the tests and the
// benchmark, so it needs nothing of GoogleTest.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ndisync {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct SyncClip {
  std::string name;
  std::string path;
  int fps = 30;
};

inline bool ffmpeg(const std::string& args) {
  return std::system(("ffmpeg -nostdin -v error -y " + args).c_str()) == 0;
}

// 2 s on a dark grey ground; at fps/2 frames into each second the picture is white for one
// frame and a 1 kHz tone sounds for exactly that frame.
inline std::string flash_source_args(int fps) {
  const int half = fps / 2;
  const std::string from = std::to_string(half) + "/" + std::to_string(fps);
  const std::string to = std::to_string(half + 1) + "/" + std::to_string(fps);
  return "-f lavfi -i \"color=c=0x303030:s=160x90:r=" + std::to_string(fps) +
         ":d=2,lutyuv=y=235:u=128:v=128:enable='eq(mod(n\\," + std::to_string(fps) + ")\\," + std::to_string(half) +
         ")'\" -f lavfi -i \"aevalsrc='if(gte(mod(t,1),(" + from + "))*lt(mod(t,1),(" + to +
         ")),0.8*sin(2*PI*1000*t),0)':s=48000:d=2\" -ac 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g " +
         std::to_string(fps);
}

// The sync clips in `dir`; empty when ffmpeg could not make one.
inline std::vector<SyncClip> make_sync_clips(const fs::path& dir) {
  auto at = [&](const std::string& name) { return (dir / name).string(); };
  auto q = [](const std::string& p) { return "'" + p + "'"; };
  const bool made =
      ffmpeg(flash_source_args(30) + " -c:a aac " + q(at("aac.mp4"))) &&
      ffmpeg(flash_source_args(30) + " -c:a libmp3lame " + q(at("mp3.mp4"))) &&
      ffmpeg(flash_source_args(30) + " -c:a libopus " + q(at("opus.mp4"))) &&
      ffmpeg(flash_source_args(25) + " -c:a aac " + q(at("aac25.mp4"))) &&
      // The sound stream starts 0.48 s after the picture (the first beep is at 0.5 s).
      ffmpeg("-i " + q(at("aac.mp4")) + " -af atrim=start=0.48 -c:v copy -c:a aac " + q(at("late.mp4"))) &&
      // The picture stream starts 0.4 s after the sound.
      ffmpeg("-ss 0.4 -i " + q(at("aac.mp4")) + " -an -c:v libx264 -preset ultrafast -g 30 " + q(at("v.mp4"))) &&
      ffmpeg("-itsoffset 0.4 -i " + q(at("v.mp4")) + " -i " + q(at("aac.mp4")) + " -map 0:v -map 1:a -c copy " +
             q(at("early.mp4"))) &&
      // A stream-copy cut between keyframes: edit lists hide what comes before it.
      ffmpeg("-ss 0.3 -i " + q(at("aac.mp4")) + " -c copy " + q(at("cut.mp4")));
  if (!made) return {};
  return {{"aac", at("aac.mp4"), 30},     {"mp3", at("mp3.mp4"), 30},   {"opus", at("opus.mp4"), 30},
          {"aac 25/1", at("aac25.mp4"), 25}, {"sound later", at("late.mp4"), 30},
          {"picture later", at("early.mp4"), 30}, {"stream-copy cut", at("cut.mp4"), 30}};
}

// One flash and its beep, in ms: by when each reached the runtime (a sound sample at its
// block's hand-over plus its place in the block, a picture when the clock took it), and by
// their places in what was handed over (blocks and pictures counted from the clip's first).
struct SyncPair {
  double by_time_ms = 0;
  double by_order_ms = 0;
};

struct SyncMeasure {
  std::vector<SyncPair> pairs;
  size_t flashes = 0;
  size_t beeps = 0;
  double worst_by_time_ms() const {
    double w = 0;
    for (auto& p : pairs) w = std::max(w, std::fabs(p.by_time_ms));
    return w;
  }
  double worst_by_order_ms() const {
    double w = 0;
    for (auto& p : pairs) w = std::max(w, std::fabs(p.by_order_ms));
    return w;
  }
};

inline bool clip_picture(const json& r) { return r.value("type", "") == "video" && !r.value("black", true); }
inline bool white(const json& r) { return clip_picture(r) && r["centre"][0].get<int>() > 200; }

// The flashes and beeps of one play, in `records` (the capture from before the play on).
inline SyncMeasure measure_sync(const std::vector<json>& records, int fps) {
  SyncMeasure m;
  size_t first = records.size();
  for (size_t i = 0; i < records.size() && first == records.size(); ++i)
    if (clip_picture(records[i])) first = i;
  struct Mark {
    double ns;
    double sample;  // place on the clip's timeline, in samples at 48 kHz
  };
  std::vector<Mark> flashes, beeps;
  size_t picture = 0, block = 0;
  bool was_white = false, was_loud = false;
  for (size_t i = first; i < records.size(); ++i) {
    const json& r = records[i];
    if (r.value("type", "") == "video") {
      if (!clip_picture(r)) break;  // the idle output after the clip
      const bool w = white(r);
      const double taken = r.contains("taken_ns") ? r["taken_ns"].get<double>() : r["ns"].get<double>();
      if (w && !was_white) flashes.push_back({taken, static_cast<double>(picture) * 48000.0 / fps});
      was_white = w;
      ++picture;
    } else if (r.value("type", "") == "audio") {
      const bool loud = !r["onset"].is_null();
      if (loud && !was_loud) {
        const double onset = r["onset"].get<double>();
        beeps.push_back({r["ns"].get<double>() + onset / 48000.0 * 1e9, static_cast<double>(block) * 1600 + onset});
      }
      was_loud = loud;
      ++block;
    }
  }
  m.flashes = flashes.size();
  m.beeps = beeps.size();
  for (auto& f : flashes) {
    const Mark* nearest = nullptr;
    for (auto& b : beeps)
      if (!nearest || std::fabs(b.sample - f.sample) < std::fabs(nearest->sample - f.sample)) nearest = &b;
    if (nearest) m.pairs.push_back({(nearest->ns - f.ns) / 1e6, (nearest->sample - f.sample) / 48.0});
  }
  return m;
}

}  // namespace ndisync
