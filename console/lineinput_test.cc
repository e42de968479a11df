#include "console/lineinput.h"

#include <gtest/gtest.h>

#include <vector>

#include "board/encoding.h"
#include "console/keys.h"

namespace tier {
namespace {

TEST(ParseInputValue, OneValueOrAskAgain) {
  const struct {
    const char* typed;
    std::optional<std::string> value;
  } cases[] = {
      {"", ""},
      {"12", "12"},
      {"   12", "12"},
      {"A B  ", "A B  "},  // blanks inside and at the end are kept
      {"\"A,B\"", "A,B"},  // a quoted value may hold a comma
      {"  \"x y\"", "x y"},
      {"\"\"", ""},
      {"\"open", "open"},  // a quote left open runs to the end
      {"A,B", std::nullopt},
      {",", std::nullopt},
      {"\"A\"B", std::nullopt},  // characters after the closing quote
      {"\"A\",", std::nullopt},
      {"\"A\" ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_input_value(c.typed), c.value) << c.typed;
  // A comma-like byte inside a double-byte character is not a comma: CP932 second bytes start at 0x40.
  EXPECT_EQ(parse_input_value(cp932("表示")), cp932("表示"));
}

TEST(LineBuffer, EditingRemovesWholeCharacters) {
  LineBuffer b;
  const std::string kan = cp932("漢"), ka = cp932("ｶ");
  ASSERT_TRUE(b.insert("A"));
  ASSERT_TRUE(b.insert(kan));
  ASSERT_TRUE(b.insert(ka));
  EXPECT_EQ(b.text(), "A" + kan + ka);
  EXPECT_TRUE(b.left());  // over the katakana
  EXPECT_TRUE(b.left());  // over the kanji: two bytes
  EXPECT_EQ(b.cursor(), 1u);
  EXPECT_TRUE(b.erase());  // Delete: the kanji under the cursor
  EXPECT_EQ(b.text(), "A" + ka);
  EXPECT_TRUE(b.insert("B"));  // inserts at the cursor
  EXPECT_EQ(b.text(), "AB" + ka);
  b.end();
  EXPECT_TRUE(b.backspace());
  EXPECT_EQ(b.text(), "AB");
  b.home();
  EXPECT_FALSE(b.backspace());
  EXPECT_FALSE(b.left());
  b.end();
  EXPECT_FALSE(b.erase());
  EXPECT_FALSE(b.right());
}

TEST(LineBuffer, SecondByteThatLooksLikeALeadByte) {
  // "鬼" is 0x8B 0x53 and "＝" 0x81 0x81: its second byte is itself a lead byte.
  LineBuffer b;
  const std::string eq = cp932("＝");
  ASSERT_EQ(eq, "\x81\x81");
  b.insert(eq);
  b.insert(eq);
  EXPECT_TRUE(b.backspace());
  EXPECT_EQ(b.text(), eq);
  EXPECT_TRUE(b.left());
  EXPECT_EQ(b.cursor(), 0u);
}

TEST(LineBuffer, AtMost255Bytes) {
  LineBuffer b;
  for (int i = 0; i < 254; ++i) ASSERT_TRUE(b.insert("x"));
  EXPECT_FALSE(b.insert(cp932("漢")));  // would make 256
  EXPECT_TRUE(b.insert("y"));
  EXPECT_FALSE(b.insert("z"));
  EXPECT_EQ(b.text().size(), 255u);
}

TEST(AdvanceCells, WrapRule) {
  EXPECT_EQ(advance_cells({0, 0}, "abc"), (CellPos{3, 0}));
  EXPECT_EQ(advance_cells({78, 3}, cp932("漢")), (CellPos{80, 3}));  // fills the row exactly
  EXPECT_EQ(advance_cells({79, 3}, cp932("漢")), (CellPos{2, 4}));   // moves down whole
  EXPECT_EQ(advance_cells({79, 3}, "ab"), (CellPos{1, 4}));
  EXPECT_EQ(advance_cells({0, 0}, "A\x8a"), (CellPos{2, 0}));  // a cut lead byte is one cell
}

// A screen of cells for the line editor: keys from a script, prints kept
// cell by cell with the screen's wrap rule, bells counted.
class ScriptedScreen : public LineScreen {
 public:
  explicit ScriptedScreen(std::vector<int> keys) : keys_(std::move(keys)) {
    for (auto& row : cells_) row.assign(screen_columns, '.');
  }
  void print_at(CellPos at, std::string_view text) override {
    for (size_t i = 0; i < text.size();) {
      const size_t n = (is_lead_byte(static_cast<unsigned char>(text[i])) && i + 1 < text.size()) ? 2 : 1;
      if (at.column + static_cast<int>(n) > screen_columns) at = {0, at.row + 1};
      for (size_t k = 0; k < n; ++k)
        cells_.at(static_cast<size_t>(at.row)).at(static_cast<size_t>(at.column++)) = text[i + k];
      i += n;
    }
    cursor = at;
  }
  void place_cursor(CellPos at) override { cursor = at; }
  void bell() override { ++bells; }
  int next_key() override {
    if (next_ < keys_.size()) return keys_[next_++];
    if (next_++ > keys_.size()) ADD_FAILURE() << "the editor asked for a key after Return";
    return key_return;  // the script ends with Return
  }
  std::string row(int r, int from, int count) const {
    return cells_[static_cast<size_t>(r)].substr(static_cast<size_t>(from), static_cast<size_t>(count));
  }

  CellPos cursor;
  int bells = 0;

 private:
  std::vector<int> keys_;
  size_t next_ = 0;
  std::vector<std::string> cells_ = std::vector<std::string>(screen_rows);
};

std::vector<int> keys_of(std::string_view typed) {
  std::vector<int> keys;
  for (const char c : typed) keys.push_back(static_cast<unsigned char>(c));
  return keys;
}

TEST(LineEditor, EditsShowOnTheScreenAsTheTextStands) {
  std::vector<int> keys = keys_of("ABC");
  for (const int k : {int{key_left}, int{key_left}, int{key_delete}, int{key_home}})
    keys.push_back(k);  // Delete takes the B
  for (const int k : keys_of("x" + cp932("漢"))) keys.push_back(k);
  for (const int k : {int{key_end}, 127, 8}) keys.push_back(k);  // Backspace twice: C, then A
  ScriptedScreen screen(keys);
  const std::string text = LineEditor(screen, {10, 3}).edit();
  EXPECT_EQ(text, "x" + cp932("漢"));
  // The removed characters' cells are blank again; nothing beyond them was touched.
  EXPECT_EQ(screen.row(3, 10, 6), "x" + cp932("漢") + "  .");
  EXPECT_EQ(screen.cursor, (CellPos{13, 3}));
  EXPECT_EQ(screen.bells, 0);
}

TEST(LineEditor, WhatCannotBeTakenRingsTheBell) {
  const struct {
    const char* what;
    CellPos start;
    std::vector<int> keys;
    std::string text;
    int bells;
    int width = LineEditor::to_screen_end;
  } cases[] = {
      {"lead byte with a byte that cannot follow it", {0, 0}, {0x88, '1', 'b'}, "b", 1},
      {"byte outside CP932", {0, 0}, {0x80, 0xA0, 0xB1}, "\xB1", 2},
      {"character without a CP932 form", {0, 0}, {key_refused}, "", 1},
      {"control keys and cursor up and down do nothing", {0, 0}, {key_escape, key_up, key_down, 1}, "", 0},
      {"a function key (F2) does nothing", {0, 0}, {'a', key_f2, 'b'}, "ab", 0},
      {"no room left on the screen", {78, 24}, keys_of("abc"), "ab", 1},
      {"double-byte character at the very end", {79, 24}, keys_of(cp932("漢") + "a"), "a", 1},
      // An entry held to its row stops at the row's end instead of wrapping.
      {"row's end of a width-held entry",
       {8, 23},
       keys_of(std::string(73, 'n')),
       std::string(72, 'n'),
       1,
       72},
      {"double-byte character over the width", {8, 23}, keys_of("abc" + cp932("漢") + "d"), "abcd", 1, 4},
      {"double-byte character filling the width",
       {8, 23},
       keys_of("ab" + cp932("漢") + "c"),
       "ab" + cp932("漢"),
       1,
       4},
  };
  for (const auto& c : cases) {
    ScriptedScreen screen(c.keys);
    EXPECT_EQ(LineEditor(screen, c.start, c.width).edit(), c.text) << c.what;
    EXPECT_EQ(screen.bells, c.bells) << c.what;
  }
  // What a width-held entry drew stays on its row: the row below is untouched.
  ScriptedScreen held(keys_of(std::string(100, 'n')));
  LineEditor(held, {8, 23}, 72).edit();
  EXPECT_EQ(held.row(23, 8, 72), std::string(72, 'n'));
  EXPECT_EQ(held.row(24, 0, 80), std::string(80, '.'));
  EXPECT_EQ(held.cursor, (CellPos{80, 23}));
  // A full line of 255 bytes takes nothing more.
  ScriptedScreen screen(keys_of(std::string(256, 'x')));
  EXPECT_EQ(LineEditor(screen, {0, 0}).edit().size(), 255u);
  EXPECT_EQ(screen.bells, 1);
}

}  // namespace
}  // namespace tier
