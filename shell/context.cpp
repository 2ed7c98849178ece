/*
 * Assembles the shell's Context from the generated asset table and checks, before anyone uses it,
 * what the asset lookup relies on.
 */
#include "shell/context.h"

#include <stdexcept>

#include "shell/assets.h"
#include "shell/shell.h"

namespace vorn::shell {

// Defined by the generated asset table (shell/CMakeLists.txt).
namespace generated {
extern const Asset kAssets[];
extern const size_t kAssetCount;
extern const std::string_view kIconPng;
}  // namespace generated

Context build_context() {
  Context c;
  c.identifier = "org.vornziru.VornZiru";
  c.product_name = "vorn-cart";
  c.version = kAppVersion;
  c.assets = generated::kAssets;
  c.asset_count = generated::kAssetCount;
  c.icon_png = generated::kIconPng;
  for (size_t i = 1; i < c.asset_count; ++i) {
    // The strict comparison rejects duplicate paths as well as wrong order; find_exact's binary
    // search needs the order.
    if (!(c.assets[i - 1].path < c.assets[i].path)) throw std::runtime_error("asset table is not sorted");
  }
  if (!find_exact(c, "index.html")) throw std::runtime_error("asset table has no index.html");
  return c;
}

const Context& installed_context() {
  // Initialised once even when several threads arrive together; if build_context throws, the next
  // call tries again.
  static const Context ctx = build_context();
  return ctx;
}

}  // namespace vorn::shell
