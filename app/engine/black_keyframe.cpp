/*
 * Runs one black picture through a newly opened encoder on the calling thread: the frame goes in,
 * the encoder is flushed, and the first non-empty unit is taken from a local channel.
 */
#include "engine/black_keyframe.h"

#include "engine/nv12.h"

namespace vorn::engine {

Result<std::vector<uint8_t>> encode_black_keyframe(const VideoEncoderConfig& cfg, bool hevc) {
  auto enc = open_video_encoder(cfg);
  if (!enc) return std::move(enc).error();
  std::optional<AnnexBFilter> filter = make_annexb_filter(enc->ctx.get(), hevc);

  // Chroma fills the whole buffer first, then luma overwrites the leading width * height bytes:
  // 2,073,600 of them at 1920x1080.
  Nv12Frame black(nv12_size(cfg.width, cfg.height), kNeutralChroma);
  std::fill(black.begin(), black.begin() + static_cast<std::ptrdiff_t>(size_t{cfg.width} * cfg.height), kBlackLuma);
  ff::FramePtr sw_frame;
  auto input = prepare_encoder_frame(*enc, black, 0, sw_frame);
  if (!input) return std::move(input).error();
  (*input)->pict_type = AV_PICTURE_TYPE_I;
  const int sent = avcodec_send_frame(enc->ctx.get(), *input);
  if (sent < 0) return ff::call_error("avcodec_send_frame", sent);

  // Nothing receives until the flush returns, so these 8 places must hold its output.
  auto [tx, rx] = bounded_channel<EncodedUnit>(8);
  PendingFrames pending;
  pending.emplace_back(std::nullopt);
  flush_encoder(enc->ctx.get(), filter ? &*filter : nullptr, pending, tx);
  tx = Sender<EncodedUnit>{};
  while (auto unit = rx.try_recv()) {
    if (!unit->data.empty()) return std::move(unit->data);
  }
  return Error("the encoder gave no unit for a black picture");
}

}  // namespace vorn::engine
