// What a change of thresholds will do, grade by grade: the table of the
// run's tally that a dry run prints with --summary instead of the member lines.
#pragma once

#include <string>
#include <string_view>

#include "grading/grades.h"
#include "grading/tally.h"

namespace tier {
class Console;
}

namespace tier::run {

// The table: for each member kind with a promotion sequence, a heading and
// one row per grade in sequence order (a grade that holds several orders at
// its first), then the managed grades outside the sequence that members hold
// now. Each row: members now, after, climbed in, dropped out, each with its
// bar; the bars of the first two share one scale, those of the last two
// another. The bars are block characters where the terminal's encoding draws
// them two cells wide as the console counts them (Shift-JIS, EUC-JP) and '#'
// on a UTF-8 terminal, which may draw them one cell wide.
void print_grade_summary(Console& console, const Grades& grades, const GradeTally& tally);

// The bar for count on a scale where most fills `cells` cells: at least one
// step for a count above zero; made of `block` (CP932 text) taking
// block_cells cells each, padded with blanks to `cells` cells.
std::string grade_bar(unsigned count, unsigned most, int cells, std::string_view block, int block_cells);

}  // namespace tier::run
