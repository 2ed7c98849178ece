// Re-encoding throughput of the encode thread with the live encoder options, and the
// encoder's latency in frames. Run on two cores: taskset -c 0,1 ./engine_encode
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/encoder.h"

namespace {

// Makes the clip of 150 frames on the first run and returns the same file afterwards. A change to
// the command has no effect until the file is deleted or renamed.
std::string source_clip() {
  std::string dir = std::string(VORN_BINARY_DIR) + "/bench-media";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/h264_1080p30_5s.mp4";
  if (!std::filesystem::exists(path)) {
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=s=1920x1080:r=30:d=5' -c:v libx264 "
                      "-preset veryfast -pix_fmt yuv420p '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  return path;
}

struct Shape {
  const char* encoder;
  bool hevc;
  uint32_t width, height;
};
// The benchmark argument is an index into this table: 2 picks libx265 at 1280x720. Both
// DenseRange(0, 3) calls must change along with the number of rows.
constexpr Shape kShapes[] = {
    {"libx264", false, 1280, 720},
    {"libx264", false, 1920, 1080},
    {"libx265", true, 1280, 720},
    {"libx265", true, 1920, 1080},
};

void BM_EncodeThread(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  state.SetLabel(std::string(s.encoder) + " " + std::to_string(s.width) + "x" + std::to_string(s.height));
  std::string path = source_clip();
  uint64_t units = 0;
  for (auto _ : state) {
    auto [utx, urx] = vorn::bounded_channel<vorn::engine::EncodedUnit>(vorn::engine::kFrameChannelCapacity);
    // The source has no sound track, so arx needs no reader.
    auto [atx, arx] = vorn::bounded_channel<vorn::engine::AudioChunk>(vorn::engine::kAudioChannelCapacity);
    vorn::engine::EncodeJob job;
    job.path = path;
    job.encoder_name = s.encoder;
    job.hevc = s.hevc;
    job.unit_sender = std::move(utx);
    job.audio_sender = std::move(atx);
    // The source is 1080p, so the 720p shapes include a reduction in size. Decoding is part of the
    // figure for all shapes.
    job.out_width = s.width;
    job.out_height = s.height;
    job.bitrate_kbps = 8000;
    job.gop = 30;
    // The live output with no local reader of its ring, as the reference has none.
    job.raw_wanted = [] { return false; };
    std::thread t(vorn::engine::encoded_decode_thread, std::move(job));
    // Units must be taken while the thread runs, since the channel is bounded; the loop ends when
    // the thread drops its sender, and only then is the join sure to return.
    while (auto u = urx.recv()) {
      benchmark::DoNotOptimize(u->data.data());
      ++units;
    }
    t.join();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(units), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeThread)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Frames handed to the encoder before its first packet comes out.
void BM_EncoderLatencyFrames(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  state.SetLabel(std::string(s.encoder) + " " + std::to_string(s.width) + "x" + std::to_string(s.height));
  vorn::engine::Nv12Frame frame(vorn::engine::nv12_size(s.width, s.height), 100);
  double frames_before_first = 0;
  for (auto _ : state) {
    auto enc = vorn::engine::open_video_encoder({s.encoder, s.width, s.height, {30, 1}, 8000, 30, false});
    if (!enc) {
      state.SkipWithError("encoder did not open");
      return;
    }
    vorn::engine::ff::PacketPtr pkt(av_packet_alloc());
    // Counts the frames sent before the one that brought out a packet, because the break skips the
    // increment. A packet after the third send gives 2, one after the first gives 0, and 100 means
    // that none came.
    int sent = 0;
    for (; sent < 100; ++sent) {
      // A new frame holder for each step can go at the end of the step, because avcodec_send_frame
      // keeps its own reference or copy of the data.
      vorn::engine::ff::FramePtr sw;
      auto in = vorn::engine::prepare_encoder_frame(*enc, frame, sent, sw);
      if (!in || avcodec_send_frame(enc->ctx.get(), *in) < 0) break;
      // A negative result is normal here: AVERROR(EAGAIN) says the encoder wants more input, so
      // the loop feeds it the next frame. The one packet can be reused, as the call clears it
      // first.
      if (avcodec_receive_packet(enc->ctx.get(), pkt.get()) >= 0) break;
    }
    frames_before_first = sent;
  }
  state.counters["latency_frames"] = frames_before_first;
}
BENCHMARK(BM_EncoderLatencyFrames)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
