// vorn-mediacheck: a test-only command line over the media engine and preparation
// functions. Each subcommand prints one JSON object on standard output; the program's log
// lines go to standard error in the log file's format.
//
//   vorn-mediacheck nv12 --path F --start S [--end E] --size WxH [--frames f.nv12]
//                        [--audio a.f32] [--preview p.nv12] [--drop-after K]
//   vorn-mediacheck encode --path F --encoder NAME [--vaapi] [--hevc] --size WxH
//                          [--bitrate K] [--gop G] [--fps N/D] [--start S] [--end E]
//                          [--drop-after K] [--units out.h26x] [--raw out.nv12] [--audio a.f32]
//   vorn-mediacheck fps F
//   vorn-mediacheck decodable F
//   vorn-mediacheck probe | thumb | thumb-at | blank | peaks (see prep_checks.h)
//   vorn-mediacheck proxy (see proxy_checks.h)
//   vorn-mediacheck audio-decode F [--out x.f32]
//   vorn-mediacheck audio-stream F --start IDX [--duration D] [--drop-after K]
//                                [--toolkit-fail-after K] [--out x.f32]
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include "core/log.h"
#include "engine/audio_cache.h"
#include "engine/audio_decode.h"
#include "engine/av.h"
#include "prep_checks.h"
#include "proxy_checks.h"

using nlohmann::json;
using namespace vorn;

namespace {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "--key value" options and bare positionals; an option followed by another option (or by
// nothing) is a flag.
class Args {
 public:
  Args(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
      std::string a = argv[i];
      if (a.rfind("--", 0) == 0) {
        std::string key = a.substr(2);
        if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
          opts_[key] = argv[++i];
        } else {
          flags_.insert(key);
        }
      } else {
        positional_.push_back(a);
      }
    }
  }
  std::optional<std::string> get(const std::string& k) const {
    auto it = opts_.find(k);
    if (it == opts_.end()) return std::nullopt;
    return it->second;
  }
  std::string need(const std::string& k) const {
    auto v = get(k);
    if (!v) throw UsageError("missing --" + k);
    return *v;
  }
  std::optional<double> number(const std::string& k) const {
    auto v = get(k);
    if (!v) return std::nullopt;
    return std::strtod(v->c_str(), nullptr);
  }
  bool flag(const std::string& k) const { return flags_.count(k) > 0; }
  std::string positional(size_t i) const {
    if (i >= positional_.size()) throw UsageError("missing file argument");
    return positional_[i];
  }

 private:
  std::map<std::string, std::string> opts_;
  std::set<std::string> flags_;
  std::vector<std::string> positional_;
};

std::pair<uint32_t, uint32_t> parse_size(const std::string& s) {
  unsigned w = 0, h = 0;
  if (std::sscanf(s.c_str(), "%ux%u", &w, &h) != 2) throw UsageError("bad --size " + s);
  return {w, h};
}

int open_fd_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

File open_out(const std::optional<std::string>& path) {
  if (!path) return nullptr;
  FILE* f = std::fopen(path->c_str(), "wbe");
  if (!f) throw UsageError("cannot write " + *path);
  return File(f);
}

