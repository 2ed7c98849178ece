// "/files": the range and media-type tables, and admission and answers on the real server
// over loopback against a folder of library files, links and things that must never be
// served.
#include <gtest/gtest.h>

#include <functional>

#include "files_fixture.h"
#include "http_client.h"
#include "remote/files.h"
#include "server_fixture.h"

using namespace vorn;
using namespace vorn::remote;
using namespace vorn::remote::test;
using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

// Exercises the "/files" route on two levels: choose_range and media_type_for are called directly
// with tables of cases, and the remaining tests send HTTP requests to a LiveServer whose library
// names files in a temporary folder. FilesServer ties folder and server together for tests that
// use the stock library; tests that need a changed library build a Folder, edit the State and
// start their own server. The swap test also shares process-wide state: the server's admission
// hook calls run_before_admission, which runs whatever g_before_admission holds, so both have to
// be set before the request and cleared after it.
struct FilesServer : Folder {
  // The Folder base is constructed before this member, so the files exist when library() names
  // them, and the server is destroyed before the folder.
  LiveServer s{ServerLimits{}, library()};

  // Opens a new connection for each call, so a reply cannot depend on what an earlier request left
  // behind. The extra text must be whole header lines ending in CRLF, and the result is empty when
  // sending fails or no full reply arrives.
  std::optional<HttpReply> get(const std::string& target, const std::string& extra = "",
                               const std::string& method = "GET") {
    HttpConnection c(s.port);
    return c.request(method, target, extra);
  }
};

// What happens to the requested name after the server opened it and before it decided.
std::function<void()> g_before_admission;
// The hook is installed as a plain function and cannot carry captures, so the step to run is
// fetched from the global; the path argument is ignored and an empty global does nothing.
void run_before_admission(const std::string&) {
  if (g_before_admission) g_before_admission();
}

}  // namespace

// A well-formed request that cannot be met is kept apart from a header that does not parse: the
// first is unsatisfiable, the second is ignored and gives the whole file.
TEST(Files, RangeHeadersChooseWholePartOrNothing) {
  using K = RangeChoice::Kind;
  struct Case {
    std::optional<std::string> header;
    std::uint64_t length;
    K kind;
    // Both ends are inclusive, and they are zero placeholders in rows whose kind is not part.
    std::uint64_t first, last;
  };
  // A suffix counts back from the length: "bytes=-500" of 300000 starts at 300000 - 500 = 299500
  // and ends at 299999. Two valid ranges are unsatisfiable, while one bad element, as in
  // "bytes=1-2,x", makes the whole header ignored.
  const std::vector<Case> cases = {
      {std::nullopt, 300000, K::whole, 0, 0},
      {"bytes=0-999", 300000, K::part, 0, 999},
      {"bytes=-500", 300000, K::part, 299500, 299999},
      {"bytes=299990-", 300000, K::part, 299990, 299999},
      {"bytes=0-999999", 300000, K::part, 0, 299999},  // clipped at the end
      {"bytes=0-0", 300000, K::part, 0, 0},
      {"bytes=-400000", 300000, K::part, 0, 299999},  // a suffix past the start: all of it
      {"BYTES = 10-19 ", 300000, K::part, 10, 19},
      {"bytes=1-2,", 300000, K::part, 1, 2},  // empty list elements do not count
      {"bytes=300000-", 300000, K::unsatisfiable, 0, 0},
      {"bytes=-0", 300000, K::unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 300000, K::unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::unsatisfiable, 0, 0},
      {"bytes=-5", 0, K::unsatisfiable, 0, 0},
      {std::nullopt, 0, K::whole, 0, 0},
      {"bytes=5-1", 300000, K::whole, 0, 0},
      {"items=0-1", 300000, K::whole, 0, 0},
      {"bytes=", 300000, K::whole, 0, 0},
      {"bytes=abc", 300000, K::whole, 0, 0},
      {"bytes=1-2,x", 300000, K::whole, 0, 0},
      {"bytes=+1-2", 300000, K::whole, 0, 0},
      {"bytes=99999999999999999999-", 300000, K::whole, 0, 0},
      {"0-999", 300000, K::whole, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string what = c.header.value_or("(none)") + " of " + std::to_string(c.length);
    // The conditional needs the explicit optional because nullopt and a string_view have no common
    // type; the view points into c.header, which outlives the call.
    const auto got = choose_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.length);
    EXPECT_EQ(got.kind, c.kind) << what;
    if (c.kind == K::part) {
      EXPECT_EQ(got.first, c.first) << what;
      EXPECT_EQ(got.last, c.last) << what;
    }
  }
}

