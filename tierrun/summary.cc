#include "tierrun/summary.h"

#include <algorithm>

#include "board/encoding.h"
#include "board/i18n.h"
#include "console/console.h"

namespace tier::run {

namespace {

// A row: the order, grade and name in 16 cells, then six counts of 5 cells
// (a grade holds at most 9999 members), each with a blank and its bar: 76.
constexpr int bar_cells = 4;  // the longest bar
constexpr size_t first_count_column = 16, count_cells = 10;

// "有線 (wired members)": the kind's name as the screens write it, and the words.
std::string kind_heading(int kind) {
  return fill(kind == 1 ? tr_cp932("%s (wired members)") : tr_cp932("%s (wireless members)"),
              {cp932(kind == 1 ? "有線" : "無線")});
}

// The grades of the kind's rows: the sequence in order, each grade once, then
// the managed grades outside it that members of the kind hold now.
std::vector<int> row_grades(const Grades& g, const GradeTally& t, int kind) {
  const auto k = static_cast<size_t>(kind);
  std::vector<int> rows;
  for (int o = 1; o <= g.top_order[k]; ++o) {
    const int grade = g.sequence[k][static_cast<size_t>(o)];
    if (std::find(rows.begin(), rows.end(), grade) == rows.end()) rows.push_back(grade);
  }
  for (int grade = 0; grade < grade_count; ++grade)
    if (t.now[k][static_cast<size_t>(grade)] > 0 && std::find(rows.begin(), rows.end(), grade) == rows.end())
      rows.push_back(grade);
  return rows;
}

// The largest count of any column, of both kinds: the one scale of every bar.
unsigned most_of(const GradeTally& t) {
  unsigned most = 0;
  for (const GradeTally::Counts* counts :
       {&t.now, &t.after, &t.climbed_in, &t.dropped_in, &t.climbed_out, &t.dropped_out})
    for (size_t k = 1; k < 3; ++k)
      for (size_t j = 0; j < grade_count; ++j) most = std::max(most, (*counts)[k][j]);
  return most;
}

// A heading line: label i of the list over count column `first + i`, one cell
// in. The heading is CP932, where a character takes as many cells as it has
// bytes; a label longer than its column still keeps a blank before the next.
std::string heading_line(std::string line, size_t first, std::initializer_list<std::string> labels) {
  size_t column = first_count_column + 1 + first * count_cells;
  for (const std::string& label : labels) {
    line.resize(std::max(column, line.size() + 1), ' ');
    line += label;
    column += count_cells;
  }
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

// The two heading lines: the members now and after, then what came in and
// what went out, each way, so that a row reads now + in - out = after.
void print_headings(Console& console) {
  std::string groups = heading_line(tr_cp932("order grade"), 0, {tr_cp932("now"), tr_cp932("after")});
  groups = heading_line(std::move(groups), 2, {tr_cp932("in")});
  console.print(heading_line(std::move(groups), 4, {tr_cp932("out")}), true);
  console.print(
      heading_line({}, 2,
                   {tr_cp932("climbed"), tr_cp932("dropped"), tr_cp932("climbed"), tr_cp932("dropped")}),
      true);
}

}  // namespace

std::string grade_bar(unsigned count, unsigned most, int cells, std::string_view block, int block_cells) {
  const unsigned steps = static_cast<unsigned>(cells / block_cells);
  // Rounded up, so that one member still shows.
  const unsigned drawn = most == 0 ? 0 : static_cast<unsigned>((uint64_t{count} * steps + most - 1) / most);
  std::string bar;
  for (unsigned i = 0; i < drawn; ++i) bar += block;
  bar.append(static_cast<size_t>(cells - static_cast<int>(drawn) * block_cells), ' ');
  return bar;
}

void print_grade_summary(Console& console, const Grades& g, const GradeTally& t) {
  const bool wide_blocks = console.encoding() != TermEncoding::utf8;
  const std::string block = wide_blocks ? cp932("■") : std::string("#");
  const int block_cells = wide_blocks ? 2 : 1;
  const unsigned most = most_of(t);
  print_headings(console);
  for (int kind = 1; kind <= 2; ++kind) {
    const auto k = static_cast<size_t>(kind);
    if (g.top_order[k] < 1) continue;
    console.print(kind_heading(kind), true);
    for (const int grade : row_grades(g, t, kind)) {
      const auto j = static_cast<size_t>(grade);
      const int order = static_cast<int>(g.order[j]);
      const bool in_sequence =
          order >= 1 && order <= g.top_order[k] && g.sequence[k][static_cast<size_t>(order)] == grade;
      console.print_using(in_sequence ? " ##  ## &      &" : "  -  ## &      &",
                          in_sequence ? std::initializer_list<FormatValue>{order, grade, g.names[j]}
                                      : std::initializer_list<FormatValue>{grade, g.names[j]});
      const unsigned columns[] = {t.now[k][j],        t.after[k][j],       t.climbed_in[k][j],
                                  t.dropped_in[k][j], t.climbed_out[k][j], t.dropped_out[k][j]};
      std::string counts;
      for (const unsigned count : columns) {
        format_using(counts, " ####", {static_cast<Real>(count)});
        counts += ' ' + grade_bar(count, most, bar_cells, block, block_cells);
      }
      counts.erase(counts.find_last_not_of(' ') + 1);  // no blanks at the end of the row
      console.print(counts);
      console.print("", true);
    }
  }
}

}  // namespace tier::run
