#pragma once
// The shell's compiled-in context: configuration and the embedded console assets.
#include <cstddef>
#include <string_view>

namespace vorn::shell {

struct Asset {
  std::string_view path;          // "index.html", "assets/app.js", ...
  std::string_view brotli_bytes;  // the file, Brotli-compressed
  size_t size = 0;                // its size uncompressed
};

struct Context {
  std::string_view identifier;    // reverse-domain name: program name for the desktop
  std::string_view product_name;
  std::string_view version;       // the page's version query answers this
  const Asset* assets = nullptr;  // sorted by path
  size_t asset_count = 0;
  std::string_view icon_png;      // the default window icon, 512 x 512 RGBA, as PNG
};

// Builds the context. Heavy static tables live behind it, so it runs on a thread of its
// own with a large stack. A table that is not what the build promised (unsorted, no page
// shell) is fatal: it can only come from a broken build.
Context build_context();

// The context of this process: built on first use and kept.
const Context& installed_context();

}  // namespace vorn::shell
