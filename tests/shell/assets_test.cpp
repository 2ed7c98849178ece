/*
 * Tests how request paths find stored files and how those files are unpacked, first on a small
 * table made here and then on the one built into the program. Table compresses its files with
 * brotli and points a Context at the result; serve then takes the same two steps as the real
 * table's checks, resolve_request followed by decompress. Content types are checked by name alone,
 * without a table. The Context only points at the asset array, so whatever owns the array has to
 * outlive it.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <map>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/context.h"

namespace vorn::shell {
namespace {

// `size` works in both directions: it goes in as the room in `out` and comes back as the bytes
// written. The final resize cuts off the unused tail, which would otherwise be stored as part of
// the compressed data.
std::string brotli(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table the way the build lays one out: sorted keys without the leading "/".
struct Table {
  // `ctx` holds a raw pointer into `assets`, so that vector must not grow after construction, and
  // a copied Table would still point at the original's array.
  std::map<std::string, std::string> files;
  std::vector<std::string> packed;
  std::vector<Asset> assets;
  Context ctx;
  explicit Table(std::map<std::string, std::string> f) : files(std::move(f)) {
    for (auto& [k, v] : files) packed.push_back(brotli(v));
    size_t i = 0;
    // Both loops walk the map in the same key order, so packed[i] belongs to key `k`. All packing
    // is finished first, so no string moves once an Asset has been made from it. The size stored
    // is that of the unpacked file.
    for (auto& [k, v] : files) assets.push_back(Asset{k, packed[i++], v.size()});
    ctx.assets = assets.data();
    ctx.asset_count = assets.size();
  }
  std::string serve(std::string_view path) {
    const Asset* a = resolve_request(ctx, path);
    // The markers keep a path that found nothing apart from a file that would not unpack.
    if (!a) return "<none>";
    auto bytes = decompress(*a);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : "<broken>";
  }
};

TEST(Assets, LookupFallsBackToThePageShell) {
  // The length is given because the data contains zero bytes. Without it the string would end
  // after 8 bytes, at the first zero, and the test would no longer cover binary content.
  std::string binary("\x89PNG\r\n\x1a\n\0\0\xff", 11);
  Table t({{"index.html", "<page>"},
           {"assets/index-abc.js", "js"},
           {"settings.html", "settings"},
           {"docs/index.html", "docs"},
           {"Media_Unavailable.png", binary}});
  struct Case {
    const char* path;
    std::string body;
  };
  // Besides an exact name, a path may match with its trailing slash removed, with .html added
  // (/settings) or through a directory's index.html (/docs). /assets is a directory without an
  // index, so like any unknown name it gets the page.
  const Case cases[] = {
      {"/", "<page>"},
      {"", "<page>"},
      {"/index.html", "<page>"},
      {"/assets/index-abc.js", "js"},
      {"/assets/index-abc.js/", "js"},
      {"/settings", "settings"},
      {"/docs", "docs"},
      {"/docs/", "docs"},
      {"/assets", "<page>"},
      {"/made-up-name", "<page>"},
      {"/Media_Unavailable.png", binary},
      {"/media_unavailable.png", "<page>"},  // names are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(t.serve(c.path), c.body);
  }
}

TEST(Assets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The extension is matched without regard to case, and only in the last path component: the dot
  // in dir.d/noext does not count.
  const Case cases[] = {
      {"index.html", "text/html"},          {"assets/index-x.js", "text/javascript"},
      {"assets/index-x.css", "text/css"},   {"external-link-icon.svg", "image/svg+xml"},
      {"VORN_Ziru.png", "image/png"},       {"VORN_ziru_download_anim.gif", "image/gif"},
      {"fonts/led_board-7.ttf", "font/ttf"}, {"UPPER.PNG", "image/png"},
      {"noext", "application/octet-stream"}, {"dir.d/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(Assets, CorruptStoredBytesAreAnErrorNotGarbage) {
  Asset bad{"x.js", std::string_view("not brotli at all"), 100};
  auto r = decompress(bad);
  ASSERT_FALSE(r.ok());
  // The error names the asset, which tells a maintainer which entry failed.
  EXPECT_EQ(r.error().plain(), "decompressing x.js");
}

TEST(Assets, TheBuiltTableServesTheConsoleAndItsArtwork) {
  Context ctx = build_context();
  EXPECT_EQ(ctx.version, "0.5.1");
  EXPECT_EQ(ctx.identifier, "org.vornziru.VornZiru");
  ASSERT_GT(ctx.asset_count, 0u);
  // Strictly ascending paths mean the table is sorted and also free of duplicates.
  for (size_t i = 1; i < ctx.asset_count; ++i) EXPECT_LT(ctx.assets[i - 1].path, ctx.assets[i].path);

  auto page = decompress(*resolve_request(ctx, "/"));
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->find("<title>VORN Ziru</title>"), std::string::npos);
  EXPECT_NE(page->find("id=\"app\""), std::string::npos);

  for (const char* path : {"/Media_Unavailable.png", "/VORN_Ziru.png"}) {
    auto png = decompress(*resolve_request(ctx, path));
    ASSERT_TRUE(png.ok());
    // The first byte of a PNG file is not a letter, so the readable part of the signature starts
    // at index 1.
    EXPECT_EQ(png->substr(1, 3), "PNG") << path;
  }
  auto gif = decompress(*resolve_request(ctx, "/VORN_ziru_download_anim.gif"));
  ASSERT_TRUE(gif.ok());
  EXPECT_EQ(gif->substr(0, 6), "GIF89a");
  EXPECT_NE(find_exact(ctx, "fonts/led_board-7.ttf"), nullptr);
  EXPECT_NE(find_exact(ctx, "external-link-icon.svg"), nullptr);
  EXPECT_EQ(ctx.icon_png.substr(1, 3), "PNG");
}

}  // namespace
}  // namespace vorn::shell
