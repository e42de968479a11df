/*
 * Checks the tier history from both ends: texts in CP932 go into a History, come out as
 * tab-separated UTF-8 lines, and parse_history_line() takes such lines apart again. The first two
 * tests work on lines in memory. Those built on HistoryFile add lines to a History, commit it and
 * compare the bytes of OTHERS/TIERRUN.HIS. Each History here converts through the one table,
 * plain, and each line carries the time noon() gives, so the expected texts can be written out in
 * full.
 */
#include "board/historyline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/encoding.h"
#include "board/testdir.h"

namespace tier {
namespace {

// The codec is tested apart from the console's character table, whose bytes
// tierrun's tests hold: a stand-in with the same rule for what these texts
// hold (printable ASCII kept, a whole double-byte character in UTF-8, any
// other byte one '?').
class PlainTable : public HistoryTextTable {
 public:
  char* convert_to(char* d, std::string_view s) const override;
};

// Writes at d and returns the place after the last byte, with no terminator and no check of room.
// The output can be longer than s: the two bytes 88 EA become the three UTF-8 bytes of 一, so the
// caller has to leave space for that growth.
char* PlainTable::convert_to(char* d, std::string_view s) const {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The size is checked before the second byte is read. A lead byte that ends the text, or has
    // no trail byte after it, falls through and becomes one '?', and the byte after it is looked
    // at by itself.
    if (is_lead_byte(b) && i + 1 < s.size() && is_trail_byte(static_cast<unsigned char>(s[i + 1]))) {
      const std::string u = cp932_to_utf8(s.substr(i, 2));
      std::memcpy(d, u.data(), u.size());
      d += u.size();
      i += 2;
      continue;
    }
    *d++ = b < 0x20 || b >= 0x7F ? '?' : static_cast<char>(b);
    ++i;
  }
  return d;
}

// At namespace scope, so that it outlives each History built on it.
const PlainTable plain;

// Reads as "2026-12-21 04:30:02" in a line, the text the expectations below spell out.
std::tm noon() { return time_at(2026, 12, 21, 4, 30, 2); }

TEST(HistoryLine, WrittenThenReadBackFieldByField) {
  const History history(plain, 0);
  const struct {
    uint32_t record;
    // A std::string, not a pointer, because one case holds a NUL: its length of 6 is given
    // explicitly, so that the bytes after the NUL are part of the ID too.
    std::string id;  // CP932
    int from;
    const char* from_name;  // UTF-8, written in CP932
    int to;
    const char* to_name;
    std::string_view direction;
    std::string reason;  // CP932
    // What is read back (UTF-8).
    const char* id_read;
    // Number, one space, name. An empty name leaves the space standing, so grade 16 without a name
    // is read back as "16 ".
    const char* from_read;
    const char* to_read;
    const char* reason_read;
  } cases[] = {
      {12, "PCS00012", 1, "一般", 2, "常連", history_word::up, cp932("order 4 → 古参: PROF 0 < 1"),
       "PCS00012", "1 一般", "2 常連", "order 4 → 古参: PROF 0 < 1"},
      {9999, "A", 2, "常連", 16, "", history_word::down, "top of the sequence reached (order 2)", "A",
       "2 常連", "16 ", "top of the sequence reached (order 2)"},
      {7, "PCS00007", 16, "", 1, "一般", history_word::same, undo_reason("2026-12-21 04:30:02"), "PCS00007",
       "16 ", "1 一般", "undo of the run of 2026-12-21 04:30:02"},
      // A tab, a line end or a NUL in a text can make no field or line of its own.
      {1,
       std::string("PC\tS\0"
                   "1",
                   6),
       1, "x", 2, "y", history_word::up, "a\tb\nc", "PC?S?1", "1 x", "2 y", "a?b?c"},
      {3, "", 0, "", 0, "", history_word::same, "", "", "0 ", "0 ", ""},
  };
  for (const auto& c : cases) {
    const std::string line = history.line(noon(), c.record, c.id, c.from, cp932(c.from_name), c.to,
                                          cp932(c.to_name), c.direction, c.reason);
    // line() gives the text without its line end; the '\n' is seen only in the committed file.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    HistoryEntry e;
    // Stops the test at a line that does not parse, since the fields compared below would mean
    // nothing.
    ASSERT_TRUE(parse_history_line(line, e)) << line;
    EXPECT_EQ(e.when, "2026-12-21 04:30:02");
    EXPECT_EQ(e.record, c.record);
    EXPECT_EQ(e.id, c.id_read);
    EXPECT_EQ(e.from, c.from_read);
    EXPECT_EQ(e.to, c.to_read);
    EXPECT_EQ(e.direction, c.direction);
    EXPECT_EQ(e.reason, c.reason_read) << line;
  }
}

// The first six fields are required and the seventh is optional. The reason is whatever follows
// the sixth tab, further tabs included, so "a\tb" stays whole. Numbers must be in range and
// directions match exactly: grade 17, record 0 and "UP" are each refused.
TEST(HistoryLine, OldSixFieldLinesAndMalformedOnesAreToldApart) {
  const struct {
    const char* line;
    bool ok;
    const char* id;
    // Empty both for a line of six fields and for one whose seventh field is empty; the entry does
    // not tell these two apart.
    const char* reason;
  } cases[] = {
      {"2026-12-21 04:30:02\t12\tPCS00012\t1 一般\t2 常連\tup\torder 4 → 古参: PROF 0 < 1", true, "PCS00012",
       "order 4 → 古参: PROF 0 < 1"},
      {"2026-11-21 04:30:02\t12\tPCS00012\t2 常連\t1 一般\tdown", true, "PCS00012", ""},  // before reasons
      {"2026-12-22 09:00:00\t7\tPCS00007\t16 \t1 一般\tsame\tundo of the run of 2026-12-21 04:30:02", true,
       "PCS00007", "undo of the run of 2026-12-21 04:30:02"},
      {"2026-12-21 04:30:02\t12\t\t1 一般\t2 常連\tup\ta\tb", true, "", "a\tb"},  // the rest is the reason
      {"2026-12-21 04:30:02\t12\tPCS00012\t1 一般\t2 常連\tup\t", true, "PCS00012", ""},  // an empty reason
      {"2026-12-21 04:30:02\t12\tPCS00012\t1 一般\t2 常", false, "", ""},                 // cut, then ended
      {"2026-12-21 04:3", false, "", ""},
      {"", false, "", ""},
      {"2026-12-21 04:30:02\t12\tPCS00012\t1 一般\t2 常連\tsideways", false, "", ""},
      {"2026-12-21 04:30:02\t12\tPCS00012\t1 一般\t2 常連\tUP", false, "", ""},
      {"2026-12-21 04:30:02\t0\tPCS00012\t1 一般\t2 常連\tup", false, "", ""},
      {"2026-12-21 04:30:02\t1x\tPCS00012\t1 一般\t2 常連\tup", false, "", ""},
      {"2026-12-21 04:30:02\t12345\tPCS00012\t1 一般\t2 常連\tup", false, "", ""},
      {"2026-12-21 04:30:02\t12\tPCS00012\t17 一般\t2 常連\tup", false, "", ""},
      {"2026-12-21 04:30:02\t12\tPCS00012\t1一般\t2 常連\tup", false, "", ""},
      {"2026/12/21 04:30:02\t12\tPCS00012\t1 一般\t2 常連\tup", false, "", ""},
  };
  for (const auto& c : cases) {
    // A new entry for each line, so that no field left by an earlier one can satisfy a check.
    HistoryEntry e;
    EXPECT_EQ(parse_history_line(c.line, e), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(e.id, c.id) << c.line;
    EXPECT_EQ(e.reason, c.reason) << c.line;
    // The accepted lines have only the records 12 and 7, so the text itself tells which to expect.
    // An accepted line with another record would need a column of its own in the table.
    EXPECT_EQ(e.record, std::string_view(c.line).find("\t12\t") != std::string_view::npos ? 12u : 7u);
  }
  HistoryEntry e;
  // The table checks only ID, reason and record; the remaining fields are checked once, on the
  // first line.
  ASSERT_TRUE(parse_history_line(cases[0].line, e));
  EXPECT_EQ(e.when, "2026-12-21 04:30:02");
  EXPECT_EQ(e.from, "1 一般");
  EXPECT_EQ(e.to, "2 常連");
  EXPECT_EQ(e.direction, "up");
}

class HistoryFile : public InScratchDir {
 protected:
  void SetUp() override {
    // The base goes first, so that OTHERS is made inside the scratch directory.
    InScratchDir::SetUp();
    make_dir("OTHERS");
  }
};

TEST_F(HistoryFile, LinesGoOutAtCommitAndAFinishedUndoDoesNotAppendThemAgain) {
  History run(plain, 0);
  run.add(noon(), 12, "PCS00012", 1, cp932("一般"), 2, cp932("常連"), history_word::up, "why");
  EXPECT_FALSE(exists("OTHERS/TIERRUN.HIS"));  // kept until the end
  run.commit();
  const std::string line = "2026-12-21 04:30:02\t12\tPCS00012\t1 一般\t2 常連\tup\twhy\n";
  EXPECT_EQ(read("OTHERS/TIERRUN.HIS"), line);
  // An undo killed after its append and finished by the next one: the same lines are there already.
  for (int pass = 0; pass < 2; ++pass) {
    // A new History in each pass: the second can learn of the first one's lines only from the
    // file. Pass 0 appends the line, pass 1 finds it and appends nothing, so the text expected
    // below has it once.
    History undo(plain, 0);
    undo.add(noon(), 12, "PCS00012", 2, cp932("常連"), 1, cp932("一般"), history_word::down,
             undo_reason("2026-12-20 04:30:02"));
    undo.commit_unless_there();
  }
  EXPECT_EQ(read("OTHERS/TIERRUN.HIS"), line +
                                            "2026-12-21 04:30:02\t12\tPCS00012\t2 常連\t1 一般\tdown\tundo "
                                            "of the run of 2026-12-20 04:30:02\n");
}

// A run's line made from its pieces is to the byte the line add() keeps of
// the same texts, whatever the record's digits, the ID's bytes (the eight
// printable ones a line copies itself, and any other) and the pieces' sizes.
TEST_F(HistoryFile, ARunsLineFromItsPiecesIsTheLineAddKeeps) {
  // 41 bytes in CP932, used on both sides of the value "12" in the case of record 1000.
  const std::string long_words =
      cp932("order 12 → 長い名前の等級です: 通算書込 ");  // over a word of the copy
  const struct {
    // The records run from one digit to seven and stand on both sides of a change of width, such
    // as 9 and 10, 99 and 100, 999999 and 1000000.
    uint32_t record;
    std::string id;  // CP932
    int from, to;
    const char *from_name, *to_name;  // UTF-8, written in CP932
    std::string_view direction;
    std::string before, value, after;  // CP932
  } cases[] = {
      {12, "PCS00012", 1, 2, "一般", "常連", history_word::up, cp932("order 4 → 古参: PROF "), "0", " < 1"},
      {1, "PCS00001", 2, 1, "常連", "一般", history_word::down, "top of the sequence reached (order 2)", "",
       ""},
      {9, "A", 16, 1, "", "一般", history_word::same, "x ", "-5", " > 30"},
      {10, "", 0, 0, "", "", history_word::same, "", "", ""},
      {99,
       std::string("PC\tS\0"
                   "1",
                   6),
       1, 2, "x", "y", history_word::up, "a\tb ", "0.5", "\nc"},
      {100,
       "PCS\x01"
       "0100",
       1, 2, "x", "y", history_word::up, "w ", "1.66667", " < 2"},
      {999, "PCS0099\x7f", 1, 2, "x", "y", history_word::up, "w ", "999999", " < 2"},
      {1000, "\x88\xea\x94\xca\x8f\xed\x98\x41", 1, 2, "x", "y", history_word::up, long_words, "12",
       long_words},
      {9999, " ~\\zZ09!", 3, 4, "z", "w", history_word::down, "w ", "0.0001", " < 2"},
      {12345,
       "PCS\xa0"
       "2345",
       1, 2, "x", "y", history_word::up, "w ", "3", " < 4"},
      {999999, "PCS99999", 1, 2, "x", "y", history_word::up, "w ", "3", " < 4"},
      {1000000, "PCS10000", 1, 2, "x", "y", history_word::up, "w ", "3", " < 4"},
  };
  // Two histories get the same cases, run by pieces and added by whole texts. Both commit to the
  // same path, so their files are made and read one after the other.
  History run(plain, 0), added(plain, 0);
  // add_line() takes no time, unlike add(), so the time is set before the first line.
  run.set_time(noon());
  for (const auto& c : cases) {
    const History::Piece grades = run.grades_piece(run.grade_text(c.from, cp932(c.from_name)),
                                                   run.grade_text(c.to, cp932(c.to_name)), c.direction);
    History::ValueText value;
    // Copied without a terminator, so size alone marks the end; a longer value in the table must
    // still fit text. The longest here is "1.66667", 7 bytes, and an empty value copies nothing.
    std::memcpy(value.text, c.value.data(), c.value.size());
    value.size = c.value.size();
    run.add_line(c.record, c.id, grades, run.reason_piece(c.before), value, run.reason_piece(c.after));
    added.add(noon(), c.record, c.id, c.from, cp932(c.from_name), c.to, cp932(c.to_name), c.direction,
              c.before + c.value + c.after);
  }
  run.commit();
  const std::string from_pieces = read("OTHERS/TIERRUN.HIS");
  // Without this the second file would not start empty, and the comparison would take in the lines
  // of run as well.
  ASSERT_EQ(::unlink("OTHERS/TIERRUN.HIS"), 0);
  added.commit();
  EXPECT_EQ(from_pieces, read("OTHERS/TIERRUN.HIS"));
  // Equal files could be equally wrong or both empty, so two lines are looked for by their text.
  // This ID is eight bytes, 88 EA 94 CA 8F ED 98 41, that make four characters; the last byte is
  // also an ASCII 'A', which a copy byte by byte would show.
  EXPECT_NE(from_pieces.find("2026-12-21 04:30:02\t1000\t一般常連\t1 x\t2 y\tup\t"), std::string::npos);
  EXPECT_NE(from_pieces.find("\t99\tPC?S?1\t"), std::string::npos);
}

TEST(HistoryLine, SmallWholeNumbersHaveTheirDecimalDigits) {
  char digits[16];
  for (uint32_t v = 0; v < 1000000; ++v) {
    // The length comes from the returned end pointer, so nothing depends on a terminator in
    // digits. The largest number tried, 999999, needs six of the 16 bytes.
    const std::string_view written(digits, static_cast<size_t>(write_small_whole(digits, v) - digits));
    if (written != std::to_string(v)) {
      ADD_FAILURE() << v << " written " << written;
      // One failure is enough: a broken routine could otherwise report up to a million.
      break;
    }
  }
}

}  // namespace
}  // namespace tier
