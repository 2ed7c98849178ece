#include "kvq/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kvq/lib.h"
#include "kvq/proto.h"

namespace vorn::kvq {
namespace {

// Ring times are never 0: a reader takes last_write 0 for a region still being set up.
uint64_t ring_clock() { return std::max<uint64_t>(1, wall_clock_ns()); }

void shm_line(const std::string& text) { stderr_line("[KVQ-SHM] " + text + "\n"); }

// tmpfs reserves nothing at ftruncate, and a store to a page it cannot supply is SIGBUS.
// Faulting the pages in writable first turns that into an error we can handle. Kernels
// without MADV_POPULATE_WRITE (before 5.14) say EINVAL: then we carry on unprotected.
bool reserve(uint8_t* map, size_t off, size_t len) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t start = off / page * page;
  if (::madvise(map + start, off + len - start, MADV_POPULATE_WRITE) == 0) return true;
  return errno == EINVAL;
}

}  // namespace

// Every region name this process created (for the exit clean-up, never removed), and the
// live region that currently owns each name.
struct ShmRegistry {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> names;
  std::map<std::string, ShmRegion*> owners;

  static ShmRegistry& get() {
    static ShmRegistry* r = new ShmRegistry;  // outlives every static destructor and atexit handler
    return *r;
  }

  void remember(const std::string& region, const std::string& sem) {
    for (auto& [r, s] : names)
      if (r == region) return;
    names.emplace_back(region, sem);
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(shm_exit_cleanup); });
  }

  // Another live region of this process keeps writing under the name: from now on it must
  // leave the mapping and the names to the new one.
  void supersede(const std::string& region, ShmRegion* successor) {
    auto it = owners.find(region);
    if (it != owners.end() && it->second != successor) {
      std::lock_guard ring(it->second->mu_);
      it->second->superseded_ = true;
    }
    owners[region] = successor;
  }
};

std::string shm_region_name(std::string_view stream_name) {
  return fmt::format("/kvq-{:016x}", fnv1a64(stream_name));
}

void shm_exit_cleanup() {
  auto& reg = ShmRegistry::get();
  std::lock_guard lock(reg.mu);
  for (auto& [region, sem] : reg.names) {
    ::shm_unlink(region.c_str());
    ::sem_unlink(sem.c_str() + 1);  // sem_unlink takes the name without its leading slash
  }
}

namespace {

// A region left by an earlier sender that nobody writes any more, or one that is not a
// ring at all. Another user's file is never judged: it is refused later.
bool remove_if_stale(const std::string& region, const std::string& sem) {
  int fd = ::shm_open(region.c_str(), O_RDWR, 0);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  uint8_t h[kShmHeaderSize] = {};
  ssize_t n = ::pread(fd, h, sizeof h, 0);
  ::close(fd);
  bool stale = n < static_cast<ssize_t>(kShmHeaderSize) || get_u32(h) != kShmMagic || get_u32(h + 4) != kShmVersion;
  if (!stale) {
    const uint64_t last = get_u64(h + 40);
    const uint64_t now = wall_clock_ns();
    stale = last != 0 && (now > last ? now - last : 0) > kShmStaleAfterNs;
  }
  if (!stale) return false;
  shm_line(fmt::format("removing stale region '{}'", region));
  ::shm_unlink(region.c_str());
  ::sem_unlink(sem.c_str() + 1);
  return true;
}

}  // namespace

