#include <chrono>
#include <cstdlib>

#include "core/log.h"
#include "core/text.h"
#include "engine/av.h"
#include "engine/clip_reader.h"
#include "engine/encoder.h"
#include "engine/spare_encoder.h"
#include "engine/stopwatch.h"

namespace vorn::engine {
namespace {

using Clock = std::chrono::steady_clock;

// The encoder takes each picture whole before it returns (zero latency): the decoder's own
// threads decode the next pictures meanwhile, at the cost of a picture held back per extra
// thread. Three keep two cores busy (what FFmpeg picks for two cores itself); two left them
// idle whenever the encoder waited on its slice threads.
constexpr int kEncodedDecoderThreads = 3;

// Slow-frame thresholds of the timing log, in milliseconds.
constexpr double kSlowStageMs = 20.0;
constexpr double kSlowTotalMs = 33.0;

bool jitter_log_enabled() {
  const char* v = std::getenv("KVQ_JITTER_LOG");
  return v && is_valid_utf8(v);
}

// Owns the encoder side of one clip; the flush runs however the read ends.
struct EncodeSession {
  VideoEncoder enc;
  std::optional<AnnexBFilter> filter;
  PendingFrames pending;

  PacketSource packets() {
    AVCodecContext* c = enc.ctx.get();
    return [c](AVPacket* p) { return avcodec_receive_packet(c, p); };
  }
  AnnexBFilter* bsf() { return filter ? &*filter : nullptr; }
};

Status run_encoded(EncodeJob& job) {
  auto log = log::get("vorn_ziru::av");
  auto opened = ClipReader::open(job.path, "encoded", kEncodedDecoderThreads, ClipReader::FirstPicture::steady);
  if (!opened) return std::move(opened).error();
  ClipReader& reader = *opened;

  std::optional<FrameRate> given;
  if (job.fps_given) given = FrameRate{job.fps_num, job.fps_den};
  const FrameRate fps = choose_frame_rate(given, reader.video_avg_frame_rate());
  reader.set_frame_rate(fps.num, fps.den);

  VideoEncoderConfig cfg{job.encoder_name, job.out_width, job.out_height, fps, job.bitrate_kbps, job.gop, job.vaapi};
  std::optional<VideoEncoder> spare;
  if (job.spare) spare = job.spare->take(cfg);
  auto enc = spare ? Result<VideoEncoder>(std::move(*spare)) : open_video_encoder(cfg);
  if (!enc) return std::move(enc).error();
  EncodeSession session{std::move(*enc), std::nullopt, {}};
  session.filter = make_annexb_filter(session.enc.ctx.get(), job.hevc);
  const PacketSource packets = session.packets();

  reader.seek(job.start_secs, job.end_secs, "[av] encoded seeked to {:.3f}s, starting encode loop");
  const bool jitter_log = jitter_log_enabled();

  int64_t frame_index = 0;
  uint64_t preview_count = 0;
  // Reused from picture to picture: the encoder has copied it by the time it is refilled.
  ff::FramePtr sw_frame;
  bool first_au_logged = false;
  bool spare_asked = false;

  auto on_picture = [&](const AVFrame* frame, const PictureInfo& info) -> Result<Flow> {
    auto t_scale = Clock::now();
    auto scaled = scale_into_encoder_frame(session.enc, reader.scaler(), frame, sw_frame);
    if (!scaled) return std::move(scaled).error();
    const bool in_input_frame = *scaled;
    ++preview_count;
    // A playout that has left has had its preview emptied: a picture encoded since stays out.
    const bool previewed =
        job.preview && preview_count % kPreviewEveryNthFrame == 0 && !job.unit_sender.is_closed();
    // A picture scaled into the encoder's input is copied out only for those who show it.
    const bool raw = !in_input_frame || !job.raw_wanted || job.raw_wanted();
    std::optional<Nv12Frame> nv12;
    if (!in_input_frame) {
      auto converted = convert_to_nv12(reader.scaler(), frame, job.out_width, job.out_height);
      if (!converted) return std::move(converted).error();
      nv12 = std::move(*converted);
    } else if (raw || previewed) {
      nv12 = copy_nv12_frame(sw_frame.get());
    }
    const double scale_ms = ms_since(t_scale);

    if (previewed) update_preview_frame(*job.preview, nv12->data(), nv12->size(), job.out_width, job.out_height);
    if (!raw) nv12.reset();  // the preview's alone

    auto t_enc = Clock::now();
    bool receiver_gone = false;
    auto input = in_input_frame ? encoder_input(session.enc, sw_frame, frame_index)
                                : prepare_encoder_frame(session.enc, *nv12, frame_index, sw_frame);
    // A frame that cannot be prepared or sent is skipped; the index still advances so the
    // encoder's clock stays on the output's frame grid.
    if (input && avcodec_send_frame(session.enc.ctx.get(), *input) >= 0) {
      session.pending.push_back(std::move(nv12));
      receiver_gone = !drain_encoder_packets(packets, session.bsf(), session.pending, job.unit_sender);
      // The next clip's encoder opens once this clip's first unit is out, not while it starts.
      if (job.spare && !spare_asked && !receiver_gone && session.pending.empty()) {
        spare_asked = true;
        job.spare->prepare(cfg);
      }

      const double enc_ms = ms_since(t_enc);
      const double total_ms = info.decode_ms + scale_ms + enc_ms;
      if (jitter_log && (enc_ms > kSlowStageMs || info.decode_ms > kSlowStageMs || total_ms > kSlowTotalMs)) {
        log->warn("[KVQ-JITTER] producer f{}: dec={:.1f} scale={:.1f} enc={:.1f} total={:.1f}ms", frame_index,
                  info.decode_ms, scale_ms, enc_ms, total_ms);
      }
      if (!first_au_logged && frame_index > 0) {
        first_au_logged = true;
        log->info("[av] encoded first AU sent (frame_pts={})", frame_index);
      }
    }
    if (receiver_gone) return Flow::Stop;
    ++frame_index;
    return Flow::Continue;
  };

  auto end = reader.play(job.audio_sender, on_picture, LoopPlan{job.in_secs, job.loop_again});
  if (!end) return std::move(end).error();
  // The out point, the end of the input and a departed receiver all finish the stream.
  flush_encoder(session.enc.ctx.get(), session.bsf(), session.pending, job.unit_sender);
  // The units end first: the sound still held goes once their queue is closed.
  job.unit_sender = Sender<EncodedUnit>{};
  reader.finish_sound();
  return {};
}

}  // namespace

void encoded_decode_thread(EncodeJob job) {
  auto log = log::get("vorn_ziru::av");
  log->info("[av] encoded decode thread start: path={} enc={} vaapi={}", job.path, job.encoder_name, job.vaapi);
  Status st = ff::capture_status([&] { return run_encoded(job); });
  if (!st) log->error("[av] encoded decode error for '{}': {:#}", job.path, st.error());
}

}  // namespace vorn::engine
