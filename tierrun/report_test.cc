#include "tierrun/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board/encoding.h"
#include "console/console.h"
#include "console/format.h"
#include "tierrun/run.h"

namespace tier::run {
namespace {

// A console writing plain lines into a file of its own, read back whole.
class FileConsole {
 public:
  explicit FileConsole(TermEncoding encoding)
      : file_(std::tmpfile()), null_(::open("/dev/null", O_RDONLY)), console_(null_, fileno(file_)) {
    console_.set_encoding(encoding);
  }
  ~FileConsole() {
    std::fclose(file_);
    ::close(null_);
  }
  Console& console() { return console_; }
  std::string output() {
    console_.flush();
    std::string bytes;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fileno(file_), buf, sizeof buf, at);
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return bytes;
  }

 private:
  FILE* file_;
  int null_;
  Console console_;
};

struct Case {
  const char* what;
  uint32_t number;
  std::string id, handle;
  int16_t acc, post;
  int current_grade, new_grade;
};

Grades names() {
  Grades g;
  g.names[0] = cp932("新規");
  g.names[1] = cp932("常連会員");               // 8 bytes: the whole field
  g.names[2] = "a" + cp932("常連会員");         // 9 bytes: cut inside the last character
  g.names[3] = "\x85\x40\t\x7f";                // a pair without a character, controls
  g.names[4] = std::string("\xb1\xb2\x82", 3);  // katakana, a lead byte at the end
  g.names[5] = std::string("ab\x82 cd", 6);     // a lead byte before a blank
  return g;                                     // 6..15 empty, 16 (no grade) empty
}

// Every line the fast way writes is the line the formats and the console's
// own conversion give, in every terminal encoding; a number the field
// cannot hold is left to the long way.
TEST(ReportLine, WritesWhatTheFormatsPrint) {
  const std::vector<Case> cases = {
      {"plain", 13, "PCS00013", cp932("山田太郎"), 12, 0, 0, 1},
      {"no arrow, no grade", 1, "A", "", 0, 0, no_grade, -1},
      {"full fields", 9999, "ABCDEFGH", cp932("山田太郎山田太郎"), 32767, -9999, 1, 0},
      {"handle cut inside a character", 2, "X", "a" + cp932("山田太郎山田太郎"), 5, 6, 2, 2},
      {"controls and lone lead bytes", 3, std::string("\x82\x20z", 3),
       std::string("\t\x01\x7f"
                   "ab\x82",
                   6),
       1, 2, 3, 4},
      {"katakana and odd names", 4, "\xb1\xb2\xb3", cp932("ｱｲｳ") + "\x85\x40", -1, 1, 4, 5},
      {"a name cut before the arrow", 5, "PCS", "h", 7, 8, 2, 3},
      // The numbers at the edges of the table of four places and past it.
      {"zeros", 0, "PCS00000", "h", 0, 0, 0, -1},
      {"one place", 9, "PCS00009", "h", 9, -1, 0, -1},
      {"two places", 10, "PCS00010", "h", 10, -9, 0, -1},
      {"four places", 9999, "PCS09999", "h", 9999, -999, 0, -1},
      {"five places", 10000, "PCS10000", "h", 10000, -9999, 0, -1},
      {"the widest", 99999, "PCS99999", "h", 32767, 10001, 0, -1},
      // IDs of eight bytes that are no word of printable ASCII.
      {"an ID with a control byte", 6,
       std::string("PCS0"
                   "001",
                   8),
       "h", 1, 1, 0, -1},
      {"an ID with DEL", 7, "PCS0001", "h", 1, 1, 0, -1},
      {"an ID ending in a lead byte", 8, "PCS0001", "h", 1, 1, 0, -1},
      {"an ID of katakana and a kanji", 9,
       "±²"
       "CDE" +
           cp932("漢") + "F",
       "h", 1, 1, 0, -1},
      // Handles that fill their field, pass it, or mix ASCII with other characters.
      {"a handle of sixteen ASCII bytes", 11, "A", "ABCDEFGHIJKLMNOP", 1, 1, 0, -1},
      {"a handle of twenty ASCII bytes", 12, "A", "ABCDEFGHIJKLMNOPQRST", 1, 1, 0, -1},
      {"a handle cut inside its last character", 13, "A", "abc" + cp932("漢字かな混じり"), 1, 1, 0, -1},
      {"a handle of mixed runs", 14, "A",
       "Night" + cp932("ｶﾅ") +
           ""
           "Owl" +
           cp932("漢"),
       1, 1, 0, -1},
  };
  const Grades grades = names();
  const Format report(report_format), arrow(cp932(arrow_format));
  for (const TermEncoding encoding : {TermEncoding::utf8, TermEncoding::sjis, TermEncoding::eucjp}) {
    FileConsole long_way(encoding), fast(encoding);
    const ReportLine line(TerminalText::get(encoding), grades);
    for (const Case& c : cases) {
      Member m;
      m.id = c.id;
      m.handle = c.handle;
      m.acc = c.acc;
      m.post = c.post;
      long_way.console().print_using(
          report, {static_cast<Real>(c.number), m.id, m.handle, static_cast<Real>(m.acc),
                   static_cast<Real>(m.post), grades.names[static_cast<size_t>(c.current_grade)]});
      if (c.new_grade >= 0)
        long_way.console().print_using(arrow, {grades.names[static_cast<size_t>(c.new_grade)]});
      long_way.console().print("", true);
      char* d = fast.console().converted_line_room(ReportLine::room);
      ASSERT_NE(d, nullptr);
      char* end = line.write(d, c.number, m, c.current_grade, c.new_grade);
      ASSERT_NE(end, nullptr) << c.what;
      fast.console().print_converted_line(end);
      EXPECT_EQ(fast.output(), long_way.output()) << c.what << " in encoding " << static_cast<int>(encoding);
    }
  }
}

TEST(ReportLine, LeavesNumbersBeyondTheirFieldToTheFormat) {
  const Grades grades = names();
  const ReportLine line(TerminalText::get(TermEncoding::utf8), grades);
  char room[ReportLine::room];
  Member m;
  m.id = "A";
  m.acc = -10000;  // six places
  EXPECT_EQ(line.write(room, 1, m, 0), nullptr);
  m.acc = 0;
  m.post = -32768;
  EXPECT_EQ(line.write(room, 1, m, 0), nullptr);
  m.post = 0;
  EXPECT_EQ(line.write(room, 123456, m, 0), nullptr);
  EXPECT_NE(line.write(room, 99999, m, 0), nullptr);
}

// The layout gives the formats the report has always been printed through:
// their bytes are frozen (people and scripts read the report).
TEST(ReportLine, TheLayoutsFormatsAreTheReportsOwn) {
  EXPECT_STREQ(report_format, "(#####)  &      &  &              &  #####Acc /#####Post  &      &");
  EXPECT_STREQ(arrow_format, "→&      &");
}

// The report maps each move to its arrow's colour, once: yellow up, red down,
// white for another grade of the same order.
TEST(ReportLine, EachMoveHasItsArrowsColour) {
  EXPECT_EQ(arrow_colour(Move::up), Colour::yellow);
  EXPECT_EQ(arrow_colour(Move::down), Colour::red);
  EXPECT_EQ(arrow_colour(Move::same), Colour::white);
}

// The console takes a converted line only at the start of an empty row;
// anywhere else the line goes through print().
TEST(ReportLine, ConsoleTakesAConvertedLineOnlyOnAnEmptyRow) {
  FileConsole plain(TermEncoding::utf8);
  Console& console = plain.console();
  console.print("x");
  EXPECT_EQ(console.converted_line_room(16), nullptr);
  console.print("", true);
  char* d = console.converted_line_room(16);
  ASSERT_NE(d, nullptr);
  d[0] = 'y';
  console.print_converted_line(d + 1);
  console.print("z", true);
  EXPECT_EQ(plain.output(), "x\ny\nz\n");
  EXPECT_EQ(console.column(), 0);
  EXPECT_EQ(console.row(), 3);
}

}  // namespace
}  // namespace tier::run
