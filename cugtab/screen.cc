/*
 * Draws the flag table on the console and hooks it to the shared edit loop. Names and marks count
 * from the same first row, so a name lines up with its marks. The loop calls back to redraw and to
 * toggle cells.
 */
#include "cugtab/screen.h"

#include "board/encoding.h"
#include "console/console.h"

namespace tier::cugtab {

namespace {

constexpr const char* name_field = "&          &";  // 12 columns
constexpr int first_row = 2;
constexpr int first_mark_column = 14;
constexpr int mark_step = 4;

}  // namespace

const char* const title = "ＣＵＧフラグ設定データ編集   Ver 1.1                      by ナナシノ";

const std::string& mark_of(uint8_t value) {
  static const std::string marks[] = {cp932("－"), cp932("◎"), cp932("●")};
  static const std::string nothing;
  // The bound must be tested before indexing, as the array has marks for 0 to 2 only. Both statics
  // outlive the call, so the returned reference stays valid.
  return value <= flag_fixed ? marks[value] : nothing;
}

void draw_name(const FlagTable& table, int row, Colour colour) {
  Console& con = Console::get();
  con.set_colour(colour);
  con.locate(0, first_row + row);
  con.print_using(name_field, {table.name(row)}, true);
}

void draw_cell(const FlagTable& table, Cursor cell, Colour colour) {
  Console& con = Console::get();
  con.set_colour(colour);
  // A foreign value prints nothing, so whatever the place showed stays.
  con.locate(first_mark_column + mark_step * cell.column, first_row + cell.row);
  con.print(mark_of(table.value(cell.column, cell.row)), true);
}

void draw_table(const FlagTable& table) {
  for (int row = 0; row < grade_count; ++row) draw_name(table, row, colour_normal);
  for (int column = 0; column < grade_count; ++column)
    for (int row = 0; row < grade_count; ++row) draw_cell(table, {column, row}, colour_normal);
}

void edit_loop(FlagTable& table) {
  // The tier:: is needed, since this function hides the outer one. Both callbacks refer to the
  // caller's table, so a redraw after a toggle shows the new value.
  tier::edit_loop({.columns = grade_count,
                   .rows = grade_count,
                   .key_location = loc::wait_key,
                   .draw_cell = [&](Cursor cell, Colour colour) { draw_cell(table, cell, colour); },
                   // a diagonal cell stays as it is
                   .enter = [&](Cursor cell) { table.toggle(cell.column, cell.row); }});
}

}  // namespace tier::cugtab
