#include "console/termwriter.h"

#include <cstdio>

#include "console/display.h"

namespace tier {

namespace {

constexpr int ansi_colour[8] = {30, 34, 31, 35, 32, 36, 33, 37};

}  // namespace

void TermWriter::emit_number(int n) {
  char buf[16];
  const int len = std::snprintf(buf, sizeof buf, "%d", n);
  out_.append(std::string_view(buf, static_cast<size_t>(len)));
}

void TermWriter::move_cursor(int column, int row) {
  if (column == column_ && row == row_) return;
  if (row == row_ && column_ >= 0) {
    if (column == 0) {
      emit("\r");  // carriage return: column 1 of the same row
    } else {
      emit("\x1b[");  // cursor to a column of the same row
      emit_number(column + 1);
      emit("G");
    }
  } else {
    emit("\x1b[");  // cursor to row;column
    emit_number(row + 1);
    emit(";");
    emit_number(column + 1);
    emit("H");
  }
  column_ = column;
  row_ = row;
}

void TermWriter::set_attributes(int colour, bool underline) {
  // Without colours every colour but the usual white is shown in reverse
  // video, so that what colour sets apart (the editors' cursor cell, an
  // arrow of the report) still stands out.
  if (!colour_codes_ && colour != 7) colour = reverse_video;
  if (colour == colour_ && underline == underline_) return;
  emit("\x1b[");  // select graphic rendition: underline on (4) or off (24), then the colour
  bool first = true;
  if (underline != underline_) {
    emit(underline ? "4" : "24");
    first = false;
  }
  if (colour != colour_) {
    if (!first) emit(";");
    if (colour_codes_) {
      emit_number(ansi_colour[colour]);  // foreground colour 30..37
    } else {
      emit(colour == reverse_video ? "7" : "27");  // reverse video on or off
    }
  }
  emit("m");
  colour_ = colour;
  underline_ = underline;
}

void TermWriter::set_cursor_visible(bool visible) {
  if (cursor_visible_ == (visible ? 1 : 0)) return;
  emit(visible ? "\x1b[?25h" : "\x1b[?25l");  // cursor shown / hidden
  cursor_visible_ = visible ? 1 : 0;
}

void TermWriter::show_cursor() {
  emit("\x1b[?25h");  // cursor shown
  cursor_visible_ = 1;
}

void TermWriter::resend_cursor_visible() {
  if (cursor_visible_ >= 0) emit(cursor_visible_ == 1 ? "\x1b[?25h" : "\x1b[?25l");  // cursor shown / hidden
}

void TermWriter::put_glyph(const Glyph& g, int column) {
  if (g.uncertain) {
    // Terminals disagree on the width of this character: blank both cells,
    // draw it at its column and go on from the column after its two cells,
    // which holds whether it took one cell or two.
    emit("  ");
    emit("\x1b[");  // back to the character's column
    emit_number(column + 1);
    emit("G");
    emit(g.bytes);
    if (column + 2 < screen_columns) {
      emit("\x1b[");  // on to the column after its two cells
      emit_number(column + 3);
      emit("G");
      column_ = column + 2;
    } else {
      column_ = -1;  // at the end of the row: the next output positions itself
    }
  } else {
    emit(g.bytes);
    column_ = column + g.cells;
  }
}

}  // namespace tier
