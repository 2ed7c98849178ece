#pragma once
// One live encoder opened ahead of the next clip of an encoded output, so a fire does not
// wait for the encoder to open: a clip takes it when it was opened for exactly the clip's
// configuration, and the next one is opened off the fire path.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/encoder.h"

namespace vorn::engine {

class SpareEncoder : public std::enable_shared_from_this<SpareEncoder> {
 public:
  using Opener = std::function<Result<VideoEncoder>(const VideoEncoderConfig&)>;

  static std::shared_ptr<SpareEncoder> make(Opener open = open_video_encoder);

  // The spare when it was opened for `cfg`, waiting for it when it is still opening; none
  // when there is no spare for `cfg` (the caller opens its own). A fresh encoder: its first
  // picture comes out as a keyframe.
  std::optional<VideoEncoder> take(const VideoEncoderConfig& cfg);

  // Opens a spare for `cfg` on a thread of its own, unless one for it is held or opening;
  // a spare for another configuration is dropped.
  void prepare(const VideoEncoderConfig& cfg);

  // Drops the spare (the output's encoding changed); one still opening is dropped when done.
  void clear();

  // The frame rate of the last configuration prepared (30/1 before any): the best guess of
  // the next clip's once the encoding changes.
  FrameRate last_rate() const;

  explicit SpareEncoder(Opener open) : open_(std::move(open)) {}

 private:
  void finish(uint64_t generation, Result<VideoEncoder> opened);

  Opener open_;
  mutable std::mutex mu_;
  std::condition_variable opened_;
  // Guarded by mu_: the configuration of the spare held or opening, the spare, whether it
  // is still opening, and a count that tells an opening that finished too late.
  std::optional<VideoEncoderConfig> cfg_;
  std::optional<VideoEncoder> held_;
  bool opening_ = false;
  uint64_t generation_ = 0;
  FrameRate last_rate_{30, 1};
};

}  // namespace vorn::engine
