#include <gtest/gtest.h>

#include "vexaryco.h"

namespace {

TEST(ModuleTest, MarkerReturnsOneOnEveryCall) {
  EXPECT_EQ(TARQUEL_ZULF_INTERNAL_VEXAryco(), 1);
  EXPECT_EQ(TARQUEL_ZULF_INTERNAL_VEXAryco(), 1);
}

}  // namespace
