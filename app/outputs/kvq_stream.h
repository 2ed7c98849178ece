#pragma once
// The sender side of one kvq output as its task owns it: the current sender and the
// encoding it carries, the encoder choice, and the two ways the sender gets replaced (the
// raw fallback at start and a reconfiguration). Only the output's own thread touches it.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/encoder_probe.h"
#include "engine/spare_encoder.h"
#include "kvq/lib.h"
#include "outputs/handles.h"
#include "outputs/kvq_output.h"

namespace vorn::outputs {

// Tried in this order; none is a VA-API encoder.
inline constexpr std::array<std::string_view, 3> kH264Candidates = {"h264_nvenc", "h264_videotoolbox", "libx264"};
inline constexpr std::array<std::string_view, 3> kH265Candidates = {"hevc_nvenc", "hevc_videotoolbox", "libx265"};

// The candidate list of a codec: the H.265 list for H.265, the H.264 list for anything else.
std::span<const std::string_view> encoder_candidates(kvq::Codec codec);

// The first candidate of the codec's list that `probe` accepts, each probe run on the
// blocking pool while the caller waits, one after another; a probe that throws counts as
// unusable. None: warns "[KVQ] no working encoder found for codec={}; falling back to NV12".
std::optional<engine::EncoderCandidate> select_kvq_encoder(kvq::Codec codec, const engine::ProbeFn& probe);

class KvqStream {
 public:
  struct Identity {
    std::string name;
    uint32_t width = 0;
    uint32_t height = 0;
    bool compress = false;
    bool audio_only = false;
    uint8_t fec_n = 1;  // the creation value; the raw fallback uses it
  };

  KvqStream(Identity id, std::shared_ptr<SenderCell> sender_cell, std::shared_ptr<ReconfigCell> reconfig_cell,
            std::shared_ptr<EncoderCell> encoder_cell, KvqSenderFactory make_sender, engine::ProbeFn probe,
            kvq::Codec codec, uint32_t bitrate_kbps, uint32_t gop_size);

  const kvq::KvqSender& sender() const { return current_; }
  kvq::Codec codec() const { return codec_; }
  const std::optional<engine::EncoderCandidate>& encoder() const { return choice_; }
  // The encoding of the encoded playout; only while there is an encoder choice.
  EncodedStream encoded_stream() const;
  bool has_receivers() const;

  // At the video output's start, when its codec is not raw: picks the encoder, or falls
  // back to a raw sender. A fallback sender that cannot be made ends the task (panic
  // "KvqSender::new fallback to RAW: KvqError(...)").
  void choose_encoder_at_start();
  // Takes the pending reconfiguration out of its cell and applies it; false when the cell
  // was empty (nothing changes).
  bool apply_pending_reconfig();
  // Always replaces the sender, also with unchanged values. A new sender that cannot be
  // made ends the task (panic "KvqSender::new on reconfigure: KvqError(...)").
  void reconfigure(const KvqReconfig& rc);

 private:
  kvq::KvqSender make_or_panic(kvq::Codec codec, uint8_t fec_n, std::string_view what);
  void replace_sender(kvq::KvqSender next);
  void publish_encoder();
  // A new encoding drops the spare encoder and opens one for it.
  void renew_spare();

  Identity id_;
  std::shared_ptr<SenderCell> sender_cell_;
  std::shared_ptr<ReconfigCell> reconfig_cell_;
  std::shared_ptr<EncoderCell> encoder_cell_;
  KvqSenderFactory make_sender_;
  engine::ProbeFn probe_;
  kvq::KvqSender current_;
  kvq::Codec codec_;
  uint32_t bitrate_kbps_;
  uint32_t gop_size_;
  std::optional<engine::EncoderCandidate> choice_;
  std::shared_ptr<engine::SpareEncoder> spare_ = engine::SpareEncoder::make();
};

// The configuration every sender of an output is made with: frame rate 30/1.
kvq::KvqSenderConfig sender_config(const KvqStream::Identity& id, kvq::Codec codec, uint8_t fec_n);

// The output threads' bodies.
struct OutputTask {
  shell::Shell* app = nullptr;
  Receiver<KvqCommand> commands;
  std::shared_ptr<ClipVolumes> volumes;
  engine::SharedPreviewSlot preview;
  std::shared_ptr<LoopOverrides> loop_overrides;
  uint32_t width = 0;
  uint32_t height = 0;
  VideoPlayouts playouts;
};
void run_video_output(OutputTask task, KvqStream stream);
void run_audio_output(OutputTask task, KvqStream stream);

}  // namespace vorn::outputs
