#include "console/lineinput.h"

#include "board/encoding.h"
#include "console/keys.h"

namespace tier {

CellPos advance_cells(CellPos p, std::string_view text) {
  for (const std::string_view ch : Cp932Chars(text, LeadRule::needs_trail)) {
    const int w = static_cast<int>(ch.size());  // a double-byte character takes two cells
    if (p.column + w > screen_columns) {
      p.column = 0;
      ++p.row;
    }
    p.column += w;
  }
  return p;
}

std::optional<std::string> parse_input_value(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i < line.size() && line[i] == '"') {
    const size_t close = line.find('"', i + 1);
    if (close == std::string_view::npos)
      return std::string(line.substr(i + 1));  // quote left open: to the end
    if (close + 1 != line.size()) return std::nullopt;
    return std::string(line.substr(i + 1, close - i - 1));
  }
  // Commas are single bytes that never occur as the second byte of a CP932
  // character (second bytes start at 0x40), so a byte search is exact.
  if (line.find(',', i) != std::string_view::npos) return std::nullopt;
  return std::string(line.substr(i));
}

size_t LineBuffer::char_length(size_t pos) const {
  // Every pair in the buffer was checked as it was typed.
  return tier::char_length(text_, pos, LeadRule::takes_next);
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

// ---------------------------------------------------------------------------
// The editor

// The keys that edit, each with its action; every other key is typed.
const LineEditor::Action LineEditor::actions[] = {
    {8, &LineEditor::backspace},
    {127, &LineEditor::backspace},  // Backspace, sent as CTRL+H or as DEL
    {key_delete, &LineEditor::erase},
    {key_left, &LineEditor::move_cursor},
    {key_right, &LineEditor::move_cursor},
    {key_home, &LineEditor::move_cursor},
    {key_end, &LineEditor::move_cursor},
    {key_refused, &LineEditor::refuse},
};

std::string LineEditor::edit() {
  for (;;) {
    const int k = screen_.next_key();
    if (k == key_return) return buf_.text();
    dispatch(k);
  }
}

void LineEditor::dispatch(int key) {
  for (const Action& a : actions) {
    if (a.key == key) return (this->*a.run)(key);
  }
  type(key);
}

void LineEditor::backspace(int) {
  const std::string old_text = buf_.text();
  if (buf_.backspace()) redraw(buf_.cursor(), old_text);
}

void LineEditor::erase(int) {
  const std::string old_text = buf_.text();
  const size_t at = buf_.cursor();
  if (buf_.erase()) redraw(at, old_text);
}

void LineEditor::move_cursor(int key) {
  if (key == key_left)
    buf_.left();
  else if (key == key_right)
    buf_.right();
  else if (key == key_home)
    buf_.home();
  else
    buf_.end();
  place_cursor();
}

void LineEditor::refuse(int) { screen_.bell(); }

void LineEditor::type(int code) {
  // ESC, cursor up and down, other control keys, function keys (F2): nothing.
  if (code < 0x20 || code == 0x7F || code > 0xFF) return;
  const auto b = static_cast<unsigned char>(code);
  std::string ch(1, static_cast<char>(b));
  if (is_lead_byte(b)) {
    const int second = screen_.next_key();
    if (second < 0 || !is_trail_byte(static_cast<unsigned char>(second))) {
      screen_.bell();
      return;
    }
    ch.push_back(static_cast<char>(second));
  } else if (b >= 0x80 && !is_half_width_katakana(b)) {
    screen_.bell();  // not a character of CP932
    return;
  }
  LineBuffer trial = buf_;
  if (!trial.insert(ch) || !fits(trial.text())) {
    screen_.bell();  // full: 255 bytes, or no more room on the screen
    return;
  }
  const std::string old_text = buf_.text();
  const size_t at = buf_.cursor();
  buf_ = trial;
  redraw(at, old_text);
}

void LineEditor::redraw(size_t from, const std::string& old_text) {
  screen_.print_at(cell_of(std::string_view(buf_.text()).substr(0, from)),
                   std::string_view(buf_.text()).substr(from));
  const CellPos old_end = cell_of(old_text);
  const CellPos new_end = cell_of(buf_.text());
  const int gap =
      (old_end.row * screen_columns + old_end.column) - (new_end.row * screen_columns + new_end.column);
  if (gap > 0) screen_.print_at(new_end, std::string(static_cast<size_t>(gap), ' '));
  place_cursor();
}

void LineEditor::place_cursor() {
  screen_.place_cursor(cell_of(std::string_view(buf_.text()).substr(0, buf_.cursor())));
}

bool LineEditor::fits(const std::string& text) const {
  const CellPos end = cell_of(text);
  if (width_ != to_screen_end) return end.row == start_.row && end.column <= start_.column + width_;
  return end.row < screen_rows - 1 || (end.row == screen_rows - 1 && end.column <= screen_columns);
}

}  // namespace tier
