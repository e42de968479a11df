// What a change of thresholds will do, grade by grade: the table of the
// run's tally that a dry run prints with --summary instead of the member lines.
#pragma once

#include "grading/grades.h"
#include "grading/tally.h"

namespace tier {
class Console;
}

namespace tier::run {

// The table: for each member kind with a promotion sequence, a heading and
// one row per grade in sequence order (a grade that holds several orders at
// its first), then the managed grades outside the sequence that members hold
// now. Each row: members now, after, climbed in, dropped in, climbed out,
// dropped out, each with its bar, every bar on one scale. The bars are block characters where the terminal's
// encoding draws them two cells wide as the console counts them (Shift-JIS, EUC-JP) and '#' on a UTF-8
// terminal, which may draw them one cell wide.
void print_grade_summary(Console& console, const Grades& grades, const GradeTally& tally);

}  // namespace tier::run
