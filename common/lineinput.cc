#include "common/lineinput.h"

#include "common/cp932.h"

namespace tier {

CellPos advance_cells(CellPos p, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const bool wide = is_lead_byte(static_cast<unsigned char>(text[i])) && i + 1 < text.size() &&
                      is_trail_byte(static_cast<unsigned char>(text[i + 1]));
    const int w = wide ? 2 : 1;
    if (p.column + w > screen_columns) {
      p.column = 0;
      ++p.row;
    }
    p.column += w;
    i += static_cast<size_t>(w);
  }
  return p;
}

std::optional<std::string> parse_input_value(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i < line.size() && line[i] == '"') {
    const size_t close = line.find('"', i + 1);
    if (close == std::string_view::npos) return std::string(line.substr(i + 1));  // quote left open: to the end
    if (close + 1 != line.size()) return std::nullopt;
    return std::string(line.substr(i + 1, close - i - 1));
  }
  // Commas are single bytes that never occur as the second byte of a CP932
  // character (second bytes start at 0x40), so a byte search is exact.
  if (line.find(',', i) != std::string_view::npos) return std::nullopt;
  return std::string(line.substr(i));
}

size_t LineBuffer::char_length(size_t pos) const {
  return (is_lead_byte(static_cast<unsigned char>(text_[pos])) && pos + 1 < text_.size()) ? 2 : 1;
}

size_t LineBuffer::previous_start(size_t pos) const {
  // Walk from the start: a second byte can look like a lead byte, so only a
  // forward scan tells the characters apart.
  size_t start = 0;
  for (size_t i = 0; i < pos;) {
    start = i;
    i += char_length(i);
  }
  return start;
}

bool LineBuffer::insert(std::string_view ch) {
  if (ch.empty() || text_.size() + ch.size() > max_bytes) return false;
  text_.insert(cursor_, ch);
  cursor_ += ch.size();
  return true;
}

bool LineBuffer::backspace() {
  if (cursor_ == 0) return false;
  const size_t start = previous_start(cursor_);
  text_.erase(start, cursor_ - start);
  cursor_ = start;
  return true;
}

bool LineBuffer::erase() {
  if (cursor_ >= text_.size()) return false;
  text_.erase(cursor_, char_length(cursor_));
  return true;
}

bool LineBuffer::left() {
  if (cursor_ == 0) return false;
  cursor_ = previous_start(cursor_);
  return true;
}

bool LineBuffer::right() {
  if (cursor_ >= text_.size()) return false;
  cursor_ += char_length(cursor_);
  return true;
}

}  // namespace tier
