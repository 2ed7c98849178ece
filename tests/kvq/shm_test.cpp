/*
 * Checks the shared-memory ring that a raw KVQ sender offers beside its UDP stream. Tests open a
 * ShmRegion or a whole KvqSender, act on it, and then read the bytes back through a separate
 * RingView, so header and slot offsets stand here as plain numbers that must follow any change of
 * layout. The region and its semaphore share one name, the latter with "-sem" added. Since these
 * names are host-wide, tests put the process id into them, and a StderrCapture has to exist before
 * the call whose messages it should hold.
 */
#include "kvq/shm.h"

#include <semaphore.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "kvq/lib.h"
#include "kvq/proto.h"
#include "log_capture.h"
#include "ring_view.h"
#include "util.h"

using namespace vorn::kvq;
using kvqtest::RingView;
using kvqtest::StderrCapture;

namespace {

// The default size equals the one in raw(), so a ring opened either way has slots of 320 * 180 * 3
// / 2 = 86400 bytes.
ShmParams params(const std::string& name, uint32_t w = 320, uint32_t h = 180) { return ShmParams{name, w, h, 30, 1, false}; }

// The default codec 0 is the one that gets a ring; EncodedSendersHaveNoRing covers 1 and 2.
KvqSenderConfig raw(const std::string& name, uint8_t codec = 0) {
  KvqSenderConfig c;
  c.name = name;
  c.width = 320;
  c.height = 180;
  c.codec = codec;
  c.fec_n = 4;
  return c;
}

// A region file with these header bytes (and this many of them), as a crashed sender of
// another process might have left it.
void craft(const std::string& region, size_t len, uint32_t version, uint64_t last_write) {
  // O_TRUNC drops whatever an earlier run left under this name, so the file ends up exactly len
  // bytes long, which the size cases rely on.
  int fd = shm_open(region.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // ASSERT macros need a void function and return from craft() alone: after a failure here the
  // calling test is marked as failed but still runs on.
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> h(len, 0);
  // A shorter file cannot hold a full header, so it stays all zeros and the version and last_write
  // arguments have no effect.
  if (len >= 128) {
    put_u32(h.data(), kShmMagic);
    put_u32(h.data() + 4, version);
    put_u32(h.data() + 32, 99);  // frames_written of the old owner
    put_u64(h.data() + 40, last_write);
  }
  ASSERT_EQ(write(fd, h.data(), h.size()), static_cast<ssize_t>(h.size()));
  close(fd);
}

}  // namespace

TEST(KvqRing, RawSenderPublishesItsRing) {
  // The one test that uses the name "Foo": its region name is fixed by the hash.
  kvqtest::LogCapture log;
  // Must be in place before create(), which prints the line compared below.
  StderrCapture err;
  auto created = KvqSender::create(raw("Foo"));
  ASSERT_TRUE(created);
  created.value().stop_control();
  const std::string region = "/kvq-f2bb95199c92e1d7";
  EXPECT_EQ(shm_region_name("Foo"), region);
  // The size is a 128-byte header plus 16 slots of 32 + 86400 bytes: 128 + 16 * 86432 = 1383040.
  // Comparing the whole text also shows that nothing else went to stderr.
  EXPECT_EQ(err.text(), "[KVQ-SHM] opened '/kvq-f2bb95199c92e1d7', 1383040 bytes, 16 slots x 86400 bytes\n");
  EXPECT_TRUE(log.contains("info [KVQ] SHM transport ready for 'Foo'"));
  EXPECT_TRUE(created.value().shm_present());
  RingView v(region);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.size(), 1'383'040u);
  EXPECT_EQ(v.mode(), 0600u);
  EXPECT_TRUE(kvqtest::sem_exists(region));
  // Compared as raw bytes in memory order, so the check does not depend on the integer helpers
  // used for the other fields.
  const uint8_t magic_bytes[] = {2, 'Q', 'V', 'K'};
  EXPECT_EQ(std::memcmp(v.header(), magic_bytes, 4), 0);
  EXPECT_EQ(v.u32(4), 2u);
  // Field widths matter from here on: offsets 8, 10 and 22 hold 16-bit values, and 20, 21 and 24
  // to 26 single bytes. A wider read would take in the neighbouring field.
  EXPECT_EQ(get_u16(v.header() + 8), 320);
  EXPECT_EQ(get_u16(v.header() + 10), 180);
  EXPECT_EQ(v.u32(12), 30u);
  EXPECT_EQ(v.u32(16), 1u);
  EXPECT_EQ(v.u8(20), 1);
  EXPECT_EQ(v.u8(21), 0);
  EXPECT_EQ(get_u16(v.header() + 22), 48000);
  EXPECT_EQ(v.u8(24), 2);
  EXPECT_EQ(v.u8(25), 1) << "ready";
  EXPECT_EQ(v.u8(26), 0) << "closed";
  EXPECT_EQ(v.u32(28), 86'400u);
  EXPECT_EQ(v.u32(32), 0u);
  // Offset 40 is the last-write time in wall-clock nanoseconds, already set before the first
  // frame. Two seconds of slack cover a slow machine; the rounding of such large values to double
  // is a few hundred nanoseconds and does not matter.
  EXPECT_NEAR(static_cast<double>(v.u64(40)), static_cast<double>(wall_clock_ns()), 2e9);
  EXPECT_STREQ(reinterpret_cast<const char*>(v.header() + 48), "Foo");
}

TEST(KvqRing, EncodedSendersHaveNoRing) {
  for (uint8_t codec : {uint8_t{1}, uint8_t{2}}) {
    const std::string name = kvqtest::unique("enc" + std::to_string(codec));
    StderrCapture err;
    auto created = KvqSender::create(raw(name, codec));
    ASSERT_TRUE(created);
    created.value().stop_control();
    EXPECT_FALSE(created.value().shm_present());
    EXPECT_FALSE(kvqtest::shm_exists(shm_region_name(name)));
    EXPECT_FALSE(kvqtest::sem_exists(shm_region_name(name)));
    // Having no ring is normal for these codecs, so it must not be reported as a failure.
    EXPECT_EQ(err.text(), "");
  }
}

// Two limits must not be mixed up: the region name depends on the whole stream name, while the
// header keeps only its first 63 bytes. Two long names can therefore look alike in the header and
// still have separate rings.
TEST(KvqRing, NamesHashEveryByte) {
  EXPECT_EQ(shm_region_name("a"), "/kvq-af63dc4c8601ec8c");
  std::string a(100, 'n'), b = a;
  b[99] = 'm';
  EXPECT_NE(shm_region_name(a), shm_region_name(b)) << "byte 99 counts";
  StderrCapture err;
  // The name is 100 times 'n' plus the process id, so the stored text is cut inside the run of
  // 'n'.
  auto r = ShmRegion::open(params(a + std::to_string(getpid())));
  ASSERT_TRUE(r);
  RingView v(r->region_name());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.header() + 48)), std::string(63, 'n'));
  // The name field is 64 bytes at offset 48, so its last byte, 111, must stay zero for readers
  // that treat it as a C string.
  EXPECT_EQ(v.u8(48 + 63), 0);
}

