#include "engine/frame_pool.h"

#include <malloc.h>

#include <mutex>
#include <utility>
#include <vector>

namespace vorn::engine {
namespace {

// Enough for the pictures one raw output has in flight between its decoder, its playout and
// its send thread; a size change (the next clip at another output size) ages the old ones out.
constexpr size_t kMaxSpares = 6;
// Below it stay the sound chunks, packets and reply bodies that come and go many times a
// second; a 720p picture (1.4 MB) and every larger block are above it.
constexpr int kMappedFrom = 1 << 20;

struct Spares {
  std::mutex mu;
  std::vector<Nv12Frame> frames;  // the most recently returned last
};

Spares& spares() {
  static auto* s = new Spares;  // never destroyed: threads may return buffers during exit
  return *s;
}

}  // namespace

Nv12Frame take_frame_buffer(size_t size) {
  {
    Spares& s = spares();
    std::lock_guard lock(s.mu);
    for (auto it = s.frames.rbegin(); it != s.frames.rend(); ++it) {
      if (it->capacity() != size) continue;
      Nv12Frame f = std::move(*it);
      s.frames.erase(std::next(it).base());
      f.resize(size);  // within its capacity: no allocation, no fill
      return f;
    }
  }
  return Nv12Frame(size);
}

void recycle_frame_buffer(Nv12Frame&& frame) {
  if (frame.capacity() == 0) return;
  Nv12Frame mine = std::move(frame);
  Nv12Frame dropped;  // freed outside the lock
  {
    Spares& s = spares();
    std::lock_guard lock(s.mu);
    if (s.frames.size() >= kMaxSpares) {
      dropped = std::move(s.frames.front());
      s.frames.erase(s.frames.begin());
    }
    s.frames.push_back(std::move(mine));
  }
}

size_t spare_frame_buffers() {
  Spares& s = spares();
  std::lock_guard lock(s.mu);
  return s.frames.size();
}

void map_large_blocks_apart() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::mallopt(M_MMAP_THRESHOLD, kMappedFrom); });
}

}  // namespace vorn::engine
