// Unit-test helper: a terminal that takes the bytes a console sent and keeps the
// picture they make (each cell's text, colour, underline and reverse video, the
// cursor, the bells), so that a test says what the screen shows instead of which
// escape sequences drew it. It knows what the console sends to a terminal of the
// xterm family: cursor moves, clears, colours and attributes, the scroll region,
// the cursor's visibility, CR, LF, BS and the bell, in UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tier {

class TestScreen {
 public:
  struct Cell {
    std::string text = " ";  // "" for the second cell of a double-width character
    int colour = -1;         // 0..7, -1 the terminal's default
    int background = -1;
    bool underline = false;
    bool reverse = false;
    bool operator==(const Cell&) const = default;
  };

  explicit TestScreen(int columns = 80, int rows = 25)
      : columns_(columns), rows_(rows), bottom_(rows - 1), cells_(static_cast<size_t>(rows * columns)) {}

  void feed(std::string_view bytes) {
    for (const char c : bytes) take(static_cast<unsigned char>(c));
  }

  const Cell& cell(int column, int row) const { return cells_[static_cast<size_t>(row * columns_ + column)]; }

  // Row r's text, each character once, trailing blanks removed.
  std::string row(int r) const {
    std::string s;
    for (int c = 0; c < columns_; ++c) s += cell(c, r).text;
    return s.erase(s.find_last_not_of(' ') + 1);
  }
  // The text of cells column .. column+length-1 of row.
  std::string text(int column, int row, int length) const {
    std::string s;
    for (int c = column; c < column + length; ++c) s += cell(c, row).text;
    return s;
  }
  // Every row that shows something, top to bottom.
  std::vector<std::string> shown() const {
    std::vector<std::string> rows;
    for (int r = 0; r < rows_; ++r)
      if (!row(r).empty()) rows.push_back(row(r));
    return rows;
  }

  int cursor_column() const { return column_; }
  int cursor_row() const { return row_; }
  bool cursor_visible() const { return cursor_visible_; }
  int bells() const { return bells_; }
  bool used_alternate_screen() const { return alternate_; }
  // What the screen showed (shown()) each time it was cleared, oldest first.
  const std::vector<std::vector<std::string>>& before_clears() const { return before_clears_; }

 private:
  void take(unsigned char b) {
    if (state_ == State::escape) return escape(b);
    if (state_ == State::csi) return csi(b);
    if (need_ > 0) {  // a UTF-8 continuation byte
      code_ = code_ << 6 | (b & 0x3F);
      if (--need_ == 0) put(code_);
      return;
    }
    if (b == 0x1B) {
      state_ = State::escape;
    } else if (b == '\r') {
      column_ = 0, wrap_ = false;
    } else if (b == '\n') {
      line_feed();
    } else if (b == '\a') {
      ++bells_;
    } else if (b == '\b') {
      column_ = column_ > 0 ? column_ - 1 : 0, wrap_ = false;
    } else if (b >= 0xF0) {
      code_ = b & 0x07, need_ = 3;
    } else if (b >= 0xE0) {
      code_ = b & 0x0F, need_ = 2;
    } else if (b >= 0xC0) {
      code_ = b & 0x1F, need_ = 1;
    } else if (b >= 0x20 && b < 0x7F) {
      put(b);
    }
  }

  void escape(unsigned char b) {
    if (b == '[') {
      state_ = State::csi;
      params_.clear();
    } else {
      state_ = State::text;  // ESC and one byte: nothing the picture shows
    }
  }

  void csi(unsigned char b) {
    if (b < 0x40 || b > 0x7E) {
      params_ += static_cast<char>(b);
      return;
    }
    state_ = State::text;
    const bool private_mode = !params_.empty() && params_[0] == '?';
    std::vector<int> p;
    std::string digits;
    for (const char c : params_.substr(private_mode ? 1 : 0) + ";")
      if (c == ';') {
        p.push_back(digits.empty() ? -1 : std::stoi(digits));
        digits.clear();
      } else {
        digits += c;
      }
    auto arg = [&](size_t i, int absent) { return i < p.size() && p[i] >= 0 ? p[i] : absent; };
    wrap_ = false;
    switch (b) {
      case 'H':
      case 'f':
        row_ = clamp(arg(0, 1) - 1, rows_), column_ = clamp(arg(1, 1) - 1, columns_);
        break;
      case 'G':
        column_ = clamp(arg(0, 1) - 1, columns_);
        break;
      case 'A':
        row_ = clamp(row_ - arg(0, 1), rows_);
        break;
      case 'B':
        row_ = clamp(row_ + arg(0, 1), rows_);
        break;
      case 'C':
        column_ = clamp(column_ + arg(0, 1), columns_);
        break;
      case 'D':
        column_ = clamp(column_ - arg(0, 1), columns_);
        break;
      case 'J':
        erase_display(arg(0, 0));
        break;
      case 'K':
        for (int c = arg(0, 0) == 0 ? column_ : 0; c < columns_; ++c) blank(c, row_);
        break;
      case 'm':
        attributes(p);
        break;
      case 'r':
        top_ = clamp(arg(0, 1) - 1, rows_), bottom_ = clamp(arg(1, rows_) - 1, rows_);
        row_ = 0, column_ = 0;
        break;
      case 'h':
      case 'l':
        if (private_mode && arg(0, 0) == 25) cursor_visible_ = b == 'h';
        if (private_mode && arg(0, 0) == 1049 && b == 'h') alternate_ = true;
        break;
      default:
        break;
    }
  }