TEST(KvqRing, WritesFillSlotsInOrder) {
  StderrCapture err;
  auto r = ShmRegion::open(params(kvqtest::unique("slots")));
  ASSERT_TRUE(r);
  RingView v(r->region_name());
  // Opened without O_CREAT: it fails unless the ring has already made its semaphore.
  sem_t* sem = sem_open((r->region_name() + "-sem").c_str(), 0);
  ASSERT_NE(sem, SEM_FAILED);
  // One write more than there are slots, so the last one has to wrap. Length, fill byte, timestamp
  // and kind all depend on i, which lets the checks tell which write a slot holds.
  for (uint32_t i = 0; i < 17; ++i) {
    std::vector<uint8_t> data(100 + i, static_cast<uint8_t>(i));
    r->write(1000 + i, data, i % 2 ? kShmKindAudio : kShmKindVideo);
  }
  EXPECT_EQ(v.u32(32), 17u);
  const uint8_t* s0 = v.slot(0);
  // Write i = 16 lands in slot 16 % 16 = 0 with timestamp 1000 + 16, number 16, length 100 + 16
  // and an even i, hence video. It replaces write 0, which had timestamp 1000 and length 100.
  EXPECT_EQ(get_u64(s0), 1016u) << "the 17th write went to slot 0";
  EXPECT_EQ(get_u32(s0 + 8), 16u);
  EXPECT_EQ(get_u32(s0 + 12), 116u);
  EXPECT_EQ(s0[16], kShmKindVideo);
  // The kind takes one byte; the seven after it are padding up to the 8-byte field at 24 and have
  // to be zero.
  for (int i = 17; i < 24; ++i) EXPECT_EQ(s0[i], 0);
  EXPECT_GT(get_u64(s0 + 24), 1u);
  EXPECT_EQ(s0[32], 16);
  EXPECT_EQ(get_u32(v.slot(1) + 8), 1u) << "slot 1 still holds the 2nd write";
  EXPECT_EQ(v.slot(1)[16], kShmKindAudio);
  // Counting down without blocking shows one post for each write, also for the write that
  // overwrote an old slot.
  int posts = 0;
  while (sem_trywait(sem) == 0) ++posts;
  EXPECT_EQ(posts, 17);

  std::vector<uint8_t> big(100'000);
  r->write(1, big, kShmKindVideo);
  EXPECT_EQ(v.u32(32), 17u) << "a refused frame moves no counter";
  // This is write number 17, counted from 0, so it takes slot 17 % 16 = 1. Had the refused frame
  // used up a number, the empty one would be in slot 2.
  r->write(2, {}, kShmKindAudio);
  EXPECT_EQ(v.u32(32), 18u) << "an empty write is still a write";
  EXPECT_EQ(get_u32(v.slot(1) + 12), 0u);
  EXPECT_NE(err.text().find("[KVQ-SHM] frame too large: 100000 > 86400\n"), std::string::npos);
  sem_close(sem);
}

// A ring for a small picture still takes a whole sound chunk of the outputs.
TEST(KvqRing, SmallPicturesStillGetSlotsForASoundChunk) {
  struct Case {
    uint32_t w, h, slot;
  };
  // A sound chunk is 3200 floats of 4 bytes, 12800 bytes, and is the lower limit of a slot.
  // Pictures of 92x92 need 92 * 92 * 3 / 2 = 12696 bytes and still get 12800; 96x90 needs 12960
  // and sets the size itself.
  for (Case c : {Case{16, 16, 12'800}, Case{90, 90, 12'800}, Case{92, 92, 12'800}, Case{96, 90, 12'960}}) {
    StderrCapture err;
    auto r = ShmRegion::open(params(kvqtest::unique(fmt::format("small-{}x{}", c.w, c.h)), c.w, c.h));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->slot_size(), c.slot) << c.w << "x" << c.h;
    RingView v(r->region_name());
    EXPECT_EQ(v.slot_size(), c.slot);
    EXPECT_EQ(v.size(), kShmHeaderSize + kShmSlots * (kShmSlotHeaderSize + c.slot));
    const std::vector<float> chunk(3200, 0.25f);
    r->write(7, std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size() * sizeof(float)), kShmKindAudio);
    r->write(8, std::vector<uint8_t>(c.w * c.h * 3 / 2, 16), kShmKindVideo);
    EXPECT_EQ(v.u32(32), 2u) << "the sound and the picture both reached the ring";
    EXPECT_EQ(get_u32(v.slot(0) + 12), 12'800u);
    EXPECT_EQ(err.text().find("too large"), std::string::npos) << err.text();
  }
}

