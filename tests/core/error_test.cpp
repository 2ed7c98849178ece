/*
 * Checks how an error prints, as its outermost context alone or as the whole chain joined by
 * colons, and how Result and Status carry a value or such an error.
 */
#include <gtest/gtest.h>

#include "core/error.h"

using vorn::Error;
using vorn::Result;

TEST(Error, PlainIsOutermostAlternateIsWholeChain) {
  Error e = Error::from_errno(ENOENT).context("writing /x/state.json");
  EXPECT_EQ(e.plain(), "writing /x/state.json");
  EXPECT_EQ(e.alternate(), "writing /x/state.json: No such file or directory (os error 2)");
  EXPECT_EQ(fmt::format("{}", e), e.plain());
  EXPECT_EQ(fmt::format("{:#}", e), e.alternate());

  Error deep = Error("cause").context("middle").context("outer");
  EXPECT_EQ(deep.plain(), "outer");
  EXPECT_EQ(deep.alternate(), "outer: middle: cause");
}

TEST(Error, ResultCarriesValueOrContextualisedError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  // Context added to a success changes nothing: the value 3 passes through.
  EXPECT_EQ(*std::move(ok).context("ignored"), 3);

  Result<int> bad = Error("disk full");
  auto wrapped = std::move(bad).context("saving");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().alternate(), "saving: disk full");

  // A Status follows the same chain rule, while a default-made one is a success.
  vorn::Status st = Error("x");
  EXPECT_EQ(std::move(st).context("y").error().alternate(), "y: x");
  EXPECT_TRUE(vorn::Status().ok());
}
