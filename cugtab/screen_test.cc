/*
 * Checks the mark chosen for each defined cell value and the empty string for foreign ones.
 */
#include "cugtab/screen.h"

#include <gtest/gtest.h>

#include "board/encoding.h"

namespace tier::cugtab {
namespace {

TEST(FlagMarks, OneMarkPerMeaningfulValueAndNothingForForeignOnes) {
  EXPECT_EQ(mark_of(flag_off), cp932("－"));
  EXPECT_EQ(mark_of(flag_on), cp932("◎"));
  EXPECT_EQ(mark_of(flag_fixed), cp932("●"));
  // 3 is the first value past flag_fixed, 255 the last a byte holds.
  for (const int v : {3, 7, 255}) EXPECT_EQ(mark_of(static_cast<uint8_t>(v)), "") << v;
  for (const int v : {0, 1, 2}) EXPECT_EQ(mark_of(static_cast<uint8_t>(v)).size(), 2u) << v;  // two columns
}

}  // namespace
}  // namespace tier::cugtab
