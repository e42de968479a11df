// What the two full-screen editors share on their screens: the colours of a
// cell and of the cursor cell, the cursor and its moves over a grid, and the
// title line. Console side: it draws only through the console.
#pragma once

#include <functional>
#include <optional>

#include "console/display.h"

namespace tier {

constexpr Colour colour_normal = Colour::white;  // every cell but the cursor's
constexpr Colour colour_cursor = Colour::green;  // the cursor cell (and the entry box)

// A cell of an editor's grid: its column and its row, both from 0.
struct Cursor {
  int column = 0;
  int row = 0;
  bool operator==(const Cursor&) const = default;
};

// Where a cursor key takes the cursor in a grid of columns x rows, or nothing
// when the key is no cursor key or the cursor already stands at that edge (it
// never wraps).
std::optional<Cursor> moved(Cursor cursor, int key, int columns, int rows);

// What the key loop needs of an editor: the size of its grid and what each
// key does there. The loop itself is the same for both editors.
struct EditorGrid {
  int columns = 0;
  int rows = 0;
  unsigned key_location = 0;                            // where the wait for a key is, for the error log
  std::function<void(Cursor, Colour)> draw_cell;        // draws one cell in a colour
  std::function<void(Cursor)> enter;                    // Return on a cell
  std::function<bool()> may_end = [] { return true; };  // ESC: true ends the loop, false rings the bell
  // F2 (optional): a screen of the editor's own over the grid, which draws
  // the whole grid again before it returns; empty: F2 is ignored.
  std::function<void()> preview = nullptr;
};

// The key loop of an editor: from the cell (0, 0), draws the cursor cell in
// the cursor colour, waits for a key and hands it on: Return to enter, ESC to
// may_end, F2 to preview when there is one, a cursor key moves the cursor
// (the cell left behind drawn in the normal colour again); any other key is
// ignored. Returns when ESC may end
// the editing; the break key ends the editor from the wait, as it always does.
void edit_loop(const EditorGrid& grid);

// Prints an editor's title (a UTF-8 literal, shown as CP932) on row 0 from
// column 0, in the colour set, and ends the line.
void print_title(const char* title);

}  // namespace tier
