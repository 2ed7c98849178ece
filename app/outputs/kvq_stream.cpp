/*
 * Keeps an output's sender, codec and encoder choice in step with each other. The choice is made
 * by probing candidates at start and again on each reconfiguration to a codec other than raw; when
 * none works the stream goes out raw. Both paths end by publishing the encoder name and renewing
 * the spare encoder, which read the members set just before. A new sender goes into the shared
 * cell for other threads and into the stream's own copy, which is used without the cell's lock.
 */
#include "outputs/kvq_stream.h"

#include <exception>
#include <future>

#include <boost/asio/post.hpp>

#include "core/panic.h"
#include "core/runtime.h"
#include "outputs/kvq_log.h"

namespace vorn::outputs {
namespace {

// Runs one probe on the blocking pool and waits for it on this (output) thread.
bool probe_off_thread(const engine::ProbeFn& probe, std::string_view name) {
  std::promise<bool> done;
  auto answer = done.get_future();
  rt::asio::post(rt::blocking_pool(), [&] {
    try {
      done.set_value(probe(name, false));
    } catch (...) {
      // Carries the failure to the waiting thread through the future; uncaught, it would escape
      // into the pool's thread.
      done.set_exception(std::current_exception());
    }
  });
  try {
    return answer.get();
  } catch (...) {
    return false;  // a probe that failed outright: this candidate is not usable
  }
}

}  // namespace

// Every value except H265 gets the H.264 list, Raw included, so a caller that wants raw must not
// ask for candidates.
std::span<const std::string_view> encoder_candidates(kvq::Codec codec) {
  if (codec == kvq::Codec::H265) return kH265Candidates;
  return kH264Candidates;
}

// List order is preference order: probing stops at the first success. If the first candidate fails
// and the second works, two probes run and the second is returned.
std::optional<engine::EncoderCandidate> select_kvq_encoder(kvq::Codec codec, const engine::ProbeFn& probe) {
  for (std::string_view name : encoder_candidates(codec)) {
    if (probe_off_thread(probe, name)) return engine::EncoderCandidate{name, false};
  }
  kvq_log().warn("[KVQ] no working encoder found for codec={}; falling back to NV12", kvq::wire(codec));
  return std::nullopt;
}

// fec_n is a separate argument because a reconfiguration brings its own value, while id keeps the
// one from creation.
kvq::KvqSenderConfig sender_config(const KvqStream::Identity& id, kvq::Codec codec, uint8_t fec_n) {
  return kvq::KvqSenderConfig{.name = id.name,
                              .width = id.width,
                              .height = id.height,
                              .fps_num = 30,
                              .fps_den = 1,
                              .compress = id.compress,
                              .audio_only = id.audio_only,
                              .codec = kvq::wire(codec),
                              .fec_n = fec_n};
}

// current_ is read through the member sender_cell_, as the parameter has been moved from by then.
// Members initialise in declaration order, so sender_cell_ must stay declared before current_.
KvqStream::KvqStream(Identity id, std::shared_ptr<SenderCell> sender_cell, std::shared_ptr<ReconfigCell> reconfig_cell,
                     std::shared_ptr<EncoderCell> encoder_cell, KvqSenderFactory make_sender, engine::ProbeFn probe,
                     kvq::Codec codec, uint32_t bitrate_kbps, uint32_t gop_size)
    : id_(std::move(id)),
      sender_cell_(std::move(sender_cell)),
      reconfig_cell_(std::move(reconfig_cell)),
      encoder_cell_(std::move(encoder_cell)),
      make_sender_(std::move(make_sender)),
      probe_(std::move(probe)),
      current_(sender_cell_->get()),
      codec_(codec),
      bitrate_kbps_(bitrate_kbps),
      gop_size_(gop_size) {}

// Needs an encoder choice: dereferencing an empty choice_ is undefined. The spare is shared with
// the caller, not copied.
EncodedStream KvqStream::encoded_stream() const {
  return EncodedStream{
      .encoder = *choice_, .codec = codec_, .bitrate_kbps = bitrate_kbps_, .gop_size = gop_size_, .spare = spare_};
}

bool KvqStream::has_receivers() const { return current_.udp_receivers() > 0 || current_.shm_receivers() > 0; }

// There is no way back from a failure here: callers have already closed the old stream, so the
// output thread panics.
kvq::KvqSender KvqStream::make_or_panic(kvq::Codec codec, uint8_t fec_n, std::string_view what) {
  auto made = make_sender_(sender_config(id_, codec, fec_n));
  if (!made) panic(fmt::format("{}: {}", what, made.error().debug()));
  return std::move(made.value());
}

// The cell gets its copy first; after the move into current_, next would have nothing left to
// store.
void KvqStream::replace_sender(kvq::KvqSender next) {
  sender_cell_->set(next);
  current_ = std::move(next);  // the old sender goes when its last reference does
}

void KvqStream::publish_encoder() {
  encoder_cell_->set(choice_ ? std::optional<std::string>(std::string(choice_->name)) : std::nullopt);
}

// The old spare was prepared for earlier settings, so it is cleared even when the output is now
// raw and no new one follows.
void KvqStream::renew_spare() {
  spare_->clear();
  if (!choice_) return;
  spare_->prepare(engine::VideoEncoderConfig{.name = std::string(choice_->name),
                                             .width = id_.width,
                                             .height = id_.height,
                                             .fps = spare_->last_rate(),
                                             .bitrate_kbps = bitrate_kbps_,
                                             .gop = gop_size_,
                                             .vaapi = choice_->vaapi});
}

void KvqStream::choose_encoder_at_start() {
  choice_ = select_kvq_encoder(codec_, probe_);
  if (!choice_) {
    // Closed explicitly because the cell and any reader's copy still refer to this sender, so
    // dropping current_ alone would not end it. The replacement has the same name and size.
    current_.close_stream();
    current_.stop_control();
    replace_sender(make_or_panic(kvq::Codec::Raw, id_.fec_n, "KvqSender::new fallback to RAW"));
    codec_ = kvq::Codec::Raw;
  }
  publish_encoder();
  renew_spare();
}

// Taking and emptying the cell is one step under its lock, so a request stored later stays for the
// next call. With two requests stored before the first call, that call applies the newer one and
// the second returns false.
bool KvqStream::apply_pending_reconfig() {
  std::optional<KvqReconfig> rc = reconfig_cell_->with([](auto& cell) { return std::exchange(cell, std::nullopt); });
  if (!rc) return false;
  reconfigure(*rc);
  return true;
}

// Probing comes before the old sender is closed, so the old stream stays open meanwhile. Asking
// for H265 with no working encoder leaves codec at Raw and choice empty, and the output is rebuilt
// as raw.
void KvqStream::reconfigure(const KvqReconfig& rc) {
  std::optional<engine::EncoderCandidate> choice;
  kvq::Codec codec = kvq::Codec::Raw;
  if (rc.codec != kvq::Codec::Raw) {
    choice = select_kvq_encoder(rc.codec, probe_);
    // A value outside H.264 and H.265 is encoded with the H.264 list, so it goes on the wire
    // as H.264: receivers decode by the codec byte of the stream info.
    if (choice) codec = rc.codec == kvq::Codec::H265 ? kvq::Codec::H265 : kvq::Codec::H264;
  }
  current_.close_stream();
  current_.stop_control();
  replace_sender(make_or_panic(codec, rc.fec_n, "KvqSender::new on reconfigure"));
  // These members must be set before the two calls below, which build the published name and the
  // spare's configuration from them.
  codec_ = codec;
  bitrate_kbps_ = rc.bitrate_kbps;
  gop_size_ = rc.gop_size;
  choice_ = choice;
  publish_encoder();
  renew_spare();
  // Logs the codec actually in use, which is raw after a failed probe, whatever was requested.
  kvq_log().info("[KVQ] reconfigured: codec={}, bitrate={}, gop={}, fec_n={}", kvq::wire(codec), rc.bitrate_kbps, rc.gop_size,
                 rc.fec_n);
}

}  // namespace vorn::outputs
