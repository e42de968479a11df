#include "console/plainout.h"

#include <algorithm>
#include <cstring>

namespace tier {

bool PlainOutput::append(std::string_view text, int column) {
  // Only going on at the end of the line: no cell can be overwritten or wrap.
  if (static_cast<size_t>(column) != size_ || column + static_cast<int>(text.size()) > screen_columns)
    return false;
  std::memcpy(line_ + size_, text.data(), text.size());
  size_ += text.size();
  // The line is converted as a whole when it ends: a lead byte cut from its
  // second byte must not pair with the first byte of the next print.
  if (ends_in_lone_lead(text)) line_[size_ - 1] = placeholder;
  return true;
}

void PlainOutput::put(std::string_view ch, int column, int, int) {
  const auto at = static_cast<size_t>(column);
  if (at + ch.size() > sizeof line_) return;  // the console never puts a cell past the last column
  if (size_ < at) {
    std::memset(line_ + size_, ' ', at - size_);
    size_ = at;
  }
  // A lone lead byte is one placeholder cell, as on a terminal, and never
  // pairs with a byte printed after it.
  static constexpr char lone_lead_cell[1] = {placeholder};
  if (ch.size() == 1 && is_lead_byte(static_cast<unsigned char>(ch[0])))
    ch = std::string_view(lone_lead_cell, 1);
  std::memcpy(line_ + at, ch.data(), ch.size());
  size_ = std::max(size_, at + ch.size());
}

void PlainOutput::end_line(int) { emit_line(); }

void PlainOutput::moved(int from_row, int to_row) {
  if (to_row != from_row && size_ > 0) emit_line();
}

void PlainOutput::clear() {
  if (size_ > 0) emit_line();
}

void PlainOutput::leave(bool, int, int) {
  if (size_ > 0) emit_line();
}

void PlainOutput::emit_line() {
  char* d = text_->convert_to(out_.room(TerminalText::room_for(size_) + 1), std::string_view(line_, size_));
  *d++ = '\n';
  out_.commit(d);
  size_ = 0;
  send_when_full();
}

}  // namespace tier
