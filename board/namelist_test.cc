#include "board/namelist.h"

#include "board/encoding.h"
#include "board/errors.h"
#include "board/testdir.h"

namespace tier {
namespace {

std::vector<std::string> items(const std::string& data) {
  const NameList l = parse_name_list(data, 11);
  return {l.lines.begin(), l.lines.begin() + static_cast<long>(l.count)};
}

using V = std::vector<std::string>;

TEST(NameListReading, ItemRules) {
  const struct {
    std::string data;
    V out;
  } cases[] = {
      {"", {}},
      {"\x1a", {}},
      {"001>A\r\n002>B\r\n\x1a", {"001>A", "002>B"}},
      {"001>A\r\n002>B", {"001>A", "002>B"}},  // last line without CR LF
      {"A\r\n\r\nB\r\n", {"A", "", "B"}},      // empty line keeps later lines in place
      {"  A  \r\n", {"A  "}},                  // leading blanks dropped, trailing kept
      {"A,B\r\n", {"A", "B"}},                 // a comma splits the line
      {"\"A,B\"\r\nC\r\n", {"A,B", "C"}},      // quotes keep commas
      {"\"A\r\nB\"\r\nC", {"A\r\nB", "C"}},    // and line ends
      {"\"A\"B\r\n", {"A", "B"}},              // after the quote another byte starts an item
      {"\"A\",B", {"A", "B"}},
      {"A\rB\r\n", {"A", "B"}},  // a lone CR ends the item
      {"A\nB\r\n", {"A\nB"}},    // a lone LF is ordinary
      {"A\x1a"
       "B\r\n\x1a",
       {"A\x1a"
        "B"}},                           // 0x1A inside is ordinary
      {"A\r\n\x1a\x1a", {"A", "\x1a"}},  // only the last byte marks the end
      {"\"open", {"open"}},              // unterminated quote runs to the end
  };
  for (const auto& c : cases) EXPECT_EQ(items(c.data), c.out) << c.data;
}

TEST(NameListReading, LongLinesAreCutAt255AndSixteenItemsAtMost) {
  const std::string line(300, 'x');
  EXPECT_EQ(items(line + "\r\n"), (V{std::string(255, 'x'), std::string(45, 'x')}));
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "L" + std::to_string(i) + "\r\n";
  const V got = items(twenty);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got[15], "L15");
}

TEST(NameListReading, EndInsideBlanksIsNoData) {
  for (const std::string& data : V{"A\r\n   ", "   ", "A\r\n  \x1a"})
    EXPECT_EQ(raised([&] { parse_name_list(data, 22); }), std::make_pair(int{err_no_data}, 22u)) << data;
}

TEST(NameListReading, NameAfterMarker) {
  EXPECT_EQ(name_after_marker(cp932("001>一般会員")), cp932("一般会員"));
  EXPECT_EQ(name_after_marker("A>B>C"), "B>C");
  EXPECT_EQ(name_after_marker("001>"), "");
  EXPECT_EQ(name_after_marker("001"), "");
  EXPECT_EQ(name_after_marker(">X"), "X");
}

TEST(NameListReading, ReadsBackAsItself) {
  EXPECT_TRUE(reads_back_as_itself(cp932("001>一般")));
  EXPECT_TRUE(reads_back_as_itself(""));
  EXPECT_TRUE(reads_back_as_itself("A  "));
  for (const std::string& bad : V{"A,B", " A", "\"A", std::string(256, 'x')})
    EXPECT_FALSE(reads_back_as_itself(bad)) << bad;
}

using NameListFile = InScratchDir;

TEST_F(NameListFile, SavedListReadsBackExactlyUnderItsOwnName) {
  make_dir("OTHERS");
  write("OTHERS/flags.txt", "001>A\r\n");
  NameList l = load_name_list(7, 11);
  EXPECT_EQ(l.path, "OTHERS/flags.txt");
  for (int g = 0; g < 16; ++g)
    l.lines[static_cast<size_t>(g)] = g % 3 ? cp932("01") + std::to_string(g) + ">名" : "";
  save_name_list(l.lines, l.path, 125, 127, 129);
  std::string expect;
  for (const auto& s : l.lines) expect += s + "\r\n";
  EXPECT_EQ(read("OTHERS/flags.txt"), expect + "\x1a");
  EXPECT_FALSE(exists("OTHERS/FLAGS.TXT"));
  const NameList back = load_name_list(7, 11);
  EXPECT_EQ(back.count, 16u);
  EXPECT_EQ(back.lines, l.lines);
}

// The file is read in pieces of 64 KiB: items, quotes, CR LF and the final
// 0x1A that straddle a piece boundary read as they do from the whole text.
TEST_F(NameListFile, ReadFromTheFileAsFromTheWholeText) {
  make_dir("OTHERS");
  const size_t piece = 65536;
  const std::string blanks(piece - 3, ' ');
  const std::string cases[] = {
      blanks + "A\r\nB\r\n\x1a",                    // an item begins just before the boundary
      std::string(piece - 1, ' ') + "\x1a",         // only blanks, the 0x1A alone in the next piece
      std::string(piece, ' ') + "\x1a" + "X",       // a 0x1A that is not the last byte is a byte
      blanks + "\"Q\r\nR\"\r\nS",                   // a quoted item across the boundary
      std::string(piece - 1, ' ') + "A\r" + "\nB",  // CR and LF in different pieces
      std::string(2 * piece + 5, ' ') + "late",     // an item after two pieces of blanks
      std::string(piece - 2, ' ') + "   ",          // blanks to the end: no data
  };
  for (const std::string& data : cases) {
    write("OTHERS/FLAGS.TXT", data);
    const auto whole = raised([&] { parse_name_list(data, 11); });
    const auto from_file = raised([] { load_name_list(7, 11); });
    EXPECT_EQ(from_file, whole) << data.size();
    if (whole.first == 0) {
      const NameList a = parse_name_list(data, 11);
      const NameList b = load_name_list(7, 11);
      EXPECT_EQ(b.count, a.count) << data.size();
      EXPECT_EQ(b.lines, a.lines) << data.size();
    }
  }
}

TEST_F(NameListFile, MissingListIsNotFoundAtTheOpen) {
  EXPECT_EQ(raised([] { load_name_list(6, 10); }), std::make_pair(int{err_not_found}, 6u));
}

}  // namespace
}  // namespace tier
