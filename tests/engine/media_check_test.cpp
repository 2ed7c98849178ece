// Whether a file can play, asked again and again (every fire): the file is judged once, and
// again only when it changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/media_check.h"
#include "media_fixture.h"

using namespace engine_test;

namespace {

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st;
}

// Rewrites the bytes of `path` in place (same inode, same size) and puts back the
// modification time it had: to the verdict the file has not changed.
void overwrite_unseen(const std::string& path, const std::vector<uint8_t>& bytes) {
  const struct stat before = stat_of(path);
  write_bytes(path, bytes);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const struct stat after = stat_of(path);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
}

void set_mtime(const std::string& path, time_t secs) {
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST(PlayableCheck, AVerdictIsKeptUntilTheFileChangesAndAChangedFileIsJudgedAgain) {
  const std::string made =
      lavfi_media("verdict.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1", "-c:v", "libx264"});
  const std::vector<uint8_t> good = read_bytes(made);
  const std::vector<uint8_t> junk(good.size(), 'x');
  const std::string path = scratch_dir() + "/verdict-copy.mp4";
  write_bytes(path, good);

  ASSERT_TRUE(vorn::engine::check_playable(path));
  // Unseen garbage: the kept verdict answers, the file is not opened again.
  overwrite_unseen(path, junk);
  EXPECT_TRUE(vorn::engine::check_playable(path));

  // A new modification time: judged again, and now refused.
  set_mtime(path, 1'000'000);
  auto refused = vorn::engine::check_playable(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().plain(), "Invalid data found when processing input");
  // The refusal is kept as well, until the good bytes come back under another time.
  overwrite_unseen(path, good);
  EXPECT_FALSE(vorn::engine::check_playable(path));
  set_mtime(path, 2'000'000);
  EXPECT_TRUE(vorn::engine::check_playable(path));

  // Another file put in its place (a new inode) with the same size and time is judged.
  const std::string other = path + ".new";
  write_bytes(other, junk);
  set_mtime(other, 2'000'000);
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  EXPECT_FALSE(vorn::engine::check_playable(path));

  // Cut short: a new size.
  write_bytes(path, std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() / 2)));
  set_mtime(path, 2'000'000);
  EXPECT_FALSE(vorn::engine::check_playable(path));
  // Gone: no verdict stands for a file that is not there.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto missing = vorn::engine::check_playable(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().plain(), "No such file or directory");
}
