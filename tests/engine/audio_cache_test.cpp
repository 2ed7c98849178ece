// The decoded-audio cache: decodes on request, streams from the beginning with libav and
// from later starts with a seeking ffmpeg, in-process and through vorn-mediacheck.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "audio_fixtures.h"
#include "audio_signal.h"
#include "engine/audio_cache.h"
#include "engine/audio_decode.h"

using namespace audio_test;
using namespace vorn::engine;
using engine_test::read_floats;
using engine_test::scratch_dir;

namespace {

void wait_background(AudioCache& cache, const std::string& path) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (audio_decode_pending(cache, path) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct Streamed {
  std::vector<AudioChunk> chunks;
  std::vector<float> all;
};

// Runs stream_clip_audio on a thread of its own and takes every chunk; closes the receiver
// after `drop_after` chunks when given.
Streamed stream(const SharedAudioCache& cache, const std::string& path, uint64_t start,
                std::optional<size_t> drop_after = std::nullopt) {
  auto [tx, rx] = vorn::bounded_channel<AudioChunk>(8);
  std::thread worker(stream_clip_audio, path, cache, std::move(tx), start, std::nullopt, StreamFaults{});
  Streamed s;
  while (auto chunk = rx.recv()) {
    s.all.insert(s.all.end(), chunk->begin(), chunk->end());
    s.chunks.push_back(std::move(*chunk));
    if (drop_after && s.chunks.size() >= *drop_after) {
      rx.close();
      break;
    }
  }
  worker.join();
  return s;
}

bool has_children() {
  int status = 0;
  return !(::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

TEST(AudioCache, RequestDecodesOnceAndKeepsReplacedBuffersForTheirReaders) {
  auto cache = std::make_shared<AudioCache>();
  const std::string path = mono441_wav(1000);
  EXPECT_EQ(cached_audio(*cache, path), nullptr);
  SharedAudio first = request_audio_decode(*cache, path);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(request_audio_decode(*cache, path), first);
  EXPECT_EQ(cache->full_decodes.load(), 1u);
  EXPECT_EQ(*first, *decode_audio_file(path));

  const std::vector<float> before = *first;
  insert_decoded_audio(*cache, path, std::make_shared<const std::vector<float>>(std::vector<float>{1, 2}));
  EXPECT_EQ(cached_audio(*cache, path)->size(), 2u);
  EXPECT_EQ(*first, before);

  testing::internal::CaptureStderr();
  const std::string missing = scratch_dir() + "/nothing-here.wav";
  EXPECT_EQ(request_audio_decode(*cache, missing), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[AudioCache] decode failed for " + missing + ": ffmpeg produced no output for " + missing + "\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(cached_audio(*cache, missing), nullptr);
}

TEST(AudioCache, TheBudgetLetsTheLeastRecentlyUsedGoButNeverAPlayingClip) {
  static constexpr size_t kFloats = 1000;
  AudioCache cache(3 * kFloats * sizeof(float));
  auto buffer = [](float v) { return std::make_shared<const std::vector<float>>(kFloats, v); };
  const std::string dir = scratch_dir() + "/no-such-folder/";
  auto path = [&](char c) { return dir + c + ".wav"; };
  auto held = [&](char c) { return cached_audio(cache, path(c)) != nullptr; };

  for (char c : {'a', 'b', 'c'}) insert_decoded_audio(cache, path(c), buffer(1.0f));
  EXPECT_TRUE(held('a'));                     // a is now the most recently used
  SharedAudio playing = cached_audio(cache, path('b'));  // b plays
  EXPECT_TRUE(held('a'));
  insert_decoded_audio(cache, path('d'), buffer(2.0f));
  EXPECT_FALSE(held('c'));
  insert_decoded_audio(cache, path('e'), buffer(3.0f));
  EXPECT_FALSE(held('a'));
  EXPECT_TRUE(held('b'));
  EXPECT_EQ(cache.bytes, 3 * kFloats * sizeof(float));
  // Once nobody plays it, it goes like any other.
  playing.reset();
  insert_decoded_audio(cache, path('e'), buffer(4.0f));  // a replacement counts once
  EXPECT_EQ(cache.bytes, 3 * kFloats * sizeof(float));
  EXPECT_TRUE(held('d'));
  insert_decoded_audio(cache, path('f'), buffer(5.0f));
  EXPECT_FALSE(held('b'));
  EXPECT_TRUE(held('d') && held('e') && held('f'));
  // A clip larger than the whole budget still plays from the cache once decoded.
  insert_decoded_audio(cache, path('g'), std::make_shared<const std::vector<float>>(5 * kFloats, 1.0f));
  EXPECT_TRUE(held('g'));
  EXPECT_EQ(cache.cache.size(), 1u);
  // Nothing decoded is never stored.
  insert_decoded_audio(cache, path('h'), std::make_shared<const std::vector<float>>());
  EXPECT_FALSE(held('h'));
}

// A file caught while it was still being written is decoded again, whole, once it has
// changed; an unchanged file is not.
TEST(AudioCache, AFileThatChangedIsDecodedAgain) {
  auto cache = std::make_shared<AudioCache>();
  const std::string path = scratch_dir() + "/growing.wav";
  auto write = [&](double secs) {
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:sample_rate=48000:d=" +
                            std::to_string(secs) + "' -c:a pcm_f32le '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };
  write(0.5);
  SharedAudio part = request_audio_decode(*cache, path);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(request_audio_decode(*cache, path), part);
  write(1.0);
  EXPECT_EQ(cached_audio(*cache, path), nullptr);
  SharedAudio whole = request_audio_decode(*cache, path);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->size(), 2 * part->size());
  EXPECT_EQ(cache->full_decodes.load(), 2u);
  // A streamed decode is stamped the same way.
  write(0.5);
  auto streamed = stream(cache, path, 0);
  EXPECT_EQ(cached_audio(*cache, path)->size(), part->size());
  write(1.0);
  EXPECT_EQ(cached_audio(*cache, path), nullptr);
}

TEST(AudioCache, StreamFromTheStartCachesTheWholeDecode) {
  auto cache = std::make_shared<AudioCache>();
  const std::string path = mono441_wav(1000);
  const auto whole = *decode_audio_file(path);
  for (uint64_t start : {uint64_t{0}, uint64_t{50001}, uint64_t{96000}}) {
    auto s = stream(cache, path, start);
    const size_t from = start & ~uint64_t{1};
    EXPECT_EQ(s.all, std::vector<float>(whole.begin() + static_cast<ptrdiff_t>(from), whole.end())) << start;
    // The first sound arrives after one chunk of source frames.
    EXPECT_LE(s.chunks.front().size(), 2 * 4459u) << start;
    ASSERT_NE(cached_audio(*cache, path), nullptr);
    EXPECT_EQ(*cached_audio(*cache, path), whole);
  }
  EXPECT_EQ(cache->background_decodes.load(), 0u);
}

TEST(AudioCache, SeekedStreamSendsFfmpegChunksAndDecodesInTheBackground) {
  auto cache = std::make_shared<AudioCache>();
  const std::string path = stereo48_wav();
  const auto whole = *decode_audio_file(path);
  auto s = stream(cache, path, 2 * 48000 + 2 * 2400);  // 1.05 s
  ASSERT_FALSE(s.chunks.empty());
  for (size_t i = 0; i + 1 < s.chunks.size(); ++i) EXPECT_EQ(s.chunks[i].size(), kSeekedChunkFloats) << i;
  // 0.45 s remain: 43,200 floats, four and a half chunks.
  EXPECT_EQ(s.all.size(), 43200u);
  EXPECT_LT(s.chunks.back().size(), kSeekedChunkFloats);
  wait_background(*cache, path);
  EXPECT_EQ(cache->background_decodes.load(), 1u);
  ASSERT_NE(cached_audio(*cache, path), nullptr);
  EXPECT_EQ(*cached_audio(*cache, path), whole);

  // While a background decode of the path runs, a seeked stream starts no other.
  auto other = std::make_shared<AudioCache>();
  {
    std::lock_guard lock(other->pending_mu);
    other->pending.insert(path);
  }
  auto again = stream(other, path, 2 * 48000 + 2);
  EXPECT_EQ(again.all.size(), 48000u);
  EXPECT_EQ(other->background_decodes.load(), 0u);
  EXPECT_TRUE(audio_decode_pending(*other, path));
  EXPECT_EQ(cached_audio(*other, path), nullptr);
}

TEST(AudioCache, DroppedReceiversLeaveNoChild) {
  const std::string path = stereo48_wav();
  // Toolkit path: the stream is cancelled, the ffmpeg that takes over is killed at once and
  // nothing is cached.
  {
    auto cache = std::make_shared<AudioCache>();
    testing::internal::CaptureStderr();
    auto s = stream(cache, path, 0, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[AudioCache] libav failed for " + path + " (stream cancelled), streaming ffmpeg\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(cached_audio(*cache, path), nullptr);
    EXPECT_FALSE(has_children());
  }
  // Seeked path: the child is killed and the background decode still fills the cache.
  {
    auto cache = std::make_shared<AudioCache>();
    auto s = stream(cache, path, 96002, 1);
    EXPECT_FALSE(has_children());
    wait_background(*cache, path);
    EXPECT_EQ(cache->background_decodes.load(), 1u);
    EXPECT_NE(cached_audio(*cache, path), nullptr);
  }
}

// vorn-mediacheck audio-stream, as a kvq output would use the cache.
struct StreamRun {
  engine_test::RunResult run;
  nlohmann::json result;
  std::vector<float> floats;
};

StreamRun stream_cli(const CopiedTool& tool, const std::string& path, std::vector<std::string> extra) {
  static int n = 0;
  const std::string out = scratch_dir() + "/stream" + std::to_string(n++) + ".f32";
  std::vector<std::string> args = {"audio-stream", path, "--out", out};
  args.insert(args.end(), extra.begin(), extra.end());
  StreamRun r;
  r.run = tool.run(args);
  r.result = r.run.json();
  r.floats = read_floats(out);
  return r;
}

std::vector<float> decoded_by_cli(const std::string& path) {
  const std::string out = scratch_dir() + "/decoded.f32";
  auto r = engine_test::mediacheck({"audio-decode", path, "--out", out});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return read_floats(out);
}

TEST(AudioStreamCli, SeekedStreamRunsOneFfmpegWithTheSeekAndLimit) {
  CopiedTool tool;
  tool.recording_ffmpeg();
  const std::string path = mono441_wav(1000);
  auto r = stream_cli(tool, path, {"--start", "96002", "--duration", "12"});
  auto runs = tool.ffmpeg_runs();
  ASSERT_EQ(runs.size(), 1u) << r.run.err;
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-accurate_seek", "-ss", "1.000", "-i", path, "-vn", "-f", "f32le",
                                               "-ar", "48000", "-ac", "2", "-t", "12.500", "pipe:1"}));
  EXPECT_EQ(r.result["background_decodes"], 1);
  const auto whole = decoded_by_cli(path);
  EXPECT_EQ(r.result["cached_floats"], whole.size());
  EXPECT_EQ(r.result["floats"], r.floats.size());
  EXPECT_NEAR(static_cast<double>(r.floats.size()), 96000.0, 2000.0);
}

TEST(AudioStreamCli, StartWithinTheFirstSecondStreamsTheDecodeItCaches) {
  CopiedTool tool;
  tool.recording_ffmpeg();
  const std::string path = mono441_wav(1000);
  auto r = stream_cli(tool, path, {"--start", "96000"});
  EXPECT_TRUE(tool.ffmpeg_runs().empty());
  const auto whole = decoded_by_cli(path);
  ASSERT_GT(whole.size(), 96000u);
  EXPECT_EQ(r.floats, std::vector<float>(whole.begin() + 96000, whole.end()));
  EXPECT_EQ(r.result["background_decodes"], 0);
  EXPECT_EQ(r.result["cached_floats"], whole.size());
}

TEST(AudioStreamCli, DroppedSeekedStreamKillsFfmpegAtOnce) {
  CopiedTool tool;
  // The recorded process outlives its output unless it is killed.
  tool.recording_ffmpeg("'" + real_ffmpeg() + "' \"$@\"\nexec sleep 30");
  const std::string path = stereo48_wav();
  auto t0 = std::chrono::steady_clock::now();
  auto r = stream_cli(tool, path, {"--start", "96002", "--drop-after", "2"});
  auto took = std::chrono::steady_clock::now() - t0;
  auto pids = tool.ffmpeg_pids();
  ASSERT_EQ(pids.size(), 1u) << r.run.err;
  EXPECT_NE(::kill(pids[0], 0), 0);
  // Far under the 30 s it would live on (the run also waits for the background decode,
  // which an instrumented build makes slow).
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(r.result["chunks"], 2);
  EXPECT_EQ(r.result["background_decodes"], 1);
  EXPECT_EQ(r.result["cached_floats"], decoded_by_cli(path).size());
}

TEST(AudioStreamCli, FfmpegTakesOverAFailedToolkitWithoutRepeating) {
  CopiedTool tool;
  const std::string path = stereo48_wav();
  auto r = stream_cli(tool, path, {"--start", "0", "--toolkit-fail-after", "3"});
  EXPECT_NE(r.run.err.find("[AudioCache] libav failed for " + path + " ("), std::string::npos) << r.run.err;
  EXPECT_NE(r.run.err.find("), streaming ffmpeg\n"), std::string::npos) << r.run.err;
  const auto whole = decoded_by_cli(path);
  EXPECT_EQ(r.floats, whole);
  EXPECT_EQ(r.result["cached_floats"], whole.size());
}

// Nothing decoded is not kept: the next play tries the file again.
TEST(AudioStreamCli, UndecodableFileLeavesNothingCached) {
  CopiedTool tool;
  auto r = stream_cli(tool, random_bytes_file(), {"--start", "0"});
  EXPECT_EQ(r.result["chunks"], 0) << r.run.out << r.run.err;
  EXPECT_EQ(r.result["cached_floats"], nullptr);
  EXPECT_EQ(r.result["background_decodes"], 0);
}

}  // namespace
