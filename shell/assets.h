#pragma once
// Serving the embedded console: request path to asset, content type, decompression.
#include <string>
#include <string_view>

#include "core/error.h"
#include "shell/context.h"

namespace vorn::shell {

// The asset stored under exactly this key ("index.html", "assets/x.js"), or null.
const Asset* find_exact(const Context& ctx, std::string_view key);

// The asset that answers a request path ("/", "/assets/x.js", "/settings"): a trailing
// "/" dropped, "" standing for index.html, then the path, the path + ".html", the path +
// "/index.html", and at last index.html itself. Null only when the table has no page.
const Asset* resolve_request(const Context& ctx, std::string_view request_path);

// The content type for a file name, by extension.
std::string_view content_type_for(std::string_view path);

// The asset's bytes.
Result<std::string> decompress(const Asset& asset);

}  // namespace vorn::shell
