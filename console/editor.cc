#include "console/editor.h"

#include "board/encoding.h"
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

namespace {

// ESC: the editing ends when the editor allows it; a bell says it does not.
bool end_requested(const EditorGrid& grid) {
  if (grid.may_end()) return true;
  Console::get().bell();
  return false;
}

// A cursor key: the cell left behind drawn normal again, the cursor moved.
void move_cursor(const EditorGrid& grid, Cursor& cursor, int key) {
  const auto next = moved(cursor, key, grid.columns, grid.rows);
  if (!next) return;
  grid.draw_cell(cursor, colour_normal);
  cursor = *next;
}

}  // namespace

void edit_loop(const EditorGrid& grid) {
  Console& con = Console::get();
  Cursor cursor;
  for (;;) {
    grid.draw_cell(cursor, colour_cursor);  // showing any new value
    switch (const int key = con.read_key(grid.key_location)) {
      case key_escape:
        if (end_requested(grid)) return;
        break;
      case key_return:
        grid.enter(cursor);
        break;
      case key_f2:
        if (grid.preview) grid.preview();
        break;
      default:
        move_cursor(grid, cursor, key);
        break;
    }
  }
}

void print_title(const char* title) {
  Console& con = Console::get();
  con.locate(0, 0);
  con.print(cp932(title), true);
}

}  // namespace tier