// The age limit lies between 4 and 6 seconds. A wrong version or a file too short for a header is
// removed even when recent, whereas last_write 0 is not taken for great age.
TEST(KvqRing, StaleRegionsAreRemovedAndFreshOnesTakenOver) {
  struct Case {
    const char* what;
    size_t len;
    uint32_t version;
    int64_t age_ms;  // -1: last_write 0
    bool removed;
  };
  Case cases[] = {
      {"6 s old", 128, 2, 6000, true},      {"4 s old", 128, 2, 4000, false},
      {"never written", 128, 2, -1, false}, {"100 bytes long", 100, 2, 100, true},
      {"version 1", 128, 1, 100, true},
  };
  for (auto& c : cases) {
    const std::string name = kvqtest::unique(std::string("stale ") + c.what);
    const std::string region = shm_region_name(name);
    const uint64_t last = c.age_ms < 0 ? 0 : wall_clock_ns() - uint64_t(c.age_ms) * 1'000'000;
    craft(region, c.len, c.version, last);
    StderrCapture err;
    auto r = ShmRegion::open(params(name));
    ASSERT_TRUE(r) << c.what;
    const std::string text = err.text();
    // The message must appear exactly when removal is expected, so one comparison covers both
    // directions.
    EXPECT_EQ(text.find("[KVQ-SHM] removing stale region '" + region + "'\n") != std::string::npos, c.removed)
        << c.what << ": " << text;
    RingView v(region);
    // Also holds for the regions taken over, which craft() left at 128 bytes and which therefore
    // had to grow.
    EXPECT_EQ(v.size(), 1'383'040u) << c.what;
    EXPECT_EQ(v.u32(4), 2u);
    // craft() had put 99 here; a count carried over would make readers believe in frames that were
    // never written to this ring.
    EXPECT_EQ(v.u32(32), 0u) << c.what << ": header set up afresh";
    EXPECT_EQ(v.u8(25), 1);
  }
}

