/*
 * Checks that the debug form of a KvqError quotes its text and escapes quotes, backslashes and
 * control characters.
 */
#include <gtest/gtest.h>

#include "kvq/lib.h"

TEST(KvqError, DebugFormEscapes) {
  struct Case {
    std::string text, debug;
  };
  Case cases[] = {
      {"bind ctrl socket: Too many open files", R"(KvqError("bind ctrl socket: Too many open files"))"},
      {"a\"b\\c\nd\re\tf\x01g", R"(KvqError("a\"b\\c\nd\re\tf\x01g"))"},
      {"", R"(KvqError(""))"},
  };
  for (auto& c : cases) EXPECT_EQ(vorn::kvq::KvqError(c.text).debug(), c.debug);
}
