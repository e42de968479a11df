// The tally per grade of a run's managed members: where they are, where the
// decision puts them, and how many climbed into a grade or dropped out of it.
// It says what a change of thresholds will do, grade by grade (tierrun prints
// it for --dry-run --summary).
#pragma once

#include <array>

#include "board/grade.h"

namespace tier {

// Members by kind (1 wired, 2 wireless) and grade: where they are, where the
// run puts them, how many climbed into a grade and how many dropped out of it.
struct GradeTally {
  using Counts = std::array<std::array<unsigned, grade_count>, 3>;  // [kind][grade]
  Counts now{}, after{}, climbed_in{}, dropped_out{};

  // One managed member of the kind, moved from grade `from` to grade `to`
  // (the same grade when it stays), up or down when the order changed.
  // requires: kind 1 or 2, grades 0..15.
  void add(int kind, int from, int to, bool climbed, bool dropped);
};

}  // namespace tier