TEST(KvqRing, FreeingRemovesBothNamesAndWakesReaders) {
  StderrCapture err;
  auto r = ShmRegion::open(params(kvqtest::unique("close")));
  ASSERT_TRUE(r);
  const std::string region = r->region_name();
  RingView v(region);
  sem_t* sem = sem_open((region + "-sem").c_str(), 0);
  ASSERT_NE(sem, SEM_FAILED);
  r->mark_closed();
  EXPECT_EQ(v.u8(26), 1);
  // This also uses up the post, so the reader below can only be woken by the one that comes with
  // freeing.
  EXPECT_EQ(sem_trywait(sem), 0) << "close posts once";
  r->mark_open();
  EXPECT_EQ(v.u8(26), 0);
  std::thread reader([&] {
    timespec ts{};
    // sem_timedwait takes an absolute CLOCK_REALTIME time, not a duration. The five seconds keep a
    // missing post from hanging the test.
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += 5;
    EXPECT_EQ(sem_timedwait(sem, &ts), 0) << "the reader's wait returns";
  });
  // Gives the reader time to block. If it is late, the test still holds, since a post made before
  // the wait stays in the semaphore.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  r.reset();
  reader.join();
  // The view's mapping outlives the unlinked name, so a reader still attached can see the closed
  // flag.
  EXPECT_EQ(v.u8(26), 1);
  // The value 1 is a time just after the epoch and so counts as very old; 0 would count as never
  // written, which the stale check lets stand.
  EXPECT_EQ(v.u64(40), 1u);
  EXPECT_FALSE(kvqtest::shm_exists(region));
  EXPECT_FALSE(kvqtest::sem_exists(region));
  sem_close(sem);
}

