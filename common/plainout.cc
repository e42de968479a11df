#include "common/plainout.h"

#include <algorithm>

#include "common/lineinput.h"

namespace tier {

namespace {

// The length of the character at text[i]: a lead byte with a valid second byte makes two.
size_t char_len(std::string_view text, size_t i) {
  return (is_lead_byte(static_cast<unsigned char>(text[i])) && i + 1 < text.size() &&
          is_trail_byte(static_cast<unsigned char>(text[i + 1])))
             ? 2
             : 1;
}

// True when the text ends in a lead byte whose second byte is not in it.
bool ends_in_lone_lead(std::string_view text) {
  if (text.empty() || !is_lead_byte(static_cast<unsigned char>(text.back()))) return false;
  size_t i = 0;
  while (i + 1 < text.size()) i += char_len(text, i);
  return i + 1 == text.size();
}

}  // namespace

bool PlainOutput::append(std::string_view text, int column) {
  // Only going on at the end of the line: no cell can be overwritten or wrap.
  if (static_cast<size_t>(column) != line_.size() || column + static_cast<int>(text.size()) > screen_columns)
    return false;
  line_.append(text);
  // The line is converted as a whole when it ends: a lead byte cut from its
  // second byte must not pair with the first byte of the next print.
  if (ends_in_lone_lead(text)) line_.back() = TerminalText::placeholder;
  return true;
}

void PlainOutput::put(std::string_view ch, int column, int, int) {
  const auto at = static_cast<size_t>(column);
  if (line_.size() < at) line_.append(at - line_.size(), ' ');
  // A lone lead byte is one placeholder cell, as on a terminal, and never
  // pairs with a byte printed after it.
  static constexpr char placeholder[1] = {TerminalText::placeholder};
  if (ch.size() == 1 && is_lead_byte(static_cast<unsigned char>(ch[0])))
    ch = std::string_view(placeholder, 1);
  line_.replace(at, std::min(ch.size(), line_.size() - at), ch);
}

void PlainOutput::end_line(int) { emit_line(); }

void PlainOutput::moved(int from_row, int to_row) {
  if (to_row != from_row && !line_.empty()) emit_line();
}

void PlainOutput::clear() {
  if (!line_.empty()) emit_line();
}

void PlainOutput::leave(bool, int, int) {
  if (!line_.empty()) emit_line();
}

void PlainOutput::emit_line() {
  char* d = text_->convert_to(out_.room(TerminalText::room_for(line_.size()) + 1), line_);
  *d++ = '\n';
  out_.commit(d);
  line_.clear();
  if (out_.size() > (64u << 10)) out_.flush();
}

}  // namespace tier
