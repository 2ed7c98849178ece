// The local player's commands through the real start-up and dispatcher, on the program's
// own libmpv: registration, the argument refusals and one clip loaded and stopped.
#include <cstdlib>

#include "library/library_host.h"

namespace vorn::testing {
namespace {

class PlayerHost : public LibraryHost {};

TEST_F(PlayerHost, CommandsAnswerThroughTheDispatcher) {
  const fs::path clip = home_->path() / "clip.mp4";
  const std::string make = "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=d=1:s=64x36:r=25 -c:v libx264 "
                           "-pix_fmt yuv420p '" + clip.string() + "' </dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  MediaItem m = seed_item("m");
  m.local_path = clip.string();
  seed_and_start(seed_state({seed_scene("s", {"m"})}, {m}));

  EXPECT_EQ(ok("get_playback_state"), "stopped");
  EXPECT_EQ(ok("get_playback_position"), json());
  for (const json& bad : {json{{"secs", "10"}}, json::object(), json{{"secs", nullptr}}})
    EXPECT_EQ(err("seek_media", bad).rfind("invalid args `secs` for command `seek_media`", 0), 0u) << bad;
  EXPECT_EQ(err("play_media", {{"id", 5}}).rfind("invalid args `id` for command `play_media`", 0), 0u);
  EXPECT_EQ(err("play_media", {{"id", "nope"}}), "media not found");
  EXPECT_EQ(ok("pause_media"), json());  // stopped: nothing to toggle
  // Nothing loaded: libmpv refuses the seek with its own code.
  EXPECT_EQ(err("rewind_media").rfind("mpv seek: Raw(-", 0), 0u);

  EXPECT_EQ(ok("play_media", {{"id", "m"}}), json());
  EXPECT_EQ(ok("get_playback_state"), "playing");
  EXPECT_EQ(ok("stop_media"), json());
  EXPECT_EQ(ok("get_playback_state"), "stopped");
}

}  // namespace
}  // namespace vorn::testing
