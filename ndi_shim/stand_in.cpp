// The stand-in for the vendor runtime behind libndi_shim.so.1. It publishes nothing on the
// network; it behaves like the runtime as the program relies on it (initialisation, a
// sender, a video clock) and can record every call for tests. Its knobs come from the
// environment, read at each call:
//   VORN_NDI_STUB_RUNTIME=absent|present   absent (the default): initialisation fails and
//                                          there is no runtime path
//   VORN_NDI_STUB_RUNTIME_PATH=...         the runtime path reported while present
//   VORN_NDI_STUB_FAIL_CREATE=1            sender creation answers null
//   VORN_NDI_STUB_CAPTURE=file.jsonl       one JSON line per call, appended
//   VORN_NDI_STUB_CLOCK=0                  video sends return at once (fast tests)
// A captured picture carries when the call came ("ns") and when the clock let it go
// ("taken_ns"), the slot of the clock it was given ("due_ns": the slot after the previous
// picture's, or the call's moment when that has passed), and the bounds of what is not black; a captured sound frame carries the
// first sample that is not near silence, so tests can set pictures and sound side by side.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "ndi_shim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kAudioSamples = 1600;
constexpr const char* kDefaultRuntimePath = "libndi.so.6";

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

bool runtime_present() { return env("VORN_NDI_STUB_RUNTIME") == "present"; }

int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string fourcc_text(uint32_t code) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((code >> (8 * i)) & 0xff);
    s += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return s;
}

// Everything the stand-in keeps for the process.
struct State {
  std::mutex mu;
  int acquisitions = 0;
  std::set<void*> senders;
  std::string capture_path;
  FILE* capture = nullptr;
  std::set<std::string> runtime_paths;  // every answer given stays valid: callers never free it
};

State& state() {
  static auto* s = new State;  // lives until the process ends; calls may come from any thread
  return *s;
}

// Appends one line to the capture file, when one is asked for, stamped with `ns`. Lock held.
void record_at(State& s, const std::string& fields, int64_t ns) {
  std::string_view path = env("VORN_NDI_STUB_CAPTURE");
  if (path.empty()) return;
  if (!s.capture || s.capture_path != path) {
    if (s.capture) std::fclose(s.capture);
    s.capture_path = std::string(path);
    s.capture = std::fopen(s.capture_path.c_str(), "ae");
    if (!s.capture) return;
  }
  std::string line = "{" + fields + ",\"ns\":" + std::to_string(ns) + "}\n";
  std::fwrite(line.data(), 1, line.size(), s.capture);
  std::fflush(s.capture);
}

void record(State& s, const std::string& fields) { record_at(s, fields, mono_ns()); }

void violation(State& s, std::string_view call, std::string_view what) {
  std::string f = "\"type\":\"violation\",\"call\":";
  append_json_string(f, call);
  f += ",\"what\":";
  append_json_string(f, what);
  record(s, f);
}

struct Sender {
  std::string name;
  bool clock_video = false;
  bool has_due = false;
  Clock::time_point due{};
};

uint64_t fnv64(const uint8_t* data, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string pixel_json(const uint8_t* p) {
  // Appended piece by piece: a literal prefixed to a temporary string (an insert at the front)
  // makes g++ 12 at -O3 warn about overlapping copies that cannot happen.
  std::string out = "[";
  for (int i = 0; i < 4; ++i) {
    if (i) out += ',';
    out += std::to_string(p[i]);
  }
  out += ']';
  return out;
}

// [x0, y0, x1, y1) around every pixel brighter than near-black, or null for a black picture.
std::string lit_box(const uint8_t* data, size_t w, size_t h) {
  constexpr uint8_t kDark = 24;
  size_t x0 = w, y0 = h, x1 = 0, y1 = 0;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* row = data + y * w * 4;
    for (size_t x = 0; x < w; ++x) {
      const uint8_t* p = row + x * 4;
      if (p[0] <= kDark && p[1] <= kDark && p[2] <= kDark) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x + 1);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y + 1);
    }
  }
  if (x1 == 0) return "null";
  std::string out = "[";  // piece by piece, as in pixel_json
  for (size_t v : {x0, y0, x1, y1}) {
    if (out.size() > 1) out += ',';
    out += std::to_string(v);
  }
  out += ']';
  return out;
}

