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
  std::string_view identifier;
  const Asset* assets = nullptr;  // sorted by path
  size_t asset_count = 0;
};

// Builds the context. Heavy static tables live behind it, so it runs on a thread of its
// own with a large stack.
Context build_context();

}  // namespace vorn::shell
