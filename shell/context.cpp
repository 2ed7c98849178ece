#include "shell/context.h"

namespace vorn::shell {

Context build_context() {
  Context c;
  c.identifier = "org.vornziru.VornZiru";
  return c;
}

}  // namespace vorn::shell