std::unique_ptr<ShmRegion> ShmRegion::open(const ShmParams& p) {
  const uint64_t slot = std::max<uint64_t>(uint64_t{p.width} * p.height * 3 / 2, kShmMinSlotSize);
  const uint64_t total = kShmHeaderSize + kShmSlots * (kShmSlotHeaderSize + slot);
  if (slot > UINT32_MAX || total > kShmMaxRegion) {
    shm_line(fmt::format("region too large: {} bytes", total));
    return nullptr;
  }
  std::unique_ptr<ShmRegion> r(new ShmRegion);
  r->region_name_ = shm_region_name(p.name);
  r->sem_name_ = r->region_name_ + "-sem";
  r->slot_size_ = static_cast<uint32_t>(slot);
  r->total_size_ = static_cast<size_t>(total);

  auto& reg = ShmRegistry::get();
  std::lock_guard reg_lock(reg.mu);
  reg.remember(r->region_name_, r->sem_name_);
  remove_if_stale(r->region_name_, r->sem_name_);

  int fd = ::shm_open(r->region_name_.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    shm_line(fmt::format("shm_open failed: {}", std::strerror(errno)));
    return nullptr;
  }
  auto fail = [&](const std::string& line) {
    shm_line(line);
    if (fd >= 0) ::close(fd);
    if (r->map_) ::munmap(r->map_, r->total_size_);
    r->map_ = nullptr;
    r->superseded_ = true;  // nothing of ours to close or unlink
    return nullptr;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("shm_open failed: not a regular file");
  if (st.st_uid != ::geteuid()) return fail(fmt::format("region '{}' is owned by another user", r->region_name_));
  ::fchmod(fd, 0600);
  if (::ftruncate(fd, static_cast<off_t>(total)) != 0) return fail("ftruncate failed");
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) == 0 && ::fstat(fd, &st) == 0) {
    const uint64_t room = uint64_t{vfs.f_bavail} * vfs.f_frsize + uint64_t(st.st_blocks) * 512;
    if (room < total) return fail(fmt::format("not enough room for '{}': {} bytes", r->region_name_, total));
  }
  void* m = ::mmap(nullptr, r->total_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return fail("mmap failed");
  r->map_ = static_cast<uint8_t*>(m);
  ::close(fd);
  fd = -1;
  if (!reserve(r->map_, 0, kShmHeaderSize))
    return fail(fmt::format("not enough room for '{}': {} bytes", r->region_name_, total));
  sem_t* sem = ::sem_open(r->sem_name_.c_str() + 1, O_CREAT, 0600, 0);
  if (sem == SEM_FAILED) return fail("sem_open failed");
  r->sem_ = sem;

  reg.supersede(r->region_name_, r.get());
  uint8_t* h = r->map_;
  put_u32(h, kShmMagic);
  put_u32(h + 4, kShmVersion);
  put_u16(h + 8, static_cast<uint16_t>(p.width));
  put_u16(h + 10, static_cast<uint16_t>(p.height));
  put_u32(h + 12, p.fps_num);
  put_u32(h + 16, p.fps_den);
  h[20] = 1;
  h[21] = p.audio_only ? 1 : 0;
  put_u16(h + 22, kSampleRate);
  h[24] = kChannels;
  put_u32(h + 28, r->slot_size_);
  put_u32(h + 32, 0);
  put_u32(h + 36, 0);
  h[26] = 0;
  std::memset(h + 48, 0, 64);
  std::memcpy(h + 48, p.name.data(), std::min<size_t>(p.name.size(), 63));
  put_u64(h + 40, ring_clock());
  std::atomic_thread_fence(std::memory_order_release);
  h[25] = 1;
  shm_line(fmt::format("opened '{}', {} bytes, {} slots x {} bytes", r->region_name_, total, kShmSlots, r->slot_size_));
  return r;
}

ShmRegion::~ShmRegion() {
  auto& reg = ShmRegistry::get();
  std::lock_guard reg_lock(reg.mu);
  if (auto it = reg.owners.find(region_name_); it != reg.owners.end() && it->second == this) reg.owners.erase(it);
  std::lock_guard ring(mu_);
  if (!superseded_ && map_) {
    map_[26] = 1;
    put_u64(map_ + 40, 1);
    std::atomic_thread_fence(std::memory_order_release);
    ::sem_post(sem_);
    ::sem_close(sem_);
    sem_ = nullptr;
    ::sem_unlink(sem_name_.c_str() + 1);
    ::munmap(map_, total_size_);
    map_ = nullptr;
    ::shm_unlink(region_name_.c_str());
  }
  if (map_) ::munmap(map_, total_size_);
  if (sem_) ::sem_close(sem_);
}

void ShmRegion::write(uint64_t pts, std::span<const uint8_t> data, uint8_t kind) {
  std::lock_guard ring(mu_);
  if (superseded_) return;
  if (data.size() > slot_size_) {
    shm_line(fmt::format("frame too large: {} > {}", data.size(), slot_size_));
    return;
  }
  const uint32_t i = write_count_ % kShmSlots;
  const size_t off = kShmHeaderSize + size_t{i} * (kShmSlotHeaderSize + slot_size_);
  if (!slot_reserved_[i]) {
    if (!reserve(map_, off, kShmSlotHeaderSize + slot_size_)) {
      shm_line(fmt::format("no room to write '{}'", region_name_));
      return;
    }
    slot_reserved_[i] = true;
  }
  uint8_t* s = map_ + off;
  put_u64(s, pts);
  put_u32(s + 8, seq_);
  put_u32(s + 12, static_cast<uint32_t>(data.size()));
  s[16] = kind;
  std::memset(s + 17, 0, 7);
  put_u64(s + 24, ring_clock());
  if (!data.empty()) std::memcpy(s + kShmSlotHeaderSize, data.data(), data.size());
  put_u64(map_ + 40, ring_clock());
  ++write_count_;
  std::atomic_thread_fence(std::memory_order_release);
  put_u32(map_ + 32, write_count_);
  ::sem_post(sem_);
  ++seq_;
}

void ShmRegion::mark_open() {
  std::lock_guard ring(mu_);
  if (!superseded_) map_[26] = 0;
}

void ShmRegion::mark_closed() {
  std::lock_guard ring(mu_);
  if (superseded_) return;
  map_[26] = 1;
  ::sem_post(sem_);
}

void ShmRegion::heartbeat() {
  std::lock_guard ring(mu_);
  if (!superseded_) put_u64(map_ + 40, ring_clock());
}

}  // namespace vorn::kvq
