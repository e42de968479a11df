/*
 * Keeps the cell grid so that the halves of a double-byte character stay paired: writing repairs
 * the neighbours first, and scrolling moves whole rows.
 */
#include "console/shadow.h"

#include <cstring>

namespace tier {

void ShadowScreen::clear() {
  for (auto& r : cells_)
    for (auto& c : r) c = Cell{};
  marking_ = Marking{};
}

void ShadowScreen::put(std::string_view ch, int column, int row, int colour) {
  Cell* r = cells_[row];
  const int w = static_cast<int>(ch.size());
  // Both repairs read the old kinds, so they must run before the new cells are stored.
  if (r[column].kind == second_half && column > 0) r[column - 1] = Cell{' ', r[column - 1].colour, single};
  const int last = column + w - 1;
  // A two-byte character put at column 1 over one at 2 and 3 has last = 2, so column 3 is blanked.
  if (r[last].kind == first_half && last + 1 < screen_columns)
    r[last + 1] = Cell{' ', r[last + 1].colour, single};
  const auto c8 = static_cast<uint8_t>(colour);
  if (w == 2) {
    r[column] = Cell{ch[0], c8, first_half, true};
    r[column + 1] = Cell{ch[1], c8, second_half, true};
  } else {
    r[column] = Cell{ch[0], c8, single, true};
  }
}

void ShadowScreen::scroll() {
  // Going from the top down copies each row before the next step overwrites it.
  for (int r = 0; r + 1 < screen_rows; ++r) std::memcpy(cells_[r], cells_[r + 1], sizeof cells_[r]);
  for (auto& c : cells_[screen_rows - 1]) c = Cell{};
}

int ShadowScreen::last_text_row() const {
  for (int r = screen_rows - 1; r >= 0; --r)
    for (const Cell& c : cells_[r])
      if (c.written && c.byte != ' ') return r;
  return -1;
}

}  // namespace tier
