// Fire latency on air: play_to_ndi sent to the test host (the real start-up, dispatcher and
// outputs) until kvq-probe has the first picture that is not black on the kvq video output,
// whole: the kernel receive time of its last datagram. The output is 1280x720 raw at FEC 4,
// so the picture itself takes about 16.5 ms on the wire. Targets: median <= 33 ms (one
// frame), p99 <= 60 ms; no black frame on the wire between the fire and the first picture;
// the clip's first sound median <= 33 ms. An audio clip's first sound is timed on the kvq
// audio stream. The library holds 2,000 further items; the busy runs send three renames
// (three state-file writes) just ahead of every fire.
//
// Each fire is also cut into what can be seen from outside: the answer to play_to_ndi, the
// first datagram of the picture (open, first decode, scale and hand-over behind it) and the
// picture's time on the wire. BM_FirePathPhases times the decoding steps on their own.
//
// On an H.264 output the first access units of each start, and the first one after each
// loop restart, are timed against their place on the start's pts grid (anchored at the
// start's most punctual unit): a unit that leaves late shows as lateness there.
//
// The probe's receive times are the kernel's, so its lines are read after each fire rather
// than while it plays. Run inside tests/netns-run.sh: the outputs announce by multicast.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/bounded_queue.h"
#include "engine/clip_reader.h"
#include "engine/media_check.h"
#include "engine/nv12.h"
#include "kvq/child.h"
#include "model/records.h"
#include "model/state_file.h"
#include "support/testhost.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr int kFires = 24;
constexpr int kEncodedFires = 20;
constexpr int kFillerItems = 2000;
constexpr int kRenamesPerFire = 3;
constexpr uint32_t kWidth = 1280, kHeight = 720;
// How long each fire plays before it is stopped: its first picture and sound, with room.
constexpr auto kPlayFor = 700ms;
constexpr auto kRestFor = 400ms;
// The looping clip plays this long: its start and two restarts.
constexpr auto kLoopPlayFor = 2600ms;
constexpr double kLateMs = 5.0;

uint64_t wall_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Nearest rank: with fewer than a hundred samples the p99 is the worst of them.
double rank(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(k, 1, v.size()) - 1];
}

double ms(uint64_t from, uint64_t to) { return (static_cast<double>(to) - static_cast<double>(from)) / 1e6; }

