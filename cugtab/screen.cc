#include "cugtab/screen.h"

#include "common/console.h"
#include "common/cp932.h"

namespace tier::cugtab {

namespace {

constexpr const char* name_field = "&          &";  // 12 columns
constexpr int first_row = 2;
constexpr int first_mark_column = 14;
constexpr int mark_step = 4;

size_t at(int i) { return static_cast<size_t>(i); }

}  // namespace

const std::string& mark_of(uint8_t value) {
  static const std::string marks[] = {cp932("－"), cp932("◎"), cp932("●")};
  static const std::string nothing;
  return value <= flag_fixed ? marks[value] : nothing;
}

std::optional<Cursor> moved(Cursor cursor, int key) {
  switch (key) {
    case key_right:
      if (cursor.column >= grade_count - 1) return std::nullopt;
      ++cursor.column;
      return cursor;
    case key_left:
      if (cursor.column <= 0) return std::nullopt;
      --cursor.column;
      return cursor;
    case key_up:
      if (cursor.row <= 0) return std::nullopt;
      --cursor.row;
      return cursor;
    case key_down:
      if (cursor.row >= grade_count - 1) return std::nullopt;
      ++cursor.row;
      return cursor;
    default:
      return std::nullopt;
  }
}

void disp_data(const FlagTable& table, int column, int row, int colour) {
  Console& con = Console::get();
  con.set_colour(colour);
  if (column < 0) {
    con.locate(0, first_row + row);
    con.print_using(name_field, {table.names[at(row)]}, true);
  } else {
    // A foreign value prints nothing, so whatever the place showed stays.
    con.locate(first_mark_column + mark_step * column, first_row + row);
    con.print(mark_of(table.value(column, row)), true);
  }
}

void draw_all(const FlagTable& table) {
  for (int r = 0; r < grade_count; ++r) disp_data(table, -1, r, colour_normal);
  for (int c = 0; c < grade_count; ++c)
    for (int r = 0; r < grade_count; ++r) disp_data(table, c, r, colour_normal);
}

int inp_loop0() { return Console::get().read_key(loc::wait_key); }

void inp_loop(FlagTable& table) {
  Cursor cursor;
  for (;;) {
    disp_data(table, cursor.column, cursor.row, colour_cursor);
    const int key = inp_loop0();
    if (key == key_escape) return;
    if (key == key_return) {
      table.toggle(cursor.column, cursor.row);  // a diagonal cell stays as it is
    } else if (const auto next = moved(cursor, key)) {
      disp_data(table, cursor.column, cursor.row, colour_normal);
      cursor = *next;
    }
  }
}

}  // namespace tier::cugtab