TEST(Files, MediaTypesComeFromTheNameIgnoringCase) {
  // The fallback rows fix what counts as an extension: a leading dot as in ".mp4" does not, nor
  // does a dot in a directory name or a trailing dot with nothing after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/m/a.mp4", "video/mp4"},         {"/m/A.MP4", "video/mp4"},       {"/m/a.mkv", "video/x-matroska"},
      {"/m/a.webm", "video/webm"},       {"/m/a.mov", "video/quicktime"}, {"/m/a.m4a", "audio/mp4"},
      {"/m/a.Mp3", "audio/mpeg"},        {"/m/a.wav", "audio/wav"},       {"/m/a.jpeg", "image/jpeg"},
      {"/m/a.JPG", "image/jpeg"},        {"/m/a.png", "image/png"},       {"/m/a.json", "application/json"},
      {"/m/thumbdata", "application/octet-stream"},  {"/m/.mp4", "application/octet-stream"},
      {"/m.d/noext", "application/octet-stream"},    {"/m/a.tar.gz", "application/octet-stream"},
      {"/m/a.", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(media_type_for(path), type) << path;
}

// Admission goes by the file reached, not the spelling: link.mp4 is in no item, yet it is served
// because it leads to clip.mp4.
TEST(Files, ALibraryFileIsServedWholeHowEverItIsNamed) {
  FilesServer f;
  // Neither url() nor the client normalises the path, so the server really receives "sub/../" and
  // "//./"; the folder sub exists so that the first of these resolves.
  for (const std::string& target :
       {f.url("clip.mp4"), f.url("clip.mp4") + "?v=3", f.url("sub/../clip.mp4"), f.url("link.mp4"),
        "/files" + encode_path(f.t.path().string() + "//./clip.mp4")}) {
    auto r = f.get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->body, f.clip) << target;
    EXPECT_EQ(r->header("content-type"), "video/mp4");
    EXPECT_EQ(r->header("content-length"), std::to_string(kClipBytes));
    EXPECT_EQ(r->header("accept-ranges"), "bytes");
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
    EXPECT_FALSE(r->header("content-range"));
  }
  // The client reads no body after HEAD, so the length header is what shows that the size is
  // reported as for GET.
  auto head = f.get(f.url("clip.mp4"), "", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(kClipBytes));
  EXPECT_EQ(head->header("content-type"), "video/mp4");

  auto thumb = f.get(f.url("thumb.jpg"));
  EXPECT_EQ(thumb->status, 200);
  EXPECT_EQ(thumb->body, "jpeg bytes");
  EXPECT_EQ(thumb->header("content-type"), "application/octet-stream");  // the type of the real file
  // The space, "#" and "%" travel as %20, %23 and %25, so the name arrives as "a%20%231%25.mp4"
  // and has to be decoded exactly once.
  auto odd = f.get(f.url("a #1%.mp4"));
  EXPECT_EQ(odd->status, 200);
  EXPECT_EQ(odd->body, "odd name");
  // Its proxy is gone, but the item's local file is still served.
  EXPECT_EQ(f.get(f.url("other.mp4"))->body, "other");
}