  void attributes(const std::vector<int>& p) {
    for (size_t i = 0; i < p.size(); ++i) {
      const int code = p[i] < 0 ? 0 : p[i];
      if (code == 0) {
        pen_ = Cell{};
      } else if (code == 4) {
        pen_.underline = true;
      } else if (code == 24) {
        pen_.underline = false;
      } else if (code == 7) {
        pen_.reverse = true;
      } else if (code == 27) {
        pen_.reverse = false;
      } else if (code >= 30 && code <= 37) {
        pen_.colour = ansi_to_colour(code - 30);
      } else if (code == 39) {
        pen_.colour = -1;
      } else if (code >= 40 && code <= 47) {
        pen_.background = ansi_to_colour(code - 40);
      } else if (code == 49) {
        pen_.background = -1;
      }
    }
  }

  // The console's colour numbers (0 black, 1 blue, 2 red, 3 magenta, 4 green, 5 cyan,
  // 6 yellow, 7 white) from the terminal's (red is 1, green 2, ...).
  static int ansi_to_colour(int ansi) {
    static const int colour[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    return colour[ansi];
  }

  void erase_display(int how) {
    if (how == 2) before_clears_.push_back(shown());
    const int from = how == 0 ? row_ * columns_ + column_ : 0;
    const int to = how == 1 ? row_ * columns_ + column_ + 1 : rows_ * columns_;
    for (int k = from; k < to; ++k) blank(k % columns_, k / columns_);
  }

  void blank(int column, int row) {
    Cell& c = cells_[static_cast<size_t>(row * columns_ + column)];
    c = Cell{};
    c.background = pen_.background;
    c.reverse = pen_.reverse;
  }

  void put(unsigned code) {
    const int width = wide(code) ? 2 : 1;
    if (wrap_ || column_ + width > columns_) {
      column_ = 0, wrap_ = false;
      line_feed();
    }
    Cell& c = cells_[static_cast<size_t>(row_ * columns_ + column_)];
    c = pen_;
    c.text = utf8(code);
    if (width == 2) {
      Cell& tail = cells_[static_cast<size_t>(row_ * columns_ + column_ + 1)];
      tail = pen_;
      tail.text = "";
    }
    column_ += width;
    if (column_ >= columns_) column_ = columns_ - 1, wrap_ = true;
  }

  void line_feed() {
    if (row_ != bottom_) {
      row_ = row_ + 1 < rows_ ? row_ + 1 : row_;
      return;
    }
    for (int r = top_; r < bottom_; ++r)
      for (int c = 0; c < columns_; ++c)
        cells_[static_cast<size_t>(r * columns_ + c)] = cells_[static_cast<size_t>((r + 1) * columns_ + c)];
    for (int c = 0; c < columns_; ++c) blank(c, bottom_);
  }

  static bool wide(unsigned c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6);
  }

  static std::string utf8(unsigned c) {
    std::string s;
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | c >> 6), s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | c >> 12), s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | c >> 18), s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      s += static_cast<char>(0x80 | (c >> 6 & 0x3F)), s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
  }

  static int clamp(int v, int limit) { return v < 0 ? 0 : v >= limit ? limit - 1 : v; }

  enum class State { text, escape, csi };
  int columns_, rows_;
  int top_ = 0, bottom_;  // the scroll region's rows
  std::vector<Cell> cells_;
  Cell pen_;  // the attributes the next character is drawn with
  int column_ = 0, row_ = 0;
  bool wrap_ = false;  // the last column was written: the next character goes to the next row
  bool cursor_visible_ = true;
  bool alternate_ = false;
  int bells_ = 0;
  State state_ = State::text;
  std::string params_;
  unsigned code_ = 0;
  int need_ = 0;
  std::vector<std::vector<std::string>> before_clears_;
};

}  // namespace tier
