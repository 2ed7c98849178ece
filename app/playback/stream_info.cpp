/*
 * Gathers the stream settings, the encoder reported by the video output and the paths found for
 * the runtime and the tools into one record. write_value fixes the field names that record has in
 * JSON.
 */
#include "playback/stream_info.h"

#include "core/process.h"
#include "core/tools.h"
#include "outputs/handles.h"
#include "outputs/ndi_runtime.h"

namespace vorn::playback {

void write_value(json::Writer& w, const StreamInfo& info) {
  w.begin_object();
  w.field("video_codec", info.video_codec);
  w.field("detected_encoder", info.detected_encoder);
  w.field("bitrate_kbps", info.bitrate_kbps);
  w.field("gop_size", info.gop_size);
  w.field("fec_n", info.fec_n);
  w.field("fec_overhead_pct", info.fec_overhead_pct);
  w.field("ndi_lib_path", info.ndi_lib_path);
  w.field("ffmpeg_path", info.ffmpeg_path);
  w.field("ffprobe_path", info.ffprobe_path);
  w.field("yt_dlp_path", info.yt_dlp_path);
  w.end_object();
}

namespace {
std::optional<std::string> tool_text(std::string_view name) {
  // JSON text must be valid UTF-8, which a Linux path need not be, hence the lossy conversion; a
  // tool that is not found gives no value.
  auto found = find_tool(name);
  if (!found) return std::nullopt;
  return utf8_lossy(*found);
}
}  // namespace

rt::Task<Reply> get_stream_info(AppState& st, Args) {
  // The settings stay locked throughout, so a concurrent update is seen whole or not at all.
  auto live = co_await st.settings->lock();
  StreamInfo info;
  info.video_codec = live->kvq_video_codec;
  if (st.kvq_video && st.kvq_video->detected_encoder) info.detected_encoder = st.kvq_video->detected_encoder->get();
  info.bitrate_kbps = live->kvq_bitrate_kbps;
  info.gop_size = live->kvq_gop_size;
  info.fec_n = live->kvq_fec_n;
  // Rounded down: a group of 3 gives 33, a group of 1 gives 0.
  info.fec_overhead_pct = fec_overhead_pct(live->kvq_fec_n);
  info.ndi_lib_path = outputs::ndi_runtime_path();
  info.ffmpeg_path = tool_text("ffmpeg");
  info.ffprobe_path = tool_text("ffprobe");
  info.yt_dlp_path = tool_text("yt-dlp");
  live.unlock();
  co_return reply_value(info);
}

}  // namespace vorn::playback
