// Plain output: what the console prints, as text lines, when the output cannot
// place a cursor (a file, a pipe, a line-only terminal). Each row is kept until
// the cursor leaves it and then sent as one line in the terminal encoding;
// colours, the bell and the marking are not shown.
#pragma once

#include <string>

#include "console/display.h"
#include "console/output.h"

namespace tier {

class PlainOutput final : public Display {
 public:
  PlainOutput(OutputBuffer& out, const TerminalText& text) : out_(out), text_(&text) {}

  void set_text(const TerminalText& text) override { text_ = &text; }
  bool append(std::string_view text, int column) override;
  // In line (the console calls them without the virtual call when its display
  // is plain lines): once for every line of a report.
  char* converted_line_room(size_t bytes) override {
    // Only a whole row: nothing may wait in the row's own text.
    return size_ == 0 ? out_.room(bytes + 1) : nullptr;
  }
  void end_converted_line(char* end) override {
    *end++ = '\n';
    out_.commit(end);
    send_when_full();
  }
  void put(std::string_view ch, int column, int row, int colour) override;
  void end_line(int row) override;
  void moved(int from_row, int to_row) override;
  void clear() override;
  void bell() override {}
  void sync_cursor(int, int) override {}
  void set_cursor_visible(bool) override {}
  void set_marking(int, int, int) override {}
  void repaint() override {}
  void check_size() override {}
  bool too_small() const override { return false; }
  bool leave_size_notice() override { return false; }
  void leave(bool editor, int column, int row) override;
  void hand_back() override {}

 private:
  // Sends the row as one line.
  void emit_line();
  // After a line: what waits goes out once there is enough of it.
  void send_when_full() {
    if (out_.size() > OutputBuffer::send_size) out_.flush();
  }

  OutputBuffer& out_;
  const TerminalText* text_;
  char line_[screen_columns];  // the CP932 text of the row the cursor is on, not yet sent
  size_t size_ = 0;
};

}  // namespace tier
