/*
 * The logger is looked up once, on the first call, then reused.
 */
#include "outputs/kvq_log.h"

namespace vorn::outputs {

spdlog::logger& kvq_log() {
  static auto l = log::get("vorn_ziru::kvq");
  return *l;
}

}  // namespace vorn::outputs
