#include "tierrun/summary.h"

#include <algorithm>

#include "board/encoding.h"
#include "board/i18n.h"
#include "console/console.h"

namespace tier::run {

namespace {

constexpr int bar_cells = 8;  // the longest bar; a row stays within 80 columns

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

unsigned most_of(const GradeTally::Counts& a, const GradeTally::Counts& b) {
  unsigned most = 0;
  for (size_t k = 1; k < 3; ++k)
    for (size_t j = 0; j < grade_count; ++j) most = std::max({most, a[k][j], b[k][j]});
  return most;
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
  const unsigned most_members = most_of(t.now, t.after);
  const unsigned most_moves = most_of(t.climbed_in, t.dropped_out);
  // Over the columns of the rows below: four counts from column 16 on, each 6
  // places and its bar, 15 cells in all. The heading is CP932, where a
  // character takes as many cells as it has bytes; a label longer than its
  // column still keeps a blank before the next.
  std::string heading = tr_cp932("order grade");
  size_t column = 17;
  for (const std::string& label :
       {tr_cp932("now"), tr_cp932("after"), tr_cp932("climbed in"), tr_cp932("dropped out")}) {
    heading.resize(std::max(column, heading.size() + 1), ' ');
    heading += label;
    column += 15;
  }
  console.print(heading, true);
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
      const struct {
        unsigned count, most;
      } columns[] = {{t.now[k][j], most_members},
                     {t.after[k][j], most_members},
                     {t.climbed_in[k][j], most_moves},
                     {t.dropped_out[k][j], most_moves}};
      std::string counts;
      for (const auto& c : columns) {
        format_using(counts, " #####", {static_cast<Real>(c.count)});
        counts += ' ' + grade_bar(c.count, c.most, bar_cells, block, block_cells);
      }
      counts.erase(counts.find_last_not_of(' ') + 1);  // no blanks at the end of the row
      console.print(counts);
      console.print("", true);
    }
  }
}

}  // namespace tier::run
