// "/files" of the real program, fetched with curl: whole files, ranges and everything
// that must stay a plain 404.
#include <gtest/gtest.h>

#include "files_fixture.h"
#include "program_fixture.h"

using namespace vorn;
using namespace vorn::remote::test;
using namespace vorn::testing;

namespace {

// The -i option keeps the status line and headers in front of the body, so the reply can be
// checked whole. The time limit turns a stalled transfer into a failure, not a hang.
std::optional<HttpReply> fetch(const std::string& target, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "5"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url(target));
  return curl(argv);
}

}  // namespace

TEST(FilesEndToEnd, LibraryFilesWholeAndInRangesAndNothingElse) {
  Folder f;
  Program p;
  p.write_library(f.library());
  ASSERT_TRUE(p.start());

  for (const std::string& target : {f.url("clip.mp4"), f.url("clip.mp4") + "?v=3", f.url("sub/../clip.mp4"),
                                    f.url("link.mp4")}) {
    auto r = fetch(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target;
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two bodies of 300000 bytes.
    EXPECT_TRUE(r->body == f.clip) << target;
    EXPECT_EQ(r->header("content-type"), "video/mp4");
    EXPECT_EQ(r->header("accept-ranges"), "bytes");
    EXPECT_EQ(r->header("content-length"), "300000");
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
  }

  struct Range {
    std::string header;
    int status;
    std::string content_range;
    std::size_t first, count;
  };
  // "bytes=-500" means the last 500 bytes, so it starts at 300000 - 500 = 299500. The last valid
  // position is 299999, which makes a start of 300000 a 416. Several ranges in one header are
  // refused in the same way, while a reversed range or an unknown unit is ignored and gives the
  // whole file with 200.
  for (const auto& c : std::vector<Range>{{"bytes=0-999", 206, "bytes 0-999/300000", 0, 1000},
                                          {"bytes=-500", 206, "bytes 299500-299999/300000", 299500, 500},
                                          {"bytes=299990-", 206, "bytes 299990-299999/300000", 299990, 10},
                                          {"bytes=300000-", 416, "bytes */300000", 0, 0},
                                          {"bytes=0-1,5-6", 416, "bytes */300000", 0, 0},
                                          {"bytes=5-1", 200, "", 0, 300000},
                                          {"items=0-1", 200, "", 0, 300000}}) {
    auto r = fetch(f.url("clip.mp4"), {"-H", "Range: " + c.header});
    ASSERT_TRUE(r) << c.header;
    EXPECT_EQ(r->status, c.status) << c.header;
    EXPECT_EQ(r->header("content-range").value_or(""), c.content_range) << c.header;
    // For the 416 rows the count is 0, so this also checks that the body is empty.
    EXPECT_TRUE(r->body == f.clip.substr(c.first, c.count)) << c.header;
  }
  auto head = fetch(f.url("clip.mp4"), {"-I"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "300000");
  EXPECT_TRUE(head->body.empty());

  // These paths fail for different reasons, but the replies are identical. A file that exists
  // outside the library can't be told from one that isn't there.
  for (const std::string& target :
       {f.url("neighbour.mp4"), "/files" + encode_path(p.state_file().string()), std::string("/files/etc/passwd"),
        f.url("clip.mp4") + "%00.jpg", f.url("folder.mp4"), f.url("gone_proxy.mp4"), f.url("pipe.mp4")}) {
    auto r = fetch(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_TRUE(r->body.empty()) << target;
    EXPECT_FALSE(r->header("content-type")) << target;
  }
  EXPECT_EQ(fetch(f.url("other.mp4"))->status, 200);  // the item whose proxy is gone
  auto thumb = fetch(f.url("thumb.jpg"));
  EXPECT_EQ(thumb->status, 200);
  // Being served doesn't depend on having a specific type: this file goes out under the generic
  // one.
  EXPECT_EQ(thumb->header("content-type"), "application/octet-stream");
  // The name needs escaping to arrive whole. A bare '#' would start a fragment, which curl doesn't
  // send, and a bare '%' would be read as an escape.
  auto odd = fetch(f.url("a #1%.mp4"));
  EXPECT_EQ(odd->status, 200);
  EXPECT_EQ(odd->body, "odd name");
  // %FF isn't valid UTF-8, so the path fails at decoding with 400 and not with the 404 of a file
  // outside the library.
  EXPECT_EQ(fetch("/files/tmp/%FF.mp4")->status, 400);
}