TEST(KvqRing, ExitRemovesTheRegionsOfTheProcess) {
  enum class End { Exit, CleanupThenUnderscoreExit, UnderscoreExitAlone };
  struct Case {
    const char* what;
    End end;
    bool left;
  };
  Case cases[] = {{"exit(0)", End::Exit, false},
                  {"shm_exit_cleanup, then _exit", End::CleanupThenUnderscoreExit, false},
                  {"_exit alone skips the clean-up", End::UnderscoreExitAlone, true}};
  for (auto& c : cases) {
    // Built before the fork, so it carries the parent's process id and both processes mean the
    // same region.
    const std::string name = kvqtest::unique(std::string("exit ") + c.what);
    const std::string region = shm_region_name(name);
    pid_t pid = fork();
    if (pid == 0) {
      StderrCapture quiet;
      auto created = KvqSender::create(raw(name));  // never freed
      // A different exit code keeps a failed set-up from passing as a successful clean-up.
      if (!created || !created.value().shm_present()) _exit(2);
      // exit() runs exit handlers but does not destroy local objects, so the sender's destructor
      // plays no part in the removal.
      if (c.end == End::Exit) exit(0);
      if (c.end == End::CleanupThenUnderscoreExit) shm_exit_cleanup();
      _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.what;
    EXPECT_EQ(kvqtest::shm_exists(region), c.left) << c.what;
    EXPECT_EQ(kvqtest::sem_exists(region), c.left) << c.what;
    // The last case leaves both names behind on purpose; for the others these calls find nothing.
    shm_unlink(region.c_str());
    sem_unlink((region + "-sem").c_str());
  }
}

// A second sender of one name inside this process takes the ring over; freeing the first
// must not close or unlink what the second now owns.
TEST(KvqRing, ASuccessorKeepsTheNameWhenItsPredecessorGoes) {
  const std::string name = kvqtest::unique("twice");
  StderrCapture err;
  auto s1 = ShmRegion::open(params(name));
  std::vector<uint8_t> one(10, 1), two(10, 2);
  s1->write(1, one, kShmKindVideo);
  auto s2 = ShmRegion::open(params(name));
  ASSERT_TRUE(s1 && s2);
  s1->write(2, one, kShmKindVideo);  // the old one writes nothing more
  s1->heartbeat();
  s1->mark_closed();
  const std::string region = s2->region_name();
  sem_t* sem = sem_open((region + "-sem").c_str(), 0);
  // Drains the posts made so far, such as the one for the first write, so that they cannot be
  // taken for the successor's.
  while (sem_trywait(sem) == 0) {
  }
  s1.reset();
  EXPECT_TRUE(kvqtest::shm_exists(region));
  EXPECT_TRUE(kvqtest::sem_exists(region));
  RingView v(region);
  EXPECT_EQ(v.u8(26), 0) << "not closed";
  EXPECT_EQ(v.u32(32), 0u) << "nothing of the predecessor after the take-over";
  s2->write(3, two, kShmKindVideo);
  EXPECT_EQ(v.u32(32), 1u);
  // Slot 0 again, because the take-over restarted the count; the byte 2 shows the data is the
  // successor's.
  EXPECT_EQ(v.slot(0)[32], 2);
  EXPECT_EQ(sem_trywait(sem), 0) << "woken by the successor's post";
  s2.reset();
  EXPECT_FALSE(kvqtest::shm_exists(region));
  sem_close(sem);
}

TEST(KvqRing, WhatIsNotOurRegionGetsNoRing) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    const char* line;
  };
  Case cases[] = {
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "[KVQ-SHM] shm_open failed: "},
      {"symlink", [](const std::string& p) { std::filesystem::create_symlink("/tmp", p); }, "[KVQ-SHM] shm_open failed: "},
      {"another user's file",
       [](const std::string& p) {
         // Giving the file to another user id needs privileges, so this case expects to run as
         // root.
         int fd = open(p.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
         ASSERT_EQ(fchown(fd, 65534, 65534), 0);
         close(fd);
       },
       "is owned by another user"},
  };
  for (auto& c : cases) {
    const std::string name = kvqtest::unique(std::string("not ours ") + c.what);
    // On Linux shm_open keeps its objects as files in /dev/shm, which lets the test put other
    // kinds of entries under the name.
    const std::string path = "/dev/shm" + shm_region_name(name);
    c.make(path);
    StderrCapture err;
    auto created = KvqSender::create(raw(name));
    // A ring that cannot be had is no reason for create() to fail; only shm_present() and the
    // message tell of it.
    ASSERT_TRUE(created) << "UDP goes on: " << c.what;
    created.value().stop_control();
    EXPECT_FALSE(created.value().shm_present()) << c.what;
    EXPECT_NE(err.text().find(c.line), std::string::npos) << c.what << ": " << err.text();
    // Removes the symlink itself, not the /tmp it points to.
    std::filesystem::remove(path);
  }
}

TEST(KvqRing, SizesBeyondTheLimitsGetNoRing) {
  struct Case {
    uint32_t w, h;
    const char* line;
  };
  // The sizes are 128 + 16 * (32 + w * h * 3 / 2). For 8192x6000 that is 128 + 16 * 73728032 =
  // 1179648640, above the 1073741824 bytes of 1 GiB. The first case needs 6442254337 bytes for one
  // slot, so 32-bit arithmetic would wrap and report a far smaller size.
  Case cases[] = {
      {65535, 65535, "[KVQ-SHM] region too large: 103076070032 bytes\n"},  // a slot beyond 32 bits
      {8192, 6000, "[KVQ-SHM] region too large: 1179648640 bytes\n"},     // beyond 1 GiB
  };
  for (auto& c : cases) {
    StderrCapture err;
    auto r = ShmRegion::open(params(kvqtest::unique("huge"), c.w, c.h));
    EXPECT_FALSE(r);
    EXPECT_EQ(err.text(), c.line);
  }
}

TEST(KvqRing, HeartbeatKeepsAnIdleRegionFresh) {
  StderrCapture err;
  auto r = ShmRegion::open(params(kvqtest::unique("beat")));
  ASSERT_TRUE(r);
  RingView v(r->region_name());
  const uint64_t before = v.u64(40);
  // Lets the wall clock move on, as the comparison below is strict.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r->heartbeat();
  EXPECT_GT(v.u64(40), before);
  EXPECT_EQ(v.u32(32), 0u) << "a heartbeat is not a write";
}
