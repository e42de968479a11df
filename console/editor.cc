/*
 * Steps a copy of the cursor one cell within a grid, giving an empty result for a refused step,
 * and puts a title on the screen through the shared console.
 */
#include "console/editor.h"

#include "board/cp932.h"
#include "console/console.h"
#include "console/keys.h"

namespace tier {

std::optional<Cursor> moved(Cursor cursor, int key, int columns, int rows) {
  switch (key) {
    case key_right:
      // In 16 columns, column 14 still steps to 15; from 15 the result is empty.
      if (cursor.column >= columns - 1) return std::nullopt;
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
      if (cursor.row >= rows - 1) return std::nullopt;
      ++cursor.row;
      return cursor;
    default:
      return std::nullopt;
  }
}

void print_title(const char* title) {
  Console& con = Console::get();
  con.locate(0, 0);
  con.print(cp932(title), true);
}

}  // namespace tier
