#pragma once
// The shared-memory ring of a raw stream: a 128-byte header and 16 slots in a POSIX
// shared-memory region, with a named semaphore posted after every write. Readers on this
// host rely on the layout and on the order of the writes.
#include <semaphore.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace vorn::kvq {

inline constexpr uint32_t kShmMagic = 0x4B565102;  // bytes 02 'Q' 'V' 'K' in memory
inline constexpr uint32_t kShmVersion = 2;
inline constexpr size_t kShmHeaderSize = 128;
inline constexpr size_t kShmSlotHeaderSize = 32;
inline constexpr size_t kShmSlots = 16;
inline constexpr uint64_t kShmStaleAfterNs = 5'000'000'000;
inline constexpr uint64_t kShmMaxRegion = uint64_t{1} << 30;
inline constexpr uint8_t kShmKindAudio = 0;
inline constexpr uint8_t kShmKindVideo = 1;
// A slot holds at least one sound chunk of the outputs (1,600 stereo float frames, 33.3 ms
// at 48 kHz), so a ring for a small picture still carries the sound.
inline constexpr uint32_t kShmMinSlotSize = 1600 * 2 * sizeof(float);

// "/kvq-" and the FNV-1a hash of the name as 16 hex digits.
std::string shm_region_name(std::string_view stream_name);

struct ShmParams {
  std::string name;
  uint32_t width = 0, height = 0;
  uint32_t fps_num = 0, fps_den = 0;
  bool audio_only = false;
};

class ShmRegion {
 public:
  // Sets the ring up; every failure is reported on standard error and yields nullptr.
  static std::unique_ptr<ShmRegion> open(const ShmParams& params);
  // Closes for good: marks the region closed, wakes readers and removes both names, unless
  // a newer sender of this process has taken the name over.
  ~ShmRegion();
  ShmRegion(const ShmRegion&) = delete;
  ShmRegion& operator=(const ShmRegion&) = delete;

  void write(uint64_t pts, std::span<const uint8_t> data, uint8_t kind);
  void mark_open();
  void mark_closed();  // closed = 1 and one post; the names stay
  void heartbeat();

  const std::string& region_name() const { return region_name_; }
  uint32_t slot_size() const { return slot_size_; }
  size_t total_size() const { return total_size_; }

 private:
  ShmRegion() = default;
  friend struct ShmRegistry;

  std::mutex mu_;  // the ring mutex: every access to the mapping holds it
  std::string region_name_, sem_name_;
  uint8_t* map_ = nullptr;
  size_t total_size_ = 0;
  uint32_t slot_size_ = 0;
  sem_t* sem_ = nullptr;
  uint32_t write_count_ = 0;
  uint32_t seq_ = 0;
  bool slot_reserved_[kShmSlots] = {};
  bool superseded_ = false;  // a newer region of this process owns the name
};

}  // namespace vorn::kvq
