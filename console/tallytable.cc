#include "console/tallytable.h"

#include <algorithm>
#include <cstdint>

#include "board/encoding.h"
#include "board/i18n.h"
#include "board/numeric.h"
#include "console/format.h"

namespace tier {

namespace {

// A heading line: label i of the list over count column `first + i`, one cell
// in. The heading is CP932, where a character takes as many cells as it has
// bytes; a label longer than its column still keeps a blank before the next.
std::string heading_line(std::string line, size_t first, std::initializer_list<std::string> labels) {
  size_t column = tally_first_count_column + 1 + first * tally_count_cells;
  for (const std::string& label : labels) {
    line.resize(std::max(column, line.size() + 1), ' ');
    line += label;
    column += tally_count_cells;
  }
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

}  // namespace

std::array<std::string, 2> tally_headings() {
  std::string groups = heading_line(tr_cp932("order grade"), 0, {tr_cp932("now"), tr_cp932("after")});
  groups = heading_line(std::move(groups), 2, {tr_cp932("in")});
  return {heading_line(std::move(groups), 4, {tr_cp932("out")}),
          heading_line({}, 2,
                       {tr_cp932("climbed"), tr_cp932("dropped"), tr_cp932("climbed"), tr_cp932("dropped")})};
}

std::string tally_kind_heading(int kind) {
  return fill(kind == 1 ? tr_cp932("%s (wired members)") : tr_cp932("%s (wireless members)"),
              {cp932(kind == 1 ? "有線" : "無線")});
}

std::string tally_row(int order, int grade, const std::string& name, const TallyCounts& counts, unsigned most,
                      bool wide_blocks) {
  std::string text = order > 0 ? format_using(" ##  ## &      &", {order, grade, name})
                               : format_using("  -  ## &      &", {grade, name});
  const std::string block = wide_blocks ? cp932("■") : std::string("#");
  for (const unsigned count : counts) {
    format_using(text, " ####", {static_cast<Real>(count)});
    text += ' ' + grade_bar(count, most, tally_bar_cells, block, wide_blocks ? 2 : 1);
  }
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::string grade_bar(unsigned count, unsigned most, int cells, std::string_view block, int block_cells) {
  const unsigned steps = static_cast<unsigned>(cells / block_cells);
  // Rounded up, so that one member still shows.
  const unsigned drawn = most == 0 ? 0 : static_cast<unsigned>((uint64_t{count} * steps + most - 1) / most);
  std::string bar;
  for (unsigned i = 0; i < drawn; ++i) bar += block;
  bar.append(static_cast<size_t>(cells - static_cast<int>(drawn) * block_cells), ' ');
  return bar;
}

}  // namespace tier
