#pragma once
// Test-side access to a ring: a read-only mapping of a region by name, and the capture of
// this process's standard error where the ring reports.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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

}  // namespace kvqtest
