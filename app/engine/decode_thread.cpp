/*
 * Decodes one clip on a thread of its own, sending its pictures as NV12 frames to one queue and
 * its sound to another. The thread's entry point runs the job and logs an error, if there is one.
 * Inside, the reader is opened, given its frame rate and seeked before play, which then calls the
 * picture handler slot by slot until the clip ends or the handler stops it.
 */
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
  if (job.rate) reader.set_frame_rate(job.rate->num, job.rate->den);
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
    // A playout that has left has had its preview emptied: a picture decoded since stays out.
    if (job.preview && frame_count % kPreviewEveryNthFrame == 0 && !job.video_sender.is_closed()) {
      // This has to come before the send below, which moves the frame away.
      update_preview_frame(*job.preview, nv12->data(), nv12->size(), job.out_width, job.out_height);
    }
    if (!job.video_sender.send(std::move(*nv12))) {
      receiver_gone = true;
      return Flow::Stop;
    }
    return Flow::Continue;
  };

  // The pictures end first: the sound still held goes once their queue is closed.
  auto end = reader.play(job.audio_sender, on_picture, LoopPlan{job.in_secs, job.loop_again});
  job.video_sender = Sender<Nv12Frame>{};
  if (!end) return std::move(end).error();
  // With no receiver left, the sound still held is dropped, since finish_sound would wait for room
  // in its queue.
  if (receiver_gone) return {};
  reader.finish_sound();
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
