#include "engine/av.h"

#include "core/log.h"
#include "engine/clip_reader.h"

namespace vorn::engine {
namespace {

Status run_nv12(Nv12DecodeJob& job) {
  auto log = log::get("vorn_ziru::av");
  auto opened = ClipReader::open(job.path, "NV12");
  if (!opened) return std::move(opened).error();
  ClipReader& reader = *opened;
  reader.seek(job.start_secs, job.end_secs, "[av] NV12 seeked to {:.3f}s, starting read loop");

  uint64_t frame_count = 0;
  bool first_logged = false;
  bool receiver_gone = false;

  auto on_picture = [&](const AVFrame* frame, const PictureInfo& info) -> Result<Flow> {
    auto nv12 = convert_to_nv12(reader.scaler(), frame, job.out_width, job.out_height);
    if (!nv12) return std::move(nv12).error();
    if (!first_logged) {
      first_logged = true;
      log->info("[av] NV12 first frame ready pts={:.3f}s, sending", info.time_secs);
    }
    ++frame_count;
    if (job.preview && frame_count % kPreviewEveryNthFrame == 0) {
      update_preview_frame(*job.preview, nv12->data(), nv12->size(), job.out_width, job.out_height);
    }
    if (!job.video_sender.send(std::move(*nv12))) {
      receiver_gone = true;
      return Flow::Stop;
    }
    return Flow::Continue;
  };

  // The pictures end first: the sound still held goes once their queue is closed.
  auto finish = [&] {
    job.video_sender = Sender<Nv12Frame>{};
    reader.finish_sound();
  };
  auto end = reader.read(job.audio_sender, on_picture);
  if (!end) return std::move(end).error();
  if (*end != ReadEnd::EndOfInput || receiver_gone) {
    finish();
    return {};
  }

  // What the decoder still holds: no preview and no first-frame line, and a picture that
  // fails to convert is only skipped.
  auto on_drained = [&](const AVFrame* frame, const PictureInfo&) -> Result<Flow> {
    auto nv12 = convert_to_nv12(reader.scaler(), frame, job.out_width, job.out_height);
    if (!nv12) return Flow::Continue;
    return job.video_sender.send(std::move(*nv12)) ? Flow::Continue : Flow::Stop;
  };
  auto drained = reader.drain_video(on_drained);
  if (!drained) return std::move(drained).error();
  finish();
  return {};
}

}  // namespace

void nv12_decode_thread(Nv12DecodeJob job) {
  auto log = log::get("vorn_ziru::av");
  log->info("[av] NV12 decode thread start: path={} start={:.3f}", job.path, job.start_secs);
  Status st = ff::capture_status([&] { return run_nv12(job); });
  if (!st) log->error("[av] NV12 decode error for '{}': {:#}", job.path, st.error());
}

}  // namespace vorn::engine
