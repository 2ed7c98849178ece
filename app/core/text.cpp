/*
 * Tests text for valid UTF-8 by checking that lossy conversion leaves it unchanged.
 */
#include "core/text.h"

#include "core/process.h"

namespace vorn {

bool is_valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

}  // namespace vorn
