/*
 * Prints the tally of a run as console lines, the shared headings first, then a block for kind 1
 * and one for kind 2.
 */
#include "tierrun/summary.h"

#include "board/encoding.h"
#include "console/console.h"
#include "console/tallytable.h"

namespace tier::run {

void print_grade_summary(Console& console, const Grades& g, const GradeTally& t) {
  const bool wide_blocks = console.encoding() != TermEncoding::utf8;
  const unsigned most = t.largest_count();
  for (const std::string& heading : tally_headings()) console.print(heading, true);
  for (int kind = 1; kind <= 2; ++kind) {
    // Orders start at 1, so a lower top means no sequence: the heading is skipped too.
    if (g.top_order[static_cast<size_t>(kind)] < 1) continue;
    console.print(tally_kind_heading(kind), true);
    // If grades 1 and 3 both claim order 2, grade 3 takes it; grade 1, while held, follows with
    // "-".
    for (const int grade : tally_rows(g, t, kind))
      console.print(tally_row(order_in_sequence(g, kind, grade), grade, g.names[static_cast<size_t>(grade)],
                              t.columns(kind, grade), most, wide_blocks),
                    true);
  }
}

}  // namespace tier::run