void write_bytes(FILE* f, const void* data, size_t n) {
  if (f && n) std::fwrite(data, 1, n, f);
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Drains an audio channel into a file on its own thread, so the decoder never waits on it.
class AudioDrain {
 public:
  AudioDrain(Receiver<engine::AudioChunk> rx, FILE* out)
      : thread_([this, rx = std::move(rx), out]() mutable {
          while (auto chunk = rx.recv()) {
            floats_ += chunk->size();
            write_bytes(out, chunk->data(), chunk->size() * sizeof(float));
          }
        }) {}
  uint64_t finish() {
    thread_.join();
    return floats_;
  }

 private:
  uint64_t floats_ = 0;
  std::thread thread_;
};

// Reads a decode thread's main channel until it closes, or closes it after `drop_after`
// items; then waits for the thread. ended_ms counts from the drop, or from the start.
struct Consumed {
  uint64_t items = 0;
  int64_t ended_ms = 0;
};

template <class T, class OnItem>
Consumed consume(Receiver<T>& rx, std::thread& worker, std::optional<double> drop_after, OnItem&& on_item) {
  Consumed c;
  auto t_from = std::chrono::steady_clock::now();
  while (auto item = rx.recv()) {
    ++c.items;
    on_item(*item);
    if (drop_after && c.items >= static_cast<uint64_t>(*drop_after)) {
      t_from = std::chrono::steady_clock::now();
      rx.close();
      break;
    }
  }
  worker.join();
  c.ended_ms = static_cast<int64_t>(ms_between(t_from, std::chrono::steady_clock::now()));
  return c;
}

// Runs one decode thread over its job, consuming its main channel with on_item and its sound
// into audio_out. Returns the counts every subcommand prints; `items_key` names the main
// channel's count.
template <class Job, class Item, class OnItem>
json run_thread(void (*body)(Job), Job job, Receiver<Item>& rx, Receiver<engine::AudioChunk> audio_rx,
                FILE* audio_out, std::optional<double> drop_after, const char* items_key, OnItem&& on_item) {
  const int fds_before = open_fd_count();
  std::thread worker(body, std::move(job));
  AudioDrain audio(std::move(audio_rx), audio_out);
  Consumed c = consume(rx, worker, drop_after, on_item);
  return json{{items_key, c.items},
              {"audio_floats", audio.finish()},
              {"ended_ms", c.ended_ms},
              {"open_fds_before", fds_before}};
}

// Prints the result with the descriptor count after everything was released.
int print_result(json j) {
  j["open_fds_after"] = open_fd_count();
  std::puts(j.dump().c_str());
  return 0;
}

int cmd_nv12(const Args& a) {
  auto [w, h] = parse_size(a.need("size"));
  File frames_out = open_out(a.get("frames"));
  File audio_out = open_out(a.get("audio"));
  auto preview_path = a.get("preview");

  auto [vtx, vrx] = bounded_channel<engine::Nv12Frame>(engine::kFrameChannelCapacity);
  auto [atx, arx] = bounded_channel<engine::AudioChunk>(engine::kAudioChannelCapacity);
  engine::Nv12DecodeJob job;
  job.path = a.need("path");
  job.start_secs = a.number("start").value_or(0.0);
  job.end_secs = a.number("end");
  job.video_sender = std::move(vtx);
  job.audio_sender = std::move(atx);
  job.out_width = w;
  job.out_height = h;
  if (preview_path) job.preview = std::make_shared<engine::PreviewSlot>();
  auto preview = job.preview;

  json result = run_thread(engine::nv12_decode_thread, std::move(job), vrx, std::move(arx), audio_out.get(),
                           a.number("drop-after"), "frames", [&](const engine::Nv12Frame& f) {
                             write_bytes(frames_out.get(), f.data(), f.size());
                           });
  if (preview_path && preview) {
    File pf = open_out(preview_path);
    preview->read([&](const std::optional<engine::PreviewFrame>& p) {
      if (p) write_bytes(pf.get(), p->data.data(), p->data.size());
    });
  }
  return print_result(std::move(result));
}

int cmd_encode(const Args& a) {
  auto [w, h] = parse_size(a.need("size"));
  File units_out = open_out(a.get("units"));
  File raw_out = open_out(a.get("raw"));
  File audio_out = open_out(a.get("audio"));

  auto [utx, urx] = bounded_channel<engine::EncodedUnit>(engine::kFrameChannelCapacity);
  auto [atx, arx] = bounded_channel<engine::AudioChunk>(engine::kAudioChannelCapacity);
  engine::EncodeJob job;
  job.path = a.need("path");
  job.encoder_name = a.need("encoder");
  job.start_secs = a.number("start").value_or(0.0);
  job.end_secs = a.number("end");
  job.unit_sender = std::move(utx);
  job.audio_sender = std::move(atx);
  job.out_width = w;
  job.out_height = h;
  job.bitrate_kbps = static_cast<uint32_t>(a.number("bitrate").value_or(4000));
  job.gop = static_cast<uint32_t>(a.number("gop").value_or(30));
  job.vaapi = a.flag("vaapi");
  job.hevc = a.flag("hevc");
  if (auto fps = a.get("fps")) {
    if (std::sscanf(fps->c_str(), "%u/%u", &job.fps_num, &job.fps_den) != 2) throw UsageError("bad --fps");
    job.fps_given = true;
  }

  uint64_t raw = 0, flush_units = 0;
  json result = run_thread(engine::encoded_decode_thread, std::move(job), urx, std::move(arx), audio_out.get(),
                           a.number("drop-after"), "units", [&](const engine::EncodedUnit& u) {
                             write_bytes(units_out.get(), u.data.data(), u.data.size());
                             if (u.raw) {
                               ++raw;
                               write_bytes(raw_out.get(), u.raw->data(), u.raw->size());
                             } else {
                               ++flush_units;
                             }
                           });
  result["raw"] = raw;
  result["flush_units"] = flush_units;
  return print_result(std::move(result));
}

int cmd_fps(const Args& a) {
  auto r = engine::probe_frame_rate(a.positional(0));
  std::printf("%u/%u\n", r.num, r.den);
  return 0;
}

int cmd_decodable(const Args& a) {
  std::puts(engine::probe_video_decodable(a.positional(0)) ? "true" : "false");
  return 0;
}

int cmd_audio_decode(const Args& a) {
  const std::string path = a.positional(0);
  File out = open_out(a.get("out"));
  auto decoded = engine::decode_audio_file(path);
  if (!decoded) {
    std::printf("error: %s\n", decoded.error().plain().c_str());
    return 1;
  }
  write_bytes(out.get(), decoded->data(), decoded->size() * sizeof(float));
  std::puts(nlohmann::ordered_json{{"floats", decoded->size()}}.dump().c_str());
  return 0;
}

// Streams a clip as a kvq output would, then waits for any background decode to end
// before reporting what the cache holds.
int cmd_audio_stream(const Args& a) {
  const std::string path = a.positional(0);
  const uint64_t start = std::strtoull(a.need("start").c_str(), nullptr, 10);
  File out = open_out(a.get("out"));
  engine::StreamFaults faults;
  if (auto k = a.number("toolkit-fail-after")) faults.toolkit_fail_after_chunks = static_cast<uint64_t>(*k);

  auto cache = std::make_shared<engine::AudioCache>();
  auto [tx, rx] = bounded_channel<engine::AudioChunk>(engine::kAudioChannelCapacity);
  std::thread worker(engine::stream_clip_audio, path, cache, std::move(tx), start, a.number("duration"), faults);
  uint64_t floats = 0;
  Consumed c = consume(rx, worker, a.number("drop-after"), [&](const engine::AudioChunk& chunk) {
    floats += chunk.size();
    write_bytes(out.get(), chunk.data(), chunk.size() * sizeof(float));
  });
  while (engine::audio_decode_pending(*cache, path)) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  auto cached = engine::cached_audio(*cache, path);
  nlohmann::ordered_json j;
  j["chunks"] = c.items;
  j["floats"] = floats;
  j["background_decodes"] = cache->background_decodes.load();
  j["cached_floats"] = cached ? nlohmann::ordered_json(cached->size()) : nlohmann::ordered_json(nullptr);
  std::puts(j.dump().c_str());
  return 0;
}

struct Subcommand {
  const char* name;
  int (*run)(const Args&);
};

const Subcommand kSubcommands[] = {
    {"nv12", cmd_nv12},
    {"encode", cmd_encode},
    {"fps", cmd_fps},
    {"decodable", cmd_decodable},
    {"probe", [](const Args& a) { return prep_checks::probe(a.positional(0)); }},
    {"thumb",
     [](const Args& a) {
       return prep_checks::thumb(a.positional(0), a.positional(1), a.positional(2), a.flag("audio"),
                                 a.number("duration"));
     }},
    {"thumb-at",
     [](const Args& a) { return prep_checks::thumb_at(a.positional(0), a.positional(1), a.positional(2), a.positional(3)); }},
    {"blank", [](const Args& a) { return prep_checks::blank(a.positional(0)); }},
    {"peaks",
     [](const Args& a) {
       auto cache = a.get("cache");
       return prep_checks::peaks(a.positional(0), cache, cache ? a.positional(1) : std::string());
     }},
    {"proxy",
     [](const Args& a) {
       return proxy_checks::proxy(a.positional(0), a.positional(1), a.positional(2), a.positional(3), a.positional(4),
                                  a.positional(5), a.number("cancel-after-ms"), a.flag("remake"));
     }},
    {"audio-decode", cmd_audio_decode},
    {"audio-stream", cmd_audio_stream},
};

int usage() {
  std::fputs("usage: vorn-mediacheck <subcommand> [options]; subcommands:", stderr);
  for (const auto& s : kSubcommands) std::fprintf(stderr, " %s", s.name);
  std::fputc('\n', stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // FFmpeg's own chatter would mix with the log lines the checks read.
  av_log_set_level(AV_LOG_QUIET);
  log::install_descriptor_sink(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  for (const auto& s : kSubcommands) {
    if (std::strcmp(s.name, argv[1]) != 0) continue;
    try {
      int rc = s.run(Args(argc, argv, 2));
      std::fflush(stdout);
      log::flush();
      return rc;
    } catch (const UsageError& e) {
      std::fprintf(stderr, "vorn-mediacheck %s: %s\n", s.name, e.what());
      return 2;
    }
  }
  return usage();
}