// Checks of a video record against what a sender of BGRA pictures must hand over.
const char* video_fault(const VornNdiVideoFrame& f) {
  if (f.x_resolution <= 0 || f.y_resolution <= 0) return "picture size";
  if (f.fourcc != VORN_NDI_FOURCC_BGRA) return "fourcc";
  if (f.line_stride != f.x_resolution * 4) return "line stride";
  if (f.frame_rate_numerator <= 0 || f.frame_rate_denominator <= 0) return "frame rate";
  const double aspect = static_cast<double>(f.x_resolution) / f.y_resolution;
  if (!(std::fabs(f.picture_aspect_ratio - aspect) <= 1e-4 * aspect)) return "aspect ratio";
  if (f.frame_format != VORN_NDI_FRAME_PROGRESSIVE) return "frame format";
  if (!f.data) return "no data";
  return nullptr;
}

const char* audio_fault(const VornNdiAudioFrame& f) {
  if (f.fourcc != VORN_NDI_FOURCC_FLTP) return "fourcc";
  if (f.samples != kAudioSamples) return "sample count";
  if (f.channels <= 0) return "channel count";
  if (f.channel_stride != f.samples * 4) return "channel stride";
  if (f.sample_rate <= 0) return "sample rate";
  if (!f.data) return "no data";
  return nullptr;
}

bool known_sender(State& s, void* sender) { return sender && s.senders.count(sender); }

}  // namespace

extern "C" {

bool NDIlib_initialize(void) {
  if (!runtime_present()) return false;
  auto& s = state();
  std::lock_guard lock(s.mu);
  ++s.acquisitions;
  return true;
}

void NDIlib_destroy(void) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.senders.empty()) violation(s, "destroy", "senders still alive");
  if (s.acquisitions > 0) --s.acquisitions;
  record(s, "\"type\":\"destroy\"");
}

VornNdiSender NDIlib_send_create(const VornNdiSendCreate* create) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.acquisitions == 0) {
    violation(s, "send_create", "runtime not initialised");
    return nullptr;
  }
  if (!create || !create->source_name) {
    violation(s, "send_create", "no creation record");
    return nullptr;
  }
  std::string f = "\"type\":\"create\",\"name\":";
  append_json_string(f, create->source_name);
  f += ",\"groups\":";
  if (create->groups) append_json_string(f, create->groups);
  else f += "null";
  f += std::string(",\"clock_video\":") + (create->clock_video ? "true" : "false");
  f += std::string(",\"clock_audio\":") + (create->clock_audio ? "true" : "false");
  record(s, f);
  if (env("VORN_NDI_STUB_FAIL_CREATE") == "1") return nullptr;
  auto* sender = new Sender{.name = create->source_name, .clock_video = create->clock_video};
  s.senders.insert(sender);
  return sender;
}

void NDIlib_send_destroy(VornNdiSender sender) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!known_sender(s, sender)) {
    violation(s, "send_destroy", "unknown sender");
    return;
  }
  s.senders.erase(sender);
  delete static_cast<Sender*>(sender);
  record(s, "\"type\":\"send_destroy\"");
}

