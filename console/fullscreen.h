// The full screen on a terminal that can place the cursor: every character
// goes to its cell through the escape-sequence writer and into the shadow
// screen, from which the whole screen can be sent again. On a terminal taller
// than 25 rows only the top 25 scroll. Below 80 x 25 a one-line notice shows
// instead of the screen until the size is back.
#pragma once

#include "console/display.h"
#include "console/output.h"
#include "console/shadow.h"
#include "console/termwriter.h"

namespace tier {

class FullScreen final : public Display {
 public:
  // fd is the terminal's descriptor (asked for its size); a batch's lines go
  // out as each one ends.
  FullScreen(OutputBuffer& out, int fd, const TerminalText& text, bool batch, bool colour_codes);

  // Plain attributes, the scroll area, clear, home: the screen a tool starts on.
  void start_frame();

  void set_text(const TerminalText& text) override { text_ = &text; }
  bool append(std::string_view, int) override { return false; }
  void put(std::string_view ch, int column, int row, int colour) override;
  void end_line(int row) override;
  void moved(int, int) override {}
  void clear() override;
  void bell() override;
  void sync_cursor(int column, int row) override;
  void set_cursor_visible(bool visible) override { writer_.set_cursor_visible(visible); }
  void set_marking(int row, int columns, int colour) override;
  void repaint() override;
  void check_size() override;
  bool too_small() const override { return too_small_; }
  bool leave_size_notice() override;
  void leave(bool editor, int column, int row) override;
  void hand_back() override { leave(true, 0, 0); }

  const ShadowScreen& shadow() const { return shadow_; }

 private:
  // One character at (column, row) in a colour, underlined under the marking; no wrapping.
  void draw(std::string_view ch, int column, int row, int colour);
  // Draws the first `columns` cells of a row again, with the marking as it is
  // now (after it was put on or taken off, or the text moved under it).
  void redraw_marked_cells(int row, int columns);
  void show_size_notice(int columns, int rows);

  OutputBuffer& out_;
  int fd_;
  const TerminalText* text_;
  bool batch_;
  TermWriter writer_;
  ShadowScreen shadow_;
  bool scroll_region_ = false;  // only the top 25 rows scroll (the terminal is taller)
  bool too_small_ = false;      // the terminal is below 80 x 25: it shows the size notice, not the screen
};

}  // namespace tier
