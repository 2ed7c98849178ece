/*
 * Feeds URI-list text to parse_uri_list and checks the paths and links it yields, then the JSON
 * that file_drop_payload builds from paths.
 */
#include <gtest/gtest.h>

#include "shell/uri_list.h"

namespace vorn::shell {
namespace {

TEST(UriList, FilesBecomePathsAndLinksStayLinks) {
  auto list = parse_uri_list(
      "# dragged from the file manager\r\n"
      "file:///home/op/a%20b.mp4\r\n"
      "file://localhost/srv/clips/%23hash%3F.mov\r\n"
      "\r\n"
      "FILE:///upper/case.wav\n"
      "file://othermachine/share/x.mp4\r\n"
      "file://localhostx/x.mp4\r\n"
      "https://www.youtube.com/watch?v=1\r\n"
      "file:///with/%00nul\r\n"
      "file:///q?x=1#frag");
  // Query and fragment are cut before percent-decoding: %23 and %3F stay in a name as # and ?,
  // while /q loses its tail.
  EXPECT_EQ(list.files, (std::vector<std::string>{"/home/op/a b.mp4", "/srv/clips/#hash?.mov", "/upper/case.wav", "/q"}));
  EXPECT_EQ(list.links, (std::vector<std::string>{"https://www.youtube.com/watch?v=1"}));
}

TEST(UriList, NonUtf8NamesStillMakeValidJson) {
  auto list = parse_uri_list("file:///clips/caf%E9.mp4\n");
  ASSERT_EQ(list.files.size(), 1u);
  EXPECT_EQ(list.files[0], "/clips/caf\xe9.mp4");
  EXPECT_EQ(file_drop_payload({"/a \"b\".mp4", "/c\\d"}), R"({"paths":["/a \"b\".mp4","/c\\d"]})");
  // A lone E9 byte is not UTF-8: the path keeps it, the JSON carries U+FFFD instead.
  EXPECT_EQ(file_drop_payload(list.files), "{\"paths\":[\"/clips/caf\xef\xbf\xbd.mp4\"]}");
}

}  // namespace
}  // namespace vorn::shell
