// Giving freed memory back: a request that comes within a second of the one before is done
// at that second's end, not dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "outputs/kvq_output.h"

namespace {

using namespace std::chrono_literals;

double resident_anon_mib() {
  std::ifstream f("/proc/self/status");
  for (std::string key; f >> key;) {
    double kb = 0;
    if (key == "RssAnon:" && f >> kb) return kb / 1024;
    f.ignore(1 << 10, '\n');
  }
  return 0;
}

// Pictures of 720p freed on a thread of their own, with a small block kept above them so
// the allocator cannot give them back by itself: they stay resident until a release.
std::unique_ptr<char[]> leave_freed_pictures(size_t count) {
  std::unique_ptr<char[]> keep;
  std::thread([&] {
    // Freeing one mapped picture lets later ones come from the thread's arena.
    { std::vector<unsigned char> first(1280 * 720 * 3 / 2, 16); }
    std::vector<std::vector<unsigned char>> pictures;
    for (size_t i = 0; i < count; ++i) pictures.emplace_back(1280 * 720 * 3 / 2, 16);
    keep = std::make_unique<char[]>(64);
    pictures.clear();
  }).join();
  return keep;
}

TEST(ReleaseFreedMemory, ARequestWithinTheSecondIsDoneAtItsEnd) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators hold freed memory themselves, whatever glibc gives back";
#endif
  vorn::rt::start();  // the deferred release waits on the runtime's timers, as in the program
  vorn::outputs::release_freed_memory();
  const double before = resident_anon_mib();
  auto keep = leave_freed_pictures(20);  // about 26 MiB
  const double freed = resident_anon_mib();
  ASSERT_GT(freed - before, 20.0) << "the freed pictures were not resident to begin with";

  vorn::outputs::release_freed_memory();  // within the second of the first
  double now = freed;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    now = resident_anon_mib();
    if (freed - now > 20.0) break;
  }
  EXPECT_GT(freed - now, 20.0) << "resident " << before << " MiB, then " << freed << ", now " << now;
}

}  // namespace
