// What the decode threads tell the playouts through the sound queue: a clip without sound
// closes it at once, while its pictures still flow, so the playout never waits for a first
// sound chunk that cannot come; a clip with sound keeps it open and fills it.
#include <chrono>
#include <thread>

#include "engine/av.h"
#include "output_fixture.h"
#include "raw_clips.h"

using namespace outtest;
using namespace std::chrono_literals;

namespace {

using vorn::RecvStatus;
using vorn::engine::AudioChunk;

enum class DecodePath { Raw, Encoded };

// Starts the decode thread of `path` on `clip` with one-deep picture queues, so the thread
// stays blocked on its pictures while the test looks at the sound queue.
struct DecodeRun {
  std::thread thread;
  vorn::Receiver<Nv12Frame> frames;
  vorn::Receiver<vorn::engine::EncodedUnit> units;
  vorn::Receiver<AudioChunk> sound;

  DecodeRun(DecodePath path, const std::string& clip) {
    auto [atx, arx] = vorn::bounded_channel<AudioChunk>(1024);
    sound = std::move(arx);
    if (path == DecodePath::Raw) {
      auto [vtx, vrx] = vorn::bounded_channel<Nv12Frame>(1);
      frames = std::move(vrx);
      vorn::engine::Nv12DecodeJob job{
          .path = clip, .video_sender = std::move(vtx), .audio_sender = std::move(atx), .out_width = 320, .out_height = 180};
      thread = std::thread([job = std::move(job)]() mutable { vorn::engine::nv12_decode_thread(std::move(job)); });
    } else {
      auto [utx, urx] = vorn::bounded_channel<vorn::engine::EncodedUnit>(1);
      units = std::move(urx);
      vorn::engine::EncodeJob job{.path = clip,
                                  .encoder_name = "libx264",
                                  .unit_sender = std::move(utx),
                                  .audio_sender = std::move(atx),
                                  .out_width = 320,
                                  .out_height = 180,
                                  .bitrate_kbps = 1000,
                                  .gop = 30};
      thread = std::thread([job = std::move(job)]() mutable { vorn::engine::encoded_decode_thread(std::move(job)); });
    }
  }

  bool next_picture() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    if (frames) return frames.recv_until(until).has_value();
    return units.recv_until(until).has_value();
  }

  ~DecodeRun() {
    frames = {};
    units = {};
    sound = {};
    thread.join();
  }
};

}  // namespace

TEST(DecodeSoundQueue, ClosesAtOnceWithoutSoundAndStaysOpenWithIt) {
  const auto& c = raw_clips();
  struct Row {
    const char* what;
    DecodePath path;
    std::string clip;
    bool has_sound;
  } rows[] = {
      {"raw, no sound", DecodePath::Raw, c.video_only, false},
      {"raw, with sound", DecodePath::Raw, c.av, true},
      {"encoded, no sound", DecodePath::Encoded, c.video_only, false},
      {"encoded, with sound", DecodePath::Encoded, c.av, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    DecodeRun run(row.path, row.clip);
    ASSERT_TRUE(run.next_picture());
    // The bound only keeps a fault from hanging the suite: a closed queue answers at once.
    RecvStatus st = RecvStatus::Timeout;
    auto chunk = run.sound.recv_until(std::chrono::steady_clock::now() + 5s, &st);
    if (row.has_sound) {
      EXPECT_TRUE(chunk.has_value());
    } else {
      EXPECT_FALSE(chunk.has_value());
      EXPECT_EQ(st, RecvStatus::Closed);
    }
    // The pictures go on either way: the thread was not ended by its sound.
    EXPECT_TRUE(run.next_picture());
    EXPECT_TRUE(run.next_picture());
  }
}
