/*
 * Keeps one encoder opened in advance on a detached thread. prepare() records the configuration
 * and starts the opening, finish() delivers the result, and take() hands it over or returns none.
 * Each prepare() for a new configuration and each clear() raises the generation, which makes older
 * openings stale and releases their waiters.
 */
#include "engine/spare_encoder.h"

#include <system_error>

#include "core/runtime.h"

namespace vorn::engine {

std::shared_ptr<SpareEncoder> SpareEncoder::make(Opener open) {
  return std::make_shared<SpareEncoder>(std::move(open));
}

std::optional<VideoEncoder> SpareEncoder::take(const VideoEncoderConfig& cfg) {
  std::unique_lock lock(mu_);
  if (cfg_ != cfg) return std::nullopt;
  const uint64_t generation = generation_;
  // A changed generation also ends the wait, since the awaited opening no longer counts.
  opened_.wait(lock, [&] { return !opening_ || generation_ != generation; });
  if (generation_ != generation || !held_) return std::nullopt;
  std::optional<VideoEncoder> spare = std::move(held_);
  held_.reset();
  cfg_.reset();
  return spare;
}

void SpareEncoder::prepare(const VideoEncoderConfig& cfg) {
  // Declared outside the locked block so the old encoder is destroyed after mu_ is released.
  std::optional<VideoEncoder> dropped;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    last_rate_ = cfg.fps;
    if (cfg_ == cfg) return;
    dropped = std::move(held_);
    held_.reset();
    cfg_ = cfg;
    opening_ = true;
    generation = ++generation_;
  }
  opened_.notify_all();
  // The detached thread holds this reference, keeping the object alive until finish() returns.
  auto self = shared_from_this();
  try {
    rt::spawn_thread("kvq-spare-enc", [self, cfg, generation] { self->finish(generation, self->open_(cfg)); })
        .detach();
  } catch (const std::system_error&) {
    // Ends the opening state, so take() does not wait forever and a later prepare() can try again.
    finish(generation, Error("no thread for the spare encoder"));
  }
}

void SpareEncoder::finish(uint64_t generation, Result<VideoEncoder> opened) {
  std::optional<VideoEncoder> dropped;
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) {
      if (opened) dropped = std::move(*opened);
      return;
    }
    opening_ = false;
    // A spare that cannot be opened leaves the clip to open its own, which reports why.
    if (opened) held_ = std::move(*opened);
    else cfg_.reset();
  }
  opened_.notify_all();
}

void SpareEncoder::clear() {
  std::optional<VideoEncoder> dropped;
  {
    std::lock_guard lock(mu_);
    dropped = std::move(held_);
    held_.reset();
    cfg_.reset();
    opening_ = false;
    ++generation_;
  }
  opened_.notify_all();
}

FrameRate SpareEncoder::last_rate() const {
  std::lock_guard lock(mu_);
  return last_rate_;
}

}  // namespace vorn::engine
