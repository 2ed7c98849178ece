/*
 * Turns a request path into bytes to serve, using the asset table held by the Context:
 * resolve_request picks an entry through find_exact, content_type_for names its type, and
 * decompress unpacks it. The returned pointers lead into that table, so they are valid as long as
 * it is. Lookup is a binary search and works only on a table sorted by path.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vorn::shell {

const Asset* find_exact(const Context& ctx, std::string_view key) {
  const Asset* end = ctx.assets + ctx.asset_count;
  // lower_bound gives the first path not less than the key, which may be a different path or the
  // end, so the next line still has to compare.
  const Asset* it = std::lower_bound(ctx.assets, end, key, [](const Asset& a, std::string_view k) { return a.path < k; });
  return (it != end && it->path == key) ? it : nullptr;
}

const Asset* resolve_request(const Context& ctx, std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return find_exact(ctx, "index.html");
  if (path.front() == '/') path.remove_prefix(1);
  const std::string key(path);
  // "/settings/" becomes the key "settings", tried as "settings", "settings.html",
  // "settings/index.html" and then "index.html", so an unknown path gets the page instead of an
  // error.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("index.html")}) {
    if (const Asset* a = find_exact(ctx, candidate)) return a;
  }
  return nullptr;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  }};
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" gets the fallback type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext;
    for (char c : path.substr(dot)) ext += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    for (auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

Result<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  size_t decoded = asset.size;
  auto rc = BrotliDecoderDecompress(asset.brotli_bytes.size(), reinterpret_cast<const uint8_t*>(asset.brotli_bytes.data()),
                                    &decoded, reinterpret_cast<uint8_t*>(out.data()));
  // Data that unpacks to fewer bytes than recorded succeeds in Brotli but leaves decoded smaller,
  // so the size is compared too.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return Error(fmt::format("decompressing {}", asset.path));
  }
  return out;
}

}  // namespace vorn::shell