TEST(Files, OneByteRangeIsServedAndOthersAreRefusedOrIgnored) {
  FilesServer f;
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    // The slice of the clip expected as the body: a count of 0 means an empty body for 416, and
    // kClipBytes the whole file for an ignored range.
    std::uint64_t first, count;
  };
  const std::vector<Case> cases = {
      {"bytes=0-999", 206, "bytes 0-999/300000", 0, 1000},
      {"bytes=-500", 206, "bytes 299500-299999/300000", 299500, 500},
      {"bytes=299990-", 206, "bytes 299990-299999/300000", 299990, 10},
      {"bytes=300000-", 416, "bytes */300000", 0, 0},
      {"bytes=0-1,5-6", 416, "bytes */300000", 0, 0},
      {"bytes=5-1", 200, "", 0, kClipBytes},
      {"items=0-1", 200, "", 0, kClipBytes},
  };
  for (const auto& c : cases) {
    // If-Range is not looked at: the range applies.
    HttpConnection conn(f.s.port);
    auto r = conn.request("GET", f.url("clip.mp4"), "Range: " + c.range + "\r\nIf-Range: \"x\"\r\n");
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    // Rows answered with 200 hold an empty string here, which a missing header matches.
    EXPECT_EQ(r->header("content-range").value_or(""), c.content_range) << c.range;
    EXPECT_EQ(r->body, f.clip.substr(c.first, c.count)) << c.range;
    // The connection goes on after every kind of answer.
    EXPECT_EQ(conn.request("GET", f.url("clip.mp4"), "Range: bytes=1-2\r\n")->body, f.clip.substr(1, 2));
  }
  auto empty = f.get(f.url("empty.mp4"));
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->header("content-length"), "0");
  auto empty_range = f.get(f.url("empty.mp4"), "Range: bytes=0-\r\n");
  EXPECT_EQ(empty_range->status, 416);
  EXPECT_EQ(empty_range->header("content-range"), "bytes */0");
  // HEAD honours the range too: the status and length describe the 1000 bytes that GET would send.
  auto head = f.get(f.url("clip.mp4"), "Range: bytes=0-999\r\n", "HEAD");
  EXPECT_EQ(head->status, 206);
  EXPECT_EQ(head->header("content-length"), "1000");
}

TEST(Files, EverythingElseIs404WithAnEmptyBody) {
  FilesServer f;
  // The names fail for different reasons: neighbour.mp4 exists but is in no item, gone_proxy.mp4
  // is in an item but does not exist, and folder.mp4 and pipe.mp4 are in items but are not regular
  // files. Adding "%00.jpg" after url() sends an encoded NUL, whereas "%00" inside url() becomes
  // "%2500", a literal name.
  const std::vector<std::string> targets = {
      f.url("neighbour.mp4"),     f.url("gone_proxy.mp4"), f.url("folder.mp4"),
      f.url("pipe.mp4"),          f.url("nothing.mp4"),    f.url("thumbdata") + "x",
      f.url("clip.mp4") + "%00.jpg", f.url("clip.mp4%00"), "/files/etc/passwd",
      "/files" + encode_path(f.s.a.home.path().string()), "/files/" + encode_path(f.t.path().string() + "/../../etc/passwd"),
  };
  for (const auto& target : targets) {
    auto r = f.get(target);
    // A blocking open of pipe.mp4 would wait for a writer; the client would then time out and this
    // check would fail.
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_TRUE(r->body.empty()) << target;
    EXPECT_FALSE(r->header("content-type")) << target;
  }
  EXPECT_EQ(f.get("/files/")->status, 404);
  // The byte 0xFF cannot occur in UTF-8, and this target is answered as a bad request rather than
  // as an unknown file.
  EXPECT_EQ(f.get("/files/%FF")->status, 400);
}

// Read as a C string, the stored path would end at the NUL and look like clip.mp4, so a 404 shows
// that the full string counts.
TEST(Files, AStoredPathWithANulNeverMatches) {
  Folder folder;
  State lib = folder.library();
  // The NUL is added as a counted string because appending a literal "\0x" would stop at the NUL
  // and add nothing.
  lib.media[0].local_path = (folder.t / "clip.mp4").string() + std::string(1, '\0') + "x";
  // Leaves the path with the NUL as the item's single path.
  lib.media[0].thumbnail_path.reset();
  LiveServer s(ServerLimits{}, std::move(lib));
  HttpConnection c(s.port);
  EXPECT_EQ(c.request("GET", folder.url("clip.mp4"))->status, 404);
}

