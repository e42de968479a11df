// The number of grades: grade n (0..15) is record n + 1 of the grade table,
// item n + 1 of the name list, bit n of a member's grade mask and row n of the
// CUG flag table.
#pragma once

#include <cstddef>

namespace tier {

constexpr int grade_count = 16;
constexpr size_t grades = static_cast<size_t>(grade_count);  // the same, for sizes and indexes

}  // namespace tier
