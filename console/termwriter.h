// The escape-sequence writer: places the terminal's cursor, sets its colour and
// underline and shows or hides its cursor, sending a sequence only when the
// terminal is not already in that state. It keeps what it last told the
// terminal; -1 stands for "unknown" (after a sequence that moves the cursor on
// its own, or after the terminal was handed back), which makes the next request
// send its sequence in full.
#pragma once

#include <string_view>

#include "console/output.h"
#include "console/text.h"

namespace tier {

class TermWriter {
 public:
  explicit TermWriter(OutputBuffer& out) : out_(out) {}

  // With colour codes off, every colour but white is shown in reverse video.
  void set_colour_codes(bool on) { colour_codes_ = on; }
  bool colour_codes() const { return colour_codes_; }

  void emit(std::string_view bytes) { out_.append(bytes); }
  void emit_number(int n);

  // Places the terminal's cursor at (column, row), from 0.
  void move_cursor(int column, int row);
  // Colour 0..7 and underline on or off.
  void set_attributes(int colour, bool underline);
  void set_cursor_visible(bool visible);
  // Shows the cursor whatever the writer believes (the terminal is handed back).
  void show_cursor();
  // Sends the cursor's visibility again as last set, when known (after a
  // repaint, which the terminal may have taken for a new screen).
  void resend_cursor_visible();
  // 1 shown, 0 hidden, -1 unknown.
  int cursor_visible() const { return cursor_visible_; }

  // Sends one glyph at (column, row), which the cursor must already be at.
  // A glyph that terminals draw one or two cells wide is placed so that the
  // cursor ends after its two cells either way.
  void put_glyph(const Glyph& g, int column);

  // What the terminal's cursor and attributes are now, as the caller knows
  // from a sequence it sent itself.
  int column() const { return column_; }
  int row() const { return row_; }
  void assume_cursor(int column, int row) {
    column_ = column;
    row_ = row;
  }
  void assume_attributes(int colour, bool underline) {
    colour_ = colour;
    underline_ = underline;
  }

 private:
  static constexpr int reverse_video = 8;  // the attribute that stands for a colour without colours

  OutputBuffer& out_;
  bool colour_codes_ = false;
  // The terminal's state as last sent: cursor position, colour (or
  // reverse_video), underline, cursor shown. -1 is unknown.
  int column_ = -1, row_ = -1;
  int colour_ = -1;
  bool underline_ = false;
  int cursor_visible_ = -1;
};

}  // namespace tier
