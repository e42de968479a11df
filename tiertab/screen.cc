#include "tiertab/screen.h"

#include <array>
#include <string_view>

#include "board/encoding.h"
#include "board/errors.h"
#include "console/console.h"
#include "console/format.h"
#include "tiertab/preview.h"

namespace tier::tiertab {

namespace {

// The headers of the columns: their first rows, then their second rows.
const std::array<const char*, column_count> header_lines[2] = {
    {"会員", "種別", "順", "登録", "最終AC", "通算AC", "平均AC", "通算書", "平均書", "UL回数", "UL／DL",
     "PR"},
    {"レベル", "", "序", "経過日", "経過日", "回数", "回数", "込回数", "込回数", "", "比率", "OF"}};

const char* const name_format = "&          &";
const char* const kind_format = "&  &";
const char* const order_format = "##";
const char* const count_format = "######";
const char* const decimal_format = "###.##";
const char* const value_header_format = "&    &";
const char* const flag_format = "&&";

const char* header_format(int column) {
  if (column == name_column) return name_format;
  if (column == kind_column) return kind_format;
  if (column == order_column || column == prof_column) return flag_format;
  return value_header_format;
}

// The averages and the ratio are shown with two decimals.
bool has_decimals(int column) { return column == 6 || column == 8 || column == 10; }

std::string kind_label(Real kind) {
  if (kind == 0) return cp932("全CH");
  if (kind == 1) return cp932("有線");
  if (kind == 2) return cp932("無線");
  // Only a table written by other software holds another kind: show the
  // number so that the operator sees the value is not one of the three.
  return format_using("####", {kind});
}

// The box's corners on the 640 x 400 graphics plane, where text cell (c, r)
// covers pixels 8c..8c+7 across and 16r..16r+15 down: the frame runs along
// the bottom pixel line of row 22 and of row 23, and along the left edges of
// columns 0 and 24, so it encloses columns 0 to 23 of the entry row.
constexpr int box_left = 0, box_top = 367, box_right = 192, box_bottom = 383;
constexpr int cell_width = 8, cell_height = 16;
static_assert((box_top + 1) / cell_height == entry_row && (box_bottom + 1) / cell_height == entry_row + 1);

void enter_value(GradeEditor& editor, Cursor cell) {
  Console& con = Console::get();
  box(con, colour_cursor);
  con.locate(0, entry_row);
  con.print(cp932("新値"), true);
  const std::string text = con.line_input(entry_column, entry_row, loc::line_input, entry_width);
  const Entry result = cell.column == name_column ? editor.set_name(cell.row, text)
                                                  : editor.set_number(cell.row, cell.column, text);
  if (result == Entry::refused) con.bell();
  box(con, Colour::black);
  con.locate(0, entry_row);
  con.print(std::string(20, ' '), true);
}

// Return on a cell: the kind goes round its three values, the profile flag
// flips, any other item takes a typed value. The unnamed grades' names stay.
void change_cell(GradeEditor& editor, Cursor cell) {
  if (cell.row >= named_grades && cell.column == name_column) return;
  if (cell.column == kind_column) {
    editor.cycle_kind(cell.row);
  } else if (cell.column == prof_column) {
    editor.toggle_profile(cell.row);
  } else {
    enter_value(editor, cell);
  }
}

}  // namespace

const char* const title = "会員レベル設定データ編集   Ver 1.2                        by ナナシノ";

int column_start(int column) {
  if (column == name_column) return 0;
  if (column == kind_column) return 5 * column + 8;
  if (column == order_column) return 3 * column + 12;
  if (column == prof_column) return 5 * column + 22;
  return 7 * column;
}

std::string header_image(int column, int line) {
  const char* text = header_lines[line][static_cast<size_t>(column)];
  return format_using(header_format(column), {cp932(text)});
}

std::string cell_image(const GradeEditor& editor, Cursor cell) {
  const Real v = editor.cell(cell.row, cell.column);
  switch (cell.column) {
    case name_column: {
      const std::string& name = editor.names[static_cast<size_t>(cell.row)];
      return format_using(name_format, {name.empty() ? std::string("--->-------") : name});
    }
    case kind_column:
      return format_using(kind_format, {kind_label(v)});
    case order_column:
      return format_using(order_format, {v});
    case prof_column:
      return format_using(flag_format, {cp932(v > 0 ? "有" : "無")});
    default:
      return format_using(has_decimals(cell.column) ? decimal_format : count_format, {v});
  }
}

void box(Console& con, Colour colour) {
  // The cells inside the frame: the row below the top line, the columns from
  // the left edge up to the column whose left edge is the right line.
  const int row = (box_top + 1) / cell_height;
  const int columns = (box_right - box_left) / cell_width;
  con.mark_cells(row, columns, colour);
}

void draw_header(int column) {
  Console& con = Console::get();
  con.set_colour(colour_normal);
  for (int line = 0; line < 2; ++line) {
    con.locate(column_start(column), header_row + line);
    con.print(header_image(column, line), true);
  }
}

void draw_cell(const GradeEditor& editor, Cursor cell, Colour colour) {
  Console& con = Console::get();
  con.set_colour(colour);
  con.locate(column_start(cell.column), cell.row + first_grade_row);
  con.print(cell_image(editor, cell), true);
}

void draw_table(const GradeEditor& editor) {
  for (int column = 0; column < column_count; ++column) draw_header(column);
  for (int row = 0; row < grade_count; ++row) {
    for (int column = 0; column < column_count; ++column) draw_cell(editor, {column, row}, colour_normal);
  }
}

void edit_loop(GradeEditor& editor, BoardLock* board) {
  tier::edit_loop({.columns = column_count,
                   .rows = grade_count,
                   .key_location = loc::key_wait,
                   .draw_cell = [&](Cursor cell, Colour colour) { draw_cell(editor, cell, colour); },
                   .enter = [&](Cursor cell) { change_cell(editor, cell); },
                   .may_end = [&] { return !editor.has_duplicate(); },
                   .preview = [&] { show_preview(editor, board); }});
}

}  // namespace tier::tiertab
