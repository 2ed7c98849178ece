#pragma once
// Test-side access to a ring: a read-only mapping of a region by name, and the capture of
// this process's standard error where the ring reports.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kvq/proto.h"
#include "kvq/shm.h"

namespace kvqtest {

inline bool shm_exists(const std::string& region) { return access(("/dev/shm" + region).c_str(), F_OK) == 0; }
inline bool sem_exists(const std::string& region) {
  return access(("/dev/shm/sem." + region.substr(1) + "-sem").c_str(), F_OK) == 0;
}

class RingView {
 public:
  explicit RingView(const std::string& region) {
    int fd = shm_open(region.c_str(), O_RDONLY, 0);
    if (fd < 0) return;
    struct stat st {};
    fstat(fd, &st);
    size_ = static_cast<size_t>(st.st_size);
    mode_ = st.st_mode & 0777;
    void* m = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m != MAP_FAILED) map_ = static_cast<const uint8_t*>(m);
  }
  ~RingView() {
    if (map_) munmap(const_cast<uint8_t*>(map_), size_);
  }
  bool ok() const { return map_ != nullptr; }
  size_t size() const { return size_; }
  unsigned mode() const { return mode_; }
  const uint8_t* header() const { return map_; }
  uint32_t u32(size_t off) const { return vorn::kvq::get_u32(map_ + off); }
  uint64_t u64(size_t off) const { return vorn::kvq::get_u64(map_ + off); }
  uint8_t u8(size_t off) const { return map_[off]; }
  uint32_t slot_size() const { return u32(28); }
  const uint8_t* slot(size_t i) const {
    return map_ + vorn::kvq::kShmHeaderSize + i * (vorn::kvq::kShmSlotHeaderSize + slot_size());
  }

 private:
  const uint8_t* map_ = nullptr;
  size_t size_ = 0;
  unsigned mode_ = 0;
};

// Sends this process's standard error to a file while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(2);
    file_ = std::tmpfile();
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    std::string s;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// One slot header of the ring as a reader saw it.
struct RingWrite {
  uint64_t pts;
  uint8_t kind;
};

// Reads the header of every slot written, in order, from its creation until stop(); a write
// it could not read before the ring came round again is counted in `overrun`.
class RingReader {
 public:
  explicit RingReader(const std::string& region) : ring_(region) {
    if (ring_.ok()) thread_ = std::thread([this] { loop(); });
  }
  ~RingReader() { stop(); }
  bool ok() const { return ring_.ok(); }
  void stop() {
    watching_ = false;
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<RingWrite>& writes() const { return writes_; }
  size_t overrun() const { return overrun_; }

 private:
  void loop() {
    uint32_t seen = ring_.u32(32);
    while (watching_) {
      const uint32_t n = ring_.u32(32);
      for (; seen < n; ++seen) {
        const uint8_t* s = ring_.slot(seen % vorn::kvq::kShmSlots);
        if (n - seen >= vorn::kvq::kShmSlots || vorn::kvq::get_u32(s + 8) != seen) {
          ++overrun_;
          continue;
        }
        writes_.push_back({vorn::kvq::get_u64(s), s[16]});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  kvqtest::RingView ring_;
  std::atomic<bool> watching_{true};
  std::vector<RingWrite> writes_;
  size_t overrun_ = 0;
  std::thread thread_;
};

}  // namespace kvqtest
