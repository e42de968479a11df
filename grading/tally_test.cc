#include "grading/tally.h"

#include <gtest/gtest.h>

namespace tier {
namespace {

TEST(GradeTally, CountsWhereMembersAreAndWhereTheyMove) {
  GradeTally t;
  t.add(1, 2, 3, true, false);
  t.add(1, 2, 2, false, false);
  t.add(2, 3, 1, false, true);
  EXPECT_EQ(t.now[1][2], 2u);
  EXPECT_EQ(t.after[1][3], 1u);
  EXPECT_EQ(t.after[1][2], 1u);
  EXPECT_EQ(t.climbed_in[1][3], 1u);
  EXPECT_EQ(t.dropped_out[2][3], 1u);
  EXPECT_EQ(t.dropped_out[1][2], 0u);
}

}  // namespace
}  // namespace tier
