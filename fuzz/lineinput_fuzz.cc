// Fuzz target: the line input's typed-line editor, its cell accounting and
// the parse of the typed line into one value.
//
// The input is a start column and a run of keys as the line input takes them:
// characters of CP932, and 0x08 or 0x7F Backspace, 0x04 Delete, 0x1D and 0x1C
// cursor left and right, 0x01 Home, 0x05 End. The editor is driven
// as the line input drives it and compared with a plain model: a list of
// whole characters and a cursor index. Invariants:
// - text and cursor equal the model's after every key; the text never passes
//   255 bytes and a refused insert changes nothing;
// - the cells the text takes end where printing its two halves, split at any
//   character boundary, ends; a column stays within 0..80 and a double-byte
//   character never starts at column 79;
// - the parse of a line: a value in quotes holds no quote, an unquoted one no
//   comma, the value is a piece of the line; leading blanks change nothing;
//   a text that is one value reads back as itself bare or in quotes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/encoding.h"
#include "console/lineinput.h"
#include "fuzz/check.h"

namespace {

using tier::CellPos;
using tier::LineBuffer;

// The typed line as a list of whole characters, kept alongside its bytes.
struct Model {
  std::vector<std::string> chars;
  std::string text;
  size_t cursor = 0;        // index into chars
  size_t cursor_bytes = 0;  // bytes of the characters left of the cursor

  void insert(const std::string& ch) {
    chars.insert(chars.begin() + static_cast<long>(cursor++), ch);
    text.insert(cursor_bytes, ch);
    cursor_bytes += ch.size();
  }
  void remove(size_t at, size_t at_bytes) {  // the character at index at, starting at byte at_bytes
    text.erase(at_bytes, chars[at].size());
    chars.erase(chars.begin() + static_cast<long>(at));
  }
  void back() { cursor_bytes -= chars[--cursor].size(); }
  void forward() { cursor_bytes += chars[cursor++].size(); }
};

void check_cells(std::string_view text, const std::vector<std::string>& chars, CellPos start) {
  const CellPos end = tier::advance_cells(start, text);
  CellPos p = start;
  for (const auto& c : chars) {
    const CellPos q = tier::advance_cells(p, c);
    FUZZ_CHECK(q.column >= 1 && q.column <= tier::screen_columns);
    FUZZ_CHECK(q.row == p.row || (q.row == p.row + 1 && q.column == static_cast<int>(c.size())));
    if (c.size() == 2) FUZZ_CHECK(q.column >= 2);  // both cells on one row
    p = q;
  }
  FUZZ_CHECK(p == end);
  FUZZ_CHECK(end.row >= start.row);
}

void check_parse(std::string_view line) {
  const std::optional<std::string> v = tier::parse_input_value(line);
  const size_t first = line.find_first_not_of(' ');
  const bool quoted = first != std::string_view::npos && line[first] == '"';
  if (v) {
    FUZZ_CHECK(line.find(*v) != std::string_view::npos);
    if (quoted)
      FUZZ_CHECK(v->find('"') == std::string::npos);
    else
      FUZZ_CHECK(v->find(',') == std::string::npos);
  } else {
    // Refused only for something left after the value.
    if (quoted) {
      const size_t close = line.find('"', first + 1);
      FUZZ_CHECK(close != std::string_view::npos && close + 1 < line.size());
    } else {
      FUZZ_CHECK(line.find(',') != std::string_view::npos);
    }
  }
  FUZZ_CHECK(tier::parse_input_value(" " + std::string(line)) == v);

  // A value without quotes and commas, typed bare (when it does not start with
  // a blank) or in quotes, reads back as itself.
  if (line.find_first_of("\",") == std::string_view::npos) {
    const std::string value(line);
    FUZZ_CHECK(tier::parse_input_value("\"" + value + "\"") == value);
    if (value.empty() || value[0] != ' ') FUZZ_CHECK(tier::parse_input_value(value) == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LineBuffer buf;
  Model model;
  const CellPos start{static_cast<int>(size ? data[0] % 81 : 0), 3};  // column 80: just after a full row

  for (size_t i = 1; i < size; ++i) {
    const uint8_t b = data[i];
    bool changed;
    switch (b) {
      case 0x08:
      case 0x7F:  // Backspace, as either code
        changed = buf.backspace();
        FUZZ_CHECK(changed == (model.cursor > 0));
        if (changed) {
          model.back();
          model.remove(model.cursor, model.cursor_bytes);
        }
        break;
      case 0x04:  // Delete
        changed = buf.erase();
        FUZZ_CHECK(changed == (model.cursor < model.chars.size()));
        if (changed) model.remove(model.cursor, model.cursor_bytes);
        break;
      case 0x1D:
        FUZZ_CHECK(buf.left() == (model.cursor > 0));
        if (model.cursor > 0) model.back();
        break;
      case 0x1C:
        FUZZ_CHECK(buf.right() == (model.cursor < model.chars.size()));
        if (model.cursor < model.chars.size()) model.forward();
        break;
      case 0x01:
        buf.home();
        model.cursor = model.cursor_bytes = 0;
        break;
      case 0x05:
        buf.end();
        model.cursor = model.chars.size();
        model.cursor_bytes = model.text.size();
        break;
      default: {
        // The characters the line input accepts: printable ASCII, single-byte
        // katakana, and a lead byte with a second byte. Other bytes stand for
        // nothing and are skipped, as the line input refuses them.
        std::string ch(1, static_cast<char>(b));
        if (tier::is_lead_byte(b)) {
          if (i + 1 >= size || !tier::is_trail_byte(data[i + 1])) continue;
          ch.push_back(static_cast<char>(data[++i]));
        } else if (b < 0x20 || (b >= 0x80 && !(b >= 0xA1 && b <= 0xDF))) {
          continue;
        }
        const bool room = buf.text().size() + ch.size() <= LineBuffer::max_bytes;
        FUZZ_CHECK(buf.insert(ch) == room);
        if (room) model.insert(ch);
        break;
      }
    }
    FUZZ_CHECK(buf.text() == model.text);
    FUZZ_CHECK(buf.cursor() == model.cursor_bytes);
    FUZZ_CHECK(buf.text().size() <= LineBuffer::max_bytes);
  }

  check_cells(buf.text(), model.chars, start);
  // The cursor's place: the cells of the text left of it.
  std::vector<std::string> left(model.chars.begin(), model.chars.begin() + static_cast<long>(model.cursor));
  check_cells(std::string_view(buf.text()).substr(0, buf.cursor()), left, start);

  check_parse(buf.text());
  check_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
