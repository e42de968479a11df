// The text of the table of a tally per grade, as tierrun's --dry-run --summary
// and tiertab's F2 show it: the two heading lines, a kind's heading and a
// grade's row, in CP932. It knows nothing of grades or tallies (the tools pass
// the numbers), so both tools print one layout.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tier {

// A row: the order, grade and name in 16 cells, then six counts of 5 cells (a
// grade holds at most 9999 members), each with a blank and its bar: 76.
constexpr int tally_bar_cells = 4;  // the longest bar
constexpr size_t tally_first_count_column = 16, tally_count_cells = 10;

// The counts of a row, in the order of the columns: members now and after,
// climbed in, dropped in, climbed out, dropped out.
using TallyCounts = std::array<unsigned, 6>;

// The two heading lines: the members now and after, then what came in and what
// went out, each way, so that a row reads now + in - out = after.
std::array<std::string, 2> tally_headings();

// "有線 (wired members)" for kind 1, "無線 (wireless members)" for kind 2.
std::string tally_kind_heading(int kind);

// A grade's row: its order in the sequence (0 for a grade outside it), the
// grade, its name (CP932), the counts, each with its bar on the scale where
// `most` fills the bar; blocks of two cells ("■") where wide_blocks, else
// '#'. No blanks at its end.
std::string tally_row(int order, int grade, const std::string& name, const TallyCounts& counts, unsigned most,
                      bool wide_blocks);

// The bar for count on a scale where most fills `cells` cells: at least one
// step for a count above zero; made of `block` (CP932 text) taking
// block_cells cells each, padded with blanks to `cells` cells.
std::string grade_bar(unsigned count, unsigned most, int cells, std::string_view block, int block_cells);

}  // namespace tier