// The swap runs inside the server, through the hook, after the requested name was opened and
// before the decision, so the race happens the same way on each run.
TEST(Files, ANameSwappedBetweenOpenAndAdmissionServesNothing) {
  FilesServer f;
  const fs::path victim = f.t / "other.mp4";
  struct Case {
    std::string name;
    std::function<void()> swap;
  };
  // The lambdas hold references to f and victim, which outlive the table.
  const std::vector<Case> cases = {
      {"deleted", [&] { fs::remove(victim); }},
      {"replaced by a link to a file of no item",
       [&] {
         // The old name has to go first, since create_symlink fails when the name exists.
         fs::remove(victim);
         fs::create_symlink(f.t / "neighbour.mp4", victim);
       }},
      {"replaced by another file", [&] { fs::rename(f.t / "neighbour.mp4", victim); }},
  };
  for (const auto& c : cases) {
    // Both files are written anew for each case because the swaps use them up: the rename, for
    // one, moves neighbour.mp4 away.
    write_bytes(victim, "other");
    write_bytes(f.t / "neighbour.mp4", "not in the library");
    g_before_admission = c.swap;
    set_file_admission_hook(run_before_admission);
    auto r = f.get(f.url("other.mp4"));
    // The hook and its step are cleared before the first ASSERT, which returns from the test on
    // failure and would otherwise leave later tests with a step whose references dangle.
    set_file_admission_hook(nullptr);
    g_before_admission = nullptr;
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 404) << c.name;
    EXPECT_TRUE(r->body.empty()) << c.name;
    // Removes the link itself where the case left one; otherwise the next write to victim would go
    // through it and overwrite neighbour.mp4.
    fs::remove(victim);
  }
  // The other way round: the name pointed elsewhere when it was opened and at the library
  // file when it was checked.
  const fs::path trap = f.t / "trap.mp4";
  fs::create_symlink(f.t / "neighbour.mp4", trap);
  State lib = f.library();
  // With trap.mp4 in an item, its name alone would be admitted. A second server is needed because
  // f.s was already started with a library that lacks it.
  lib.media.push_back(paths_item("g7", trap));
  LiveServer s(ServerLimits{}, std::move(lib));
  // After this step the name leads to clip.mp4, a library file, but the file already opened is
  // neighbour.mp4; checking the name without comparing it to the open file would serve the wrong
  // bytes.
  g_before_admission = [&] {
    fs::remove(trap);
    fs::create_symlink(f.t / "clip.mp4", trap);
  };
  set_file_admission_hook(run_before_admission);
  HttpConnection c(s.port);
  auto r = c.request("GET", f.url("trap.mp4"));
  set_file_admission_hook(nullptr);
  g_before_admission = nullptr;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(r->body.empty());
}

TEST(Files, PagesAndDrawingsRunSandboxedAndMediaStillDisplay) {
  Folder folder;
  write_bytes(folder.t / "page.html", "<script>fetch('/stop')</script>");
  write_bytes(folder.t / "art.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>fetch('/stop')</script></svg>");
  State lib = folder.library();
  // One item admits both documents, the page as its local file and the drawing as its thumbnail.
  lib.media.push_back(paths_item("h8", folder.t / "page.html", std::nullopt, folder.t / "art.svg"));
  LiveServer s(ServerLimits{}, std::move(lib));
  struct Case {
    std::string name, type, range;
    int status;
  };
  // The sandbox and nosniff headers are expected on each row, partial and refused answers
  // included; an empty type means that the content type is not checked.
  for (const Case& c : std::vector<Case>{{"page.html", "text/html", "", 200},
                                         {"art.svg", "image/svg+xml", "", 200},
                                         {"clip.mp4", "video/mp4", "", 200},
                                         {"clip.mp4", "video/mp4", "Range: bytes=0-9\r\n", 206},
                                         {"clip.mp4", "", "Range: bytes=999999-\r\n", 416}}) {
    HttpConnection conn(s.port);
    auto r = conn.request("GET", folder.url(c.name), c.range);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->header("content-security-policy"), "sandbox") << c.name;
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff") << c.name;
    if (!c.type.empty()) {
      EXPECT_EQ(r->header("content-type"), c.type) << c.name;
    }
  }
}
