// How a start reaches its first picture and its first sound, read in this process from
// generated clips whose pictures carry their own index.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/bounded_queue.h"
#include "engine/clip_reader.h"
#include "media_fixture.h"

using namespace engine_test;
using vorn::engine::AudioChunk;
using vorn::engine::ClipReader;
using vorn::engine::Flow;
using vorn::engine::PictureInfo;

namespace {

// 2 s at 25/1, frame n a flat luma of 16 + 4n, with AAC sound; x264 "fast" keeps B-frames
// and reorders them, as a proxy does. `interlaced` codes it as interlaced pictures.
std::string index_clip(bool interlaced) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "nullsrc=s=64x48:r=25:d=2,geq=lum='16+4*N':cb=128:cr=128",
                                   "-f", "lavfi", "-i", "sine=f=440:sample_rate=48000:d=2", "-c:v", "libx264",
                                   "-preset", "fast", "-crf", "10", "-bf", "3", "-pix_fmt", "yuv420p"};
  if (interlaced) args.insert(args.end(), {"-flags", "+ildct+ilme"});
  args.insert(args.end(), {"-c:a", "aac", "-ac", "2"});
  return lavfi_media(interlaced ? "index-interlaced.mp4" : "index.mp4", args);
}

int index_of(const AVFrame* f) { return (f->data[0][0] - 16 + 2) / 4; }

struct Start {
  std::vector<int> pictures;          // the index of each picture handed over
  uint64_t packets_at_first = 0;      // video packets decoded when the first was handed over
  size_t sound_floats_at_second = 0;  // sound handed over when the second picture was
};

Start read_start(const std::string& path, int threads, int pictures,
                 ClipReader::FirstPicture first = ClipReader::FirstPicture::at_once) {
  auto reader = ClipReader::open(path, "test", threads, first);
  if (!reader) throw std::runtime_error(reader.error().plain());
  reader->seek(0.0, std::nullopt, "seeked to {:.3f}s");
  auto [sound_tx, sound_rx] = vorn::bounded_channel<AudioChunk>(256);
  Start s;
  auto got = reader->play(sound_tx, [&](const AVFrame* frame, const PictureInfo&) -> vorn::Result<Flow> {
    if (s.pictures.empty()) s.packets_at_first = reader->video_packets();
    if (s.pictures.size() == 1) {
      while (auto c = sound_rx.try_recv()) s.sound_floats_at_second += c->size();
    }
    s.pictures.push_back(index_of(frame));
    return static_cast<int>(s.pictures.size()) < pictures ? Flow::Continue : Flow::Stop;
  });
  if (!got) throw std::runtime_error(got.error().plain());
  return s;
}

// The first picture of a start on a keyframe is on its way after that keyframe's decode alone
// (a decoder reordering B-frames would hold it for three more), on one decoder thread and on
// several; the decoder that takes over gives every later picture once, in order. An
// interlaced start goes the long way, with the same pictures, and so does a steady start.
TEST(ClipReaderStart, TheFirstPictureNeedsOnlyItsKeyframeAndEveryPictureFollowsOnce) {
  using First = ClipReader::FirstPicture;
  struct Case {
    bool interlaced;
    int threads;
    First first = First::at_once;
  };
  for (const Case c : {Case{false, 1}, Case{false, 3}, Case{true, 1}, Case{true, 3}, Case{false, 1, First::steady},
                       Case{false, 3, First::steady}}) {
    SCOPED_TRACE(testing::Message() << "interlaced " << c.interlaced << ", threads " << c.threads << ", steady "
                                    << (c.first == First::steady));
    const Start s = read_start(index_clip(c.interlaced), c.threads, 40, c.first);
    ASSERT_EQ(s.pictures.size(), 40u);
    for (size_t i = 0; i < s.pictures.size(); ++i) {
      ASSERT_EQ(s.pictures[i], static_cast<int>(i)) << i;
    }
    if (!c.interlaced && c.first == First::at_once) {
      EXPECT_EQ(s.packets_at_first, 1u);
    }
  }
}

// Sound goes exactly as far as the pictures handed over: by the second picture, one frame's
// worth (1,920 samples at 25/1), though AAC decodes it in frames of 1,024.
TEST(ClipReaderStart, TheFirstSoundGoesWithTheFirstPicture) {
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    const Start s = read_start(index_clip(false), threads, 3);
    EXPECT_EQ(s.sound_floats_at_second, 1920u * 2);
  }
}

}  // namespace
