// The tally per grade of a run's managed members: where they are, where the
// decision puts them, and how many came into a grade and left it, each way.
// It says what a change of thresholds will do, grade by grade (tierrun prints
// it for --dry-run --summary, tiertab for the table on its screen).
#pragma once

#include <array>
#include <vector>

#include "board/grade.h"
#include "grading/evaluate.h"
#include "grading/grades.h"

namespace tier {

// Members by kind (1 wired, 2 wireless) and grade: where they are, where the
// run puts them, and the moves into and out of each grade. For every grade,
// now + climbed_in + dropped_in - climbed_out - dropped_out = after.
struct GradeTally {
  using Counts = std::array<std::array<unsigned, grade_count>, 3>;  // [kind][grade]
  Counts now{}, after{};
  Counts climbed_in{};   // came from a grade of a lower order (or of the same order, see add)
  Counts dropped_in{};   // came from a grade of a higher order
  Counts climbed_out{};  // left for a grade of a higher order (or of the same order)
  Counts dropped_out{};  // left for a grade of a lower order

  // One managed member of the kind, moved from grade `from` to grade `to`
  // (the same grade when it stays), up or down when the order changed. A move
  // to another grade of the same order (from a grade outside the sequence to
  // the sequence's grade of that order) is neither up nor down, yet the
  // member leaves one row and enters another: it counts as a climb, so that
  // every row adds up. requires: kind 1 or 2, grades 0..15.
  void add(int kind, int from, int to, bool climbed, bool dropped);

  // A grade's counts in the order of a table's columns: now, after, climbed
  // in, dropped in, climbed out, dropped out. requires: kind 1 or 2.
  std::array<unsigned, 6> columns(int kind, int grade) const;

  // The largest count of any column, of both kinds: the one scale of every bar.
  unsigned largest_count() const;
};

// The grades of a kind's rows in a table of the tally: the kind's sequence in
// order, each grade once, then the managed grades outside it that members of
// the kind hold now. requires: kind 1 or 2.
std::vector<int> tally_rows(const Grades& table, const GradeTally& tally, int kind);

// The order of grade in the kind's sequence, or 0 when the sequence has
// another grade at that order (the grade's row stands outside the sequence).
int order_in_sequence(const Grades& table, int kind, int grade);

// The decision for one member, tallied: the member's grades classified, the
// climb made (the profile asked at most once) and the move added, exactly as
// a run decides it. Returns false for a member who holds no managed grade
// (not counted). elapsed: days since the member's last access (elapsed_days);
// steps: the table's sequences laid out once for all the members tallied.
bool tally_member(GradeTally& tally, const Grades& table, const PromotionSteps& steps, const Member& member,
                  int elapsed, ProfileTest has_profile);

}  // namespace tier