void NDIlib_send_send_video_v2(VornNdiSender sender, const VornNdiVideoFrame* frame) {
  auto& s = state();
  Clock::time_point due{};
  bool pace = false;
  std::string capture_line;  // written once the clock lets the picture go
  const int64_t call_ns = mono_ns();
  {
    std::lock_guard lock(s.mu);
    if (!known_sender(s, sender) || !frame) {
      violation(s, "send_video_v2", frame ? "unknown sender" : "no frame record");
      return;
    }
    auto* snd = static_cast<Sender*>(sender);
    const VornNdiVideoFrame& f = *frame;
    if (const char* fault = video_fault(f)) {
      violation(s, "send_video_v2", fault);
    } else if (!env("VORN_NDI_STUB_CAPTURE").empty()) {
      const size_t w = static_cast<size_t>(f.x_resolution), h = static_cast<size_t>(f.y_resolution);
      const size_t bytes = w * h * 4;
      bool black = true;
      for (size_t i = 0; i < bytes && black; i += 4)
        black = f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 0 && f.data[i + 3] == 255;
      const std::string box = lit_box(f.data, w, h);
      char hash[24];
      std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv64(f.data, bytes)));
      auto at = [&](size_t x, size_t y) { return pixel_json(f.data + (y * w + x) * 4); };
      std::string r = "\"type\":\"video\",\"width\":" + std::to_string(f.x_resolution) +
                      ",\"height\":" + std::to_string(f.y_resolution) + ",\"fourcc\":\"" + fourcc_text(f.fourcc) +
                      "\",\"fps_n\":" + std::to_string(f.frame_rate_numerator) +
                      ",\"fps_d\":" + std::to_string(f.frame_rate_denominator) +
                      ",\"aspect\":" + std::to_string(f.picture_aspect_ratio) +
                      ",\"stride\":" + std::to_string(f.line_stride) + ",\"fnv64\":\"" + hash +
                      "\",\"black\":" + (black ? "true" : "false") + ",\"corner\":" + at(0, 0) +
                      ",\"left\":" + at(0, h / 2) + ",\"centre\":" + at(w / 2, h / 2) + ",\"box\":" + box;
      capture_line = r;
    }
    if (snd->clock_video && env("VORN_NDI_STUB_CLOCK") != "0" && f.frame_rate_numerator > 0 &&
        f.frame_rate_denominator > 0) {
      const auto now = Clock::now();
      const auto period = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(f.frame_rate_denominator) / f.frame_rate_numerator));
      due = snd->has_due ? std::max(now, snd->due + period) : now;
      snd->due = due;
      snd->has_due = true;
      pace = true;
    }
    if (!capture_line.empty() && !pace) {
      const std::string now = std::to_string(mono_ns());
      record(s, capture_line + ",\"due_ns\":" + std::to_string(call_ns) + ",\"taken_ns\":" + now);
    }
  }
  if (!pace) return;
  std::this_thread::sleep_until(due);
  if (capture_line.empty()) return;
  std::lock_guard lock(s.mu);
  const int64_t due_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  record_at(s, capture_line + ",\"due_ns\":" + std::to_string(due_ns) + ",\"taken_ns\":" + std::to_string(mono_ns()),
            call_ns);
}

void NDIlib_send_send_video_async_v2(VornNdiSender sender, const VornNdiVideoFrame* frame) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!known_sender(s, sender) || !frame) {
    violation(s, "send_video_async_v2", frame ? "unknown sender" : "no frame record");
    return;
  }
  static const VornNdiVideoFrame empty{};
  if (std::memcmp(frame, &empty, sizeof empty) == 0) {
    record(s, "\"type\":\"flush\"");
    return;
  }
  // The program hands asynchronous pictures over only to flush.
  violation(s, "send_video_async_v2", "asynchronous picture");
}

void NDIlib_send_send_audio_v3(VornNdiSender sender, const VornNdiAudioFrame* frame) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!known_sender(s, sender) || !frame) {
    violation(s, "send_audio_v3", frame ? "unknown sender" : "no frame record");
    return;
  }
  const VornNdiAudioFrame& f = *frame;
  if (const char* fault = audio_fault(f)) {
    violation(s, "send_audio_v3", fault);
    return;
  }
  if (env("VORN_NDI_STUB_CAPTURE").empty()) return;
  // Louder than the ringing a lossy codec leaves before a sound begins.
  constexpr float kAudible = 0.05f;
  std::string peaks;
  int32_t onset = f.samples;
  for (int32_t c = 0; c < f.channels; ++c) {
    const auto* plane = reinterpret_cast<const float*>(f.data + static_cast<size_t>(c) * f.channel_stride);
    float peak = 0.0f;
    for (int32_t i = 0; i < f.samples; ++i) {
      peak = std::max(peak, std::fabs(plane[i]));
      if (i < onset && std::fabs(plane[i]) > kAudible) onset = i;
    }
    if (c) peaks += ',';
    peaks += std::to_string(peak);
  }
  const std::string onset_text = onset < f.samples ? std::to_string(onset) : "null";
  record(s, "\"type\":\"audio\",\"rate\":" + std::to_string(f.sample_rate) + ",\"channels\":" +
                std::to_string(f.channels) + ",\"samples\":" + std::to_string(f.samples) + ",\"fourcc\":\"" +
                fourcc_text(f.fourcc) + "\",\"stride\":" + std::to_string(f.channel_stride) + ",\"peaks\":[" +
                peaks + "],\"onset\":" + onset_text);
}

const char* ndi_shim_runtime_path(void) {
  if (!runtime_present()) return nullptr;
  auto& s = state();
  std::lock_guard lock(s.mu);
  const char* p = std::getenv("VORN_NDI_STUB_RUNTIME_PATH");
  return s.runtime_paths.insert(p ? p : kDefaultRuntimePath).first->c_str();
}

}  // extern "C"
