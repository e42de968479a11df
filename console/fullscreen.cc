#include "console/fullscreen.h"

#include <string>

#include "console/terminal.h"

namespace tier {

FullScreen::FullScreen(OutputBuffer& out, int fd, const TerminalText& text, bool batch, bool colour_codes)
    : out_(out), fd_(fd), text_(&text), batch_(batch), writer_(out) {
  writer_.set_colour_codes(colour_codes);
}

void FullScreen::start_frame() {
  // Attributes reset, white on black.
  writer_.emit(writer_.colour_codes() ? "\x1b[0;37;40m" : "\x1b[0m");
  writer_.assume_attributes(7, false);
  // On a taller terminal only the top 25 rows scroll, so that a line end on
  // row 24 moves the screen up as the tools expect. The region is set anew
  // each time, since the terminal may have grown or shrunk since.
  const bool taller = terminal_size(fd_).taller_than_screen();
  if (taller)
    writer_.emit("\x1b[1;25r");  // scroll rows 1 to 25 only (this homes the cursor)
  else if (scroll_region_)
    writer_.emit("\x1b[r");  // the whole screen scrolls again
  scroll_region_ = taller;
  writer_.emit("\x1b[H\x1b[2J");  // home, clear the whole screen
  writer_.assume_cursor(0, 0);
}

void FullScreen::leave(bool editor, int column, int row) {
  writer_.emit("\x1b[0m");  // the shell gets plain attributes; the screen keeps its colours
  writer_.assume_attributes(-1, false);
  if (scroll_region_) {
    writer_.emit("\x1b[r");  // whole-screen scrolling again; this homes the cursor
    writer_.assume_cursor(-1, -1);
    scroll_region_ = false;
  }
  if (editor) {
    // A line end after the lowest row that shows text (the size notice, when
    // the terminal is too small for the screen): the shell's prompt and output
    // land below everything the tool showed last, which stays as it is.
    const int last = too_small_ ? 0 : shadow_.last_text_row();
    if (last >= 0) {
      writer_.move_cursor(0, last);
      writer_.emit("\r\n");  // to the start of the row below
      writer_.assume_cursor(-1, -1);
    } else {
      writer_.move_cursor(0, 0);
    }
  } else {
    // A batch's output ends at its cursor: the shell goes on from there.
    writer_.move_cursor(column > 79 ? 79 : column, row);
    if (column != 0) writer_.emit("\r\n");  // to the start of the row below
  }
  writer_.show_cursor();
}

void FullScreen::repaint() {
  // Every cell that was printed since the last clear, in its colour, with the
  // marking where it is on; blanks that were never printed stay as the clear
  // leaves them. The cursor and the colour the terminal had are forgotten, so
  // every cell is positioned and coloured afresh.
  start_frame();
  for (int r = 0; r < screen_rows; ++r) {
    const ShadowScreen::Cell* row = shadow_.row(r);
    for (int c = 0; c < screen_columns;) {
      if (row[c].kind == ShadowScreen::first_half && c + 1 < screen_columns &&
          row[c + 1].kind == ShadowScreen::second_half) {
        const char ch[2] = {row[c].byte, row[c + 1].byte};
        draw(std::string_view(ch, 2), c, r, row[c].colour);
        c += 2;
        continue;
      }
      if (row[c].written) {
        const char ch[1] = {row[c].byte};
        draw(std::string_view(ch, 1), c, r, row[c].colour);
      }
      c += 1;
    }
  }
  writer_.resend_cursor_visible();  // as it was
}

void FullScreen::sync_cursor(int column, int row) {
  if (column < screen_columns) {
    writer_.move_cursor(column, row);
  } else if (row < screen_rows - 1) {
    writer_.move_cursor(0, row + 1);  // after the last column: the next character goes there
  } else {
    writer_.move_cursor(screen_columns - 1, row);
  }
}

void FullScreen::clear() {
  shadow_.clear();
  writer_.set_attributes(7, false);
  writer_.emit("\x1b[H\x1b[2J");  // home, clear the whole screen
  writer_.assume_cursor(0, 0);
}

void FullScreen::put(std::string_view ch, int column, int row, int colour) { draw(ch, column, row, colour); }

void FullScreen::draw(std::string_view ch, int column, int row, int colour) {
  writer_.set_attributes(colour, shadow_.is_marked(column, row));
  writer_.move_cursor(column, row);
  writer_.put_glyph(text_->glyph(ch, 0), column);
  shadow_.put(ch, column, row, colour);
}

void FullScreen::end_line(int row) {
  if (row == screen_rows - 1) {
    // The terminal scrolls its 25-row region when a line feed leaves the last row.
    if (writer_.row() != row) writer_.move_cursor(0, row);
    writer_.emit("\r\n");  // carriage return, line feed: the region moves up one row
    writer_.assume_cursor(0, writer_.row());
    shadow_.scroll();
    if (shadow_.marked()) {
      // The marking stays on its row while the text moves up under it.
      const ShadowScreen::Marking m = shadow_.marking();
      shadow_.set_marking({});
      redraw_marked_cells(m.row - 1, m.columns);
      shadow_.set_marking(m);
      redraw_marked_cells(m.row, m.columns);
    }
  } else if (writer_.row() == row) {
    writer_.emit("\r\n");  // to the start of the next row
    writer_.assume_cursor(0, row + 1);
  }
  if (batch_) out_.flush();  // a batch on a terminal shows each line as it is done
}

void FullScreen::set_marking(int row, int columns, int colour) {
  const bool on = colour != 0;
  if (on == shadow_.marked()) return;
  if (on) {
    shadow_.set_marking({row, columns, colour});
    redraw_marked_cells(row, columns);
  } else {
    const ShadowScreen::Marking was = shadow_.marking();
    shadow_.set_marking({});
    redraw_marked_cells(was.row, was.columns);
  }
}

void FullScreen::redraw_marked_cells(int row, int columns) {
  const ShadowScreen::Cell* r = shadow_.row(row);
  int c = (r[0].kind == ShadowScreen::second_half) ? 1 : 0;
  while (c < columns) {
    if (r[c].kind == ShadowScreen::first_half && c + 1 < screen_columns) {
      const char ch[2] = {r[c].byte, r[c + 1].byte};
      draw(std::string_view(ch, 2), c, row, r[c].colour);
      c += 2;
    } else {
      const char ch[1] = {r[c].byte};
      // A blank shows the marking in its own colour; other cells keep theirs.
      const int colour = (shadow_.marked() && ch[0] == ' ') ? shadow_.marking().colour : r[c].colour;
      draw(std::string_view(ch, 1), c, row, colour);
      c += 1;
    }
  }
}

void FullScreen::bell() { writer_.emit("\a"); }  // the terminal's bell

void FullScreen::check_size() {
  const TerminalSize size = terminal_size(fd_);
  if (!size.fits_screen()) {
    show_size_notice(size.columns, size.rows);
    return;
  }
  too_small_ = false;
  repaint();
}

void FullScreen::show_size_notice(int columns, int rows) {
  too_small_ = true;
  writer_.emit("\x1b[0m");                     // plain attributes
  if (scroll_region_) writer_.emit("\x1b[r");  // whole-screen scrolling again
  scroll_region_ = false;
  writer_.emit("\x1b[H\x1b[2J");  // home, clear
  writer_.assume_attributes(-1, false);
  std::string notice = "Enlarge the terminal to " + std::to_string(screen_columns) + " x " +
                       std::to_string(screen_rows) + " (now " + std::to_string(columns) + " x " +
                       std::to_string(rows) + ")";
  // One line, whatever the width: the rest is cut.
  if (notice.size() >= static_cast<size_t>(columns))
    notice.resize(static_cast<size_t>(columns > 1 ? columns - 1 : 0));
  writer_.emit(notice);
  writer_.assume_cursor(-1, -1);
}

bool FullScreen::leave_size_notice() {
  if (!too_small_) return false;
  too_small_ = false;
  return true;
}

}  // namespace tier
