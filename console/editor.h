// What the two full-screen editors share on their screens: the colours of a
// cell and of the cursor cell, the cursor and its moves over a grid, and the
// title line. Console side: it draws only through the console.
#pragma once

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

// Prints an editor's title (a UTF-8 literal, shown as CP932) on row 0 from
// column 0, in the colour set, and ends the line.
void print_title(const char* title);

}  // namespace tier