// The item the host added for `path`, once its jobs have finished: a clip larger than the
// output is fired from the proxy the program makes at the output size, as on air.
std::string add_clip(vorn::testing::Host& host, const std::string& path) {
  auto r = host.call("add_local_media", {{"path", path}});
  if (!r || !r->contains("ok")) return "";
  for (int i = 0; i < 6000; ++i) {
    auto n = host.call("job_count");
    if (n && (*n)["ok"] == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  return (*r)["ok"].value("id", "");
}

bool make_media(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A host whose video output is 1280x720 with `codec`, a 1080p clip with sound, a WAV, a
// one-second looping clip and 2,000 further items in its library.
struct Rig {
  vorn::testing::TempDir home;
  std::string codec;
  std::string video, audio, loop;
  std::unique_ptr<vorn::testing::Host> host;
  std::string name;
  bool ok = false;

  explicit Rig(std::string codec_name) : codec(std::move(codec_name)) {
    const auto at = [&](const char* f) { return (home.path() / f).string(); };
    const std::string v = at("fire.mp4"), a = at("fire.wav"), l = at("loop.mp4");
    if (!make_media(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i "
                                "sine=f=440 -t 3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p '{}'",
                                v)) ||
        !make_media(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:sample_rate=48000 -t 3 -ac 2 '{}'", a)) ||
        !make_media(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i "
                                "sine=f=330 -t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p '{}'",
                                l)) ||
        !write_library())
      return;
    host = std::make_unique<vorn::testing::Host>(vorn::testing::HostOptions{.home = home.path().string()});
    if (!host->start()) return;
    auto settings = host->call("get_settings");
    if (!settings || !settings->contains("ok")) return;
    name = (*settings)["ok"].value("announce_name", "");
    video = add_clip(*host, v);
    audio = add_clip(*host, a);
    loop = add_clip(*host, l);
    auto looped = host->call("set_loop_mode", {{"id", loop}, {"enabled", true}});
    ok = !name.empty() && !video.empty() && !audio.empty() && !loop.empty() && looped && looped->contains("ok");
  }

  bool write_library() const {
    vorn::State lib;
    for (int i = 0; i < kFillerItems; ++i) {
      vorn::MediaItem m;
      m.id = fmt::format("filler-{}", i);
      m.name = m.id;
      m.kind = vorn::MediaKind::local_video;
      m.source = "/srv/show/" + m.id + ".mov";
      m.local_path = m.source;
      m.duration_secs = 30.0;
      lib.media.push_back(std::move(m));
    }
    vorn::Settings s;
    s.announce_name = "Fire Bench " + codec;  // two hosts may be up at once
    for (auto [field, folder] : {std::pair{&s.download_path, "downloads"}, std::pair{&s.proxy_media_path, "proxies"},
                                 std::pair{&s.thumbnail_cache_path, "thumbnails"}}) {
      *field = (home.path() / folder).string();
      std::filesystem::create_directories(*field);
    }
    s.output_width = kWidth;
    s.output_height = kHeight;
    s.kvq_video_codec = codec;
    s.kvq_fec_n = 4;
    lib.settings = s;
    const auto dir = home.path() / ".local/share/vorn-ziru";
    std::filesystem::create_directories(dir);
    std::ofstream f(dir / "vorn-ziru.json");
    f << vorn::state_file_text(lib);
    return static_cast<bool>(f);
  }
};

Rig& rig_for(const std::string& codec) {
  static std::map<std::string, Rig*> rigs;  // never destroyed: the hosts end with the program
  auto& r = rigs[codec];
  if (!r) r = new Rig(codec);
  return *r;
}

// One fire: when it was sent, when it was answered, and until when its lines count.
struct Fire {
  uint64_t t0 = 0, answered = 0, stopped = 0;
};

// The probe's lines as JSON, read once.
std::vector<json> probe_lines(kvqtest::Child& probe) {
  std::vector<json> v;
  for (auto& l : probe.out_lines()) {
    auto j = kvqtest::Child::parse(l);
    if (j.is_object()) v.push_back(std::move(j));
  }
  return v;
}

uint64_t u64(const json& j, const char* key) { return j.value(key, uint64_t{0}); }

// Fires `id` `fires` times, each played for `play_for`, with renames ahead of it when busy.
// Empty when a fire was refused (the reason is then in `why`).
std::vector<Fire> fire_clip(Rig& rig, const std::string& id, int fires, bool busy, std::chrono::milliseconds play_for,
                            const char* stop, std::string& why) {
  std::vector<Fire> out;
  for (int i = 0; i < fires; ++i) {
    // Answers are not awaited: the writes are under way as the fire arrives.
    for (int k = 0; busy && k < kRenamesPerFire; ++k)
      rig.host->send("rename_media", {{"id", fmt::format("filler-{}", (i * kRenamesPerFire + k) % kFillerItems)},
                                      {"name", fmt::format("Renamed {} {}", i, k)}});
    Fire f;
    f.t0 = wall_ns();
    auto reply = rig.host->call("play_to_ndi", {{"id", id}, {"force", true}});
    f.answered = wall_ns();
    if (!reply || !reply->contains("ok")) {
      why = fmt::format("play_to_ndi: {}", reply ? reply->dump() : "no answer");
      return {};
    }
    std::this_thread::sleep_for(play_for);
    rig.host->call(stop);
    f.stopped = wall_ns();
    out.push_back(f);
    std::this_thread::sleep_for(kRestFor);
  }
  return out;
}

// The lines of `lines` received within the fire, in their order.
template <class Pred>
std::vector<const json*> within(const std::vector<json>& lines, const Fire& f, const char* rx_key, Pred pred) {
  std::vector<const json*> v;
  for (auto& j : lines) {
    const uint64_t rx = u64(j, rx_key);
    if (rx > f.t0 && rx <= f.stopped && pred(j)) v.push_back(&j);
  }
  return v;
}

bool is(const json& j, const char* type) { return j.value("type", "") == type; }
bool sound(const json& j) { return is(j, "audio") && j.value("peak", 0.0) > 0.01; }

std::unique_ptr<kvqtest::Child> open_probe(benchmark::State& state, const std::string& stream, int seconds) {
  auto probe = std::make_unique<kvqtest::Child>(std::vector<std::string>{
      kvqtest::tool("kvq-probe"), "recv", "--name", stream, "--duration", std::to_string(seconds), "--batched"});
  if (!probe->wait_json("stream_info", 10s)) {
    state.SkipWithError(fmt::format("the receiver found no stream '{}'", stream).c_str());
    probe.reset();
    return probe;
  }
  // The stream's description comes before the sender has proved the receiver; until then it
  // sends it no media, and a fire in that moment times the proof. The idle output's silence
  // shows the receiver is taking data.
  if (!probe->wait_json("audio", 5s)) {
    state.SkipWithError(fmt::format("the receiver of '{}' got no data", stream).c_str());
    probe.reset();
  }
  return probe;
}

void print_tail(kvqtest::Child& probe) {
  const auto lines = probe.out_lines();
  for (size_t k = lines.size() > 5 ? lines.size() - 5 : 0; k < lines.size(); ++k)
    fmt::print(stderr, "probe: {}\n", lines[k]);
}

// A raw video clip fired again and again: the picture, its parts, black frames and sound.
void fire_video(benchmark::State& state, bool busy) {
  Rig& rig = rig_for("raw");
  if (!rig.ok) {
    state.SkipWithError("the test host or its clips could not be set up");
    return;
  }
  for (auto _ : state) {
    auto probe = open_probe(state, rig.name, kFires * 2 + 20);
    if (!probe) return;
    std::string why;
    const auto fires = fire_clip(rig, rig.video, kFires, busy, kPlayFor, "stop_video", why);
    if (fires.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    const auto lines = probe_lines(*probe);
    std::vector<double> picture, answer, first_packet, wire, first_sound;
    double black = 0;
    for (const Fire& f : fires) {
      answer.push_back(ms(f.t0, f.answered));
      const auto frames = within(lines, f, "last_rx_ns", [](const json& j) { return is(j, "frame"); });
      for (const json* fr : frames) {
        if (!(*fr)["black"].get<bool>()) {
          picture.push_back(ms(f.t0, u64(*fr, "last_rx_ns")));
          first_packet.push_back(ms(f.t0, u64(*fr, "first_rx_ns")));
          wire.push_back(ms(u64(*fr, "first_rx_ns"), u64(*fr, "last_rx_ns")));
          break;
        }
        ++black;
      }
      const auto sounds = within(lines, f, "first_rx_ns", sound);
      if (!sounds.empty()) first_sound.push_back(ms(f.t0, u64(*sounds.front(), "first_rx_ns")));
    }
    if (picture.empty()) print_tail(*probe);
    state.counters["fires"] = static_cast<double>(fires.size());
    state.counters["seen"] = static_cast<double>(picture.size());
    state.counters["median_ms"] = rank(picture, 0.5);
    state.counters["p99_ms"] = rank(picture, 0.99);
    state.counters["black_frames"] = black;
    state.counters["sound_median_ms"] = rank(first_sound, 0.5);
    state.counters["sound_p99_ms"] = rank(first_sound, 0.99);
    state.counters["answer_median_ms"] = rank(answer, 0.5);
    state.counters["first_packet_median_ms"] = rank(first_packet, 0.5);
    state.counters["first_packet_p99_ms"] = rank(first_packet, 0.99);
    state.counters["wire_median_ms"] = rank(wire, 0.5);
  }
}

void fire_audio(benchmark::State& state, bool busy) {
  Rig& rig = rig_for("raw");
  if (!rig.ok) {
    state.SkipWithError("the test host or its clips could not be set up");
    return;
  }
  for (auto _ : state) {
    auto probe = open_probe(state, rig.name + " Audio", kFires * 2 + 20);
    if (!probe) return;
    std::string why;
    const auto fires = fire_clip(rig, rig.audio, kFires, busy, kPlayFor, "stop_audio", why);
    if (fires.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    const auto lines = probe_lines(*probe);
    std::vector<double> first_sound;
    for (const Fire& f : fires) {
      const auto sounds = within(lines, f, "first_rx_ns", sound);
      if (!sounds.empty()) first_sound.push_back(ms(f.t0, u64(*sounds.front(), "first_rx_ns")));
    }
    if (first_sound.empty()) print_tail(*probe);
    state.counters["fires"] = static_cast<double>(fires.size());
    state.counters["seen"] = static_cast<double>(first_sound.size());
    state.counters["median_ms"] = rank(first_sound, 0.5);
    state.counters["p99_ms"] = rank(first_sound, 0.99);
  }
}

void BM_FireVideoToFirstPicture(benchmark::State& state) { fire_video(state, false); }
BENCHMARK(BM_FireVideoToFirstPicture)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FireAudioToFirstSound(benchmark::State& state) { fire_audio(state, false); }
BENCHMARK(BM_FireAudioToFirstSound)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FireVideoToFirstPictureBusyLibrary(benchmark::State& state) { fire_video(state, true); }
BENCHMARK(BM_FireVideoToFirstPictureBusyLibrary)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FireAudioToFirstSoundBusyLibrary(benchmark::State& state) { fire_audio(state, true); }
BENCHMARK(BM_FireAudioToFirstSoundBusyLibrary)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The units of one start (or restart) of an encoded clip, as (pts, first receive time).
struct Unit {
  uint64_t pts, rx;
};

// Milliseconds each unit arrived after its place on the run's pts grid. The grid is anchored
// where the run's steady units sit (the median from its fourth unit on), so a start whose
// first units leave late shows them late, and one whose units all keep time shows zeros.
std::vector<double> lateness(const std::vector<Unit>& run) {
  std::vector<double> off;
  for (const Unit& u : run) off.push_back(static_cast<double>(static_cast<int64_t>(u.rx) - static_cast<int64_t>(u.pts)) / 1e6);
  if (off.size() <= 3) return {};
  const double steady = rank(std::vector<double>(off.begin() + 3, off.end()), 0.5);
  for (double& o : off) o -= steady;
  return off;
}

// A looping one-second clip on an H.264 output: each fire is a start and two restarts.
void BM_FireEncodedFirstUnits(benchmark::State& state) {
  Rig& rig = rig_for("h264");
  if (!rig.ok) {
    state.SkipWithError("the test host or its clips could not be set up");
    return;
  }
  for (auto _ : state) {
    auto probe = open_probe(state, rig.name, kEncodedFires * 4 + 20);
    if (!probe) return;
    std::string why;
    const auto fires = fire_clip(rig, rig.loop, kEncodedFires, false, kLoopPlayFor, "stop_video", why);
    if (fires.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    const auto lines = probe_lines(*probe);
    std::vector<double> start_late, restart_late, first_unit;
    int late_starts = 0, starts = 0, restarts = 0;
    for (const Fire& f : fires) {
      // A restart closes the stream: the bye parts the runs of one fire.
      std::vector<std::vector<Unit>> runs(1);
      for (auto& j : lines) {
        const uint64_t rx = is(j, "bye") ? u64(j, "rx_ns") : u64(j, "first_rx_ns");
        if (rx <= f.t0 || rx > f.stopped) continue;
        if (is(j, "bye") && !runs.back().empty()) runs.emplace_back();
        if (is(j, "frame")) runs.back().push_back(Unit{u64(j, "pts"), rx});
      }
      for (size_t r = 0; r < runs.size(); ++r) {
        // A run cut short by the stop says nothing about its grid.
        if (runs[r].size() < 10) continue;
        const auto late = lateness(runs[r]);
        if (r == 0) {
          ++starts;
          first_unit.push_back(ms(f.t0, runs[r].front().rx));
          bool any = false;
          for (size_t k = 0; k < 3; ++k) {
            start_late.push_back(late[k]);
            any = any || late[k] > kLateMs;
          }
          late_starts += any;
        } else {
          ++restarts;
          restart_late.push_back(late[0]);
        }
      }
    }
    state.counters["starts"] = starts;
    state.counters["late_starts"] = late_starts;
    state.counters["first_units_late_median_ms"] = rank(start_late, 0.5);
    state.counters["first_units_late_max_ms"] = rank(start_late, 1.0);
    state.counters["restarts"] = restarts;
    state.counters["restart_unit_late_median_ms"] = rank(restart_late, 0.5);
    state.counters["restart_unit_late_max_ms"] = rank(restart_late, 1.0);
    state.counters["first_unit_median_ms"] = rank(first_unit, 0.5);
  }
}
BENCHMARK(BM_FireEncodedFirstUnits)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The steps of a fire on their own, in this process: the check that the file plays, opening
// the clip, its first picture out of the decoder, and that picture as the output's NV12.
// Argument 0: a 1080p source without B-frames, scaled down; 1: what the program fires for it,
// its proxy at the output size (libx264 "fast", so B-frames, and AAC sound).
void BM_FirePathPhases(benchmark::State& state) {
  vorn::testing::TempDir dir;
  const std::string clip = (dir.path() / "phase.mp4").string();
  const std::string make =
      state.range(0) == 0
          ? fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i "
                        "sine=f=440 -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p '{}'",
                        clip)
          : fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i "
                        "sine=f=440 -t 2 -c:v libx264 -crf 23 -preset fast -pix_fmt yuv420p -c:a aac -ac 2 "
                        "-movflags +faststart '{}'",
                        clip);
  if (!make_media(make)) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  std::vector<double> check, open, first, scale;
  for (auto _ : state) {
    const auto tc = std::chrono::steady_clock::now();
    if (!vorn::engine::check_playable(clip)) {
      state.SkipWithError("the clip was found unplayable");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto reader = vorn::engine::ClipReader::open(clip, "NV12");
    if (!reader) {
      state.SkipWithError("the clip did not open");
      return;
    }
    reader->seek(0.0, std::nullopt, "seeked to {:.3f}s");
    const auto t1 = std::chrono::steady_clock::now();
    auto [sound_tx, sound_rx] = vorn::bounded_channel<vorn::engine::AudioChunk>(64);
    std::chrono::steady_clock::time_point t2, t3;
    auto got = reader->play(
        sound_tx, [&](const AVFrame* frame, const vorn::engine::PictureInfo&) -> vorn::Result<vorn::engine::Flow> {
          t2 = std::chrono::steady_clock::now();
          auto nv12 = vorn::engine::convert_to_nv12(reader->scaler(), frame, kWidth, kHeight);
          t3 = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(nv12);
          return vorn::engine::Flow::Stop;
        });
    if (!got) {
      state.SkipWithError("the clip did not decode");
      return;
    }
    check.push_back(std::chrono::duration<double, std::milli>(t0 - tc).count());
    open.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    first.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    scale.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  state.counters["playable_check_median_ms"] = rank(check, 0.5);
  state.counters["open_median_ms"] = rank(open, 0.5);
  state.counters["first_decode_median_ms"] = rank(first, 0.5);
  state.counters["scale_median_ms"] = rank(scale, 0.5);
}
BENCHMARK(BM_FirePathPhases)->Arg(0)->Arg(1)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
