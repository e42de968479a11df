#include "tierrun/history.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "board/encoding.h"
#include "board/testdir.h"
#include "grading/evaluate.h"

namespace tier::run {
namespace {

std::tm noon() { return time_at(2026, 12, 21, 4, 30, 2); }

TEST(HistoryLine, TheSeventhFieldIsTheReasonInUtf8WithoutControls) {
  Grades g;
  g.names[3] = cp932("古参");
  g.order[3] = 4;
  g.top_order[1] = 4;
  g.sequence[1][4] = 3;
  Climb stopped;
  stopped.new_grade = 2;
  stopped.stopped_order = 4;
  stopped.failed = tier::Test::accesses;
  stopped.value = 85;
  stopped.threshold = 200;
  std::string reason = "left over";  // the caller's buffer, used again
  reason.clear();
  append_climb_reason(reason, g, 1, stopped);
  EXPECT_EQ("  " + reason, climb_note(g, 1, stopped));
  const History history(history_text_table(), 0);
  const std::string line =
      history.line(noon(), 13, "PCS00013", 0, cp932("新規"), 2, cp932("常連"), "up", reason);
  EXPECT_EQ(line, "2026-12-21 04:30:02\t13\tPCS00013\t0 新規\t2 常連\tup\torder 4 → 古参: 通算AC 85 < 200");
  // A tab or line end in the reason cannot make another field or line.
  EXPECT_EQ(history.line(noon(), 1, "A", 1, "x", 2, "y", "down", "a\tb\nc"),
            "2026-12-21 04:30:02\t1\tA\t1 x\t2 y\tdown\ta?b?c");
}

TEST(HistoryLine, FieldsAreUtf8AndAControlInAnIdNeverSplitsTheLine) {
  const std::tm when = time_at(2026, 12, 21, 4, 30);
  // "\x8f\xed\x98\x41" is 常連 in CP932; the ID holds a tab and a NUL.
  const std::string id(
      "PC\tS\0"
      "12",
      7);
  const std::string line = History(history_text_table(), 0)
                               .line(when, 12, id, 1, "\x88\xea\x94\xca", 2, "\x8f\xed\x98\x41", "up",
                                     "order 3\t\x8f\xed\x98\x41");
  EXPECT_EQ(line, "2026-12-21 04:30:00\t12\tPC?S?12\t1 一般\t2 常連\tup\torder 3?常連");
}

class HistoryFiles : public InScratchDir {
 protected:
  void SetUp() override {
    InScratchDir::SetUp();
    // history_files opens this directory and raises an error when it cannot.
    make_dir("OTHERS");
  }
  static void write_gz(const std::string& path, const std::string& bytes) {
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    // gzclose writes the remaining data and the gzip trailer, so the file is complete only when it
    // succeeds.
    ASSERT_EQ(gzclose(gz), Z_OK);
  }
  static std::vector<std::string> lines_of(const std::string& path, bool& whole) {
    std::vector<std::string> lines;
    // Each view is copied because it points into a buffer the reader uses again.
    whole = read_history_file(path, [&](std::string_view l) { lines.emplace_back(l); });
    return lines;
  }
};

TEST_F(HistoryFiles, RotatedFilesComeOldestFirstWhateverTheirCase) {
  // The order goes by number, so 10 comes before 3, where sorting as text would put it next to 1.
  // Of 3 and 3.gz the plain file is taken. The suffixes x and 0 are refused, and TIERRUN.HISTORY
  // has no dot after the stem.
  for (const char* name : {"TIERRUN.HIS", "TIERRUN.HIS.1", "TIERRUN.HIS.3", "TIERRUN.HIS.3.gz",
                           "TIERRUN.HIS.x", "TIERRUN.HIS.0", "TIERRUN.HISTORY", "TIERRUN.JNL"})
    write(std::string("OTHERS/") + name, "");
  write_gz("OTHERS/tierrun.his.2.gz", "");
  write_gz("OTHERS/TIERRUN.HIS.10.gz", "");
  EXPECT_EQ(history_files(), (std::vector<std::string>{"OTHERS/TIERRUN.HIS.10.gz", "OTHERS/TIERRUN.HIS.3",
                                                       "OTHERS/tierrun.his.2.gz", "OTHERS/TIERRUN.HIS.1",
                                                       "OTHERS/TIERRUN.HIS"}));
}

// One history line of the given day.
std::string line_of(const char* day) { return std::string(day) + " 04:30:02\t1\tPCS00001\t0 A\t1 B\tup\n"; }

TEST_F(HistoryFiles, FilesRotatedByDateComeInDateOrderAndEachWayOfRotatingAsOneRun) {
  // The board was rotated one way and then the other: the run of files
  // whose oldest one begins earlier goes first, each run in its own order.
  const struct {
    const char* what;
    const char* numbered_from;  // the first line of the oldest numbered file (null: it has none)
    const char* dated_from;     // the first line of the oldest dated file
    bool numbered_first;
  } cases[] = {
      {"by number, then dateext switched on", "2026-09-01", "2026-11-01", true},
      {"by date, then dateext switched off", "2026-11-01", "2026-09-01", false},
      {"the oldest numbered file holds no whole line", nullptr, "2026-09-01", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::system("rm -rf OTHERS"), 0);
    make_dir("OTHERS");
    write_gz("OTHERS/TIERRUN.HIS.2.gz", c.numbered_from ? line_of(c.numbered_from) : "");
    write("OTHERS/TIERRUN.HIS.1", line_of("2026-12-01"));
    write_gz("OTHERS/TIERRUN.HIS-20261201.gz", line_of(c.dated_from));
    write("OTHERS/tierrun.his-20270101", line_of("2026-12-02"));
    // A compression under way: the plain file is whole, the compressed one may not be.
    write("OTHERS/TIERRUN.HIS-20270201", line_of("2027-01-02"));
    write("OTHERS/TIERRUN.HIS-20270201.gz", "");
    write("OTHERS/TIERRUN.HIS", line_of("2027-02-02"));
    // No rotated file of the history: no day, no such day, a day of 7 digits, other endings.
    for (const char* other :
         {"TIERRUN.HIS-", "TIERRUN.HIS-20270230", "TIERRUN.HIS-2027010", "TIERRUN.HIS-20270101.bak",
          "TIERRUN.HIS_20270101", "TIERRUN.HIS-2027-01-01", "TIERRUN.JNL-20270101"})
      write(std::string("OTHERS/") + other, line_of("2020-01-01"));
    const std::vector<std::string> numbered = {"OTHERS/TIERRUN.HIS.2.gz", "OTHERS/TIERRUN.HIS.1"};
    const std::vector<std::string> dated = {"OTHERS/TIERRUN.HIS-20261201.gz", "OTHERS/tierrun.his-20270101",
                                            "OTHERS/TIERRUN.HIS-20270201"};
    std::vector<std::string> want = c.numbered_first ? numbered : dated;
    for (const std::string& f : c.numbered_first ? dated : numbered) want.push_back(f);
    want.push_back("OTHERS/TIERRUN.HIS");
    EXPECT_EQ(history_files(), want);
  }
}

TEST(HistorySince, OnlyADayOfTheCalendarWrittenYyyyMmDd) {
  for (const char* day : {"2026-12-21", "2024-02-29", "2000-02-29", "2026-01-31", "2026-04-30", "1999-12-31"})
    EXPECT_TRUE(is_calendar_day(day)) << day;
  for (const char* bad : {"2026-02-29", "1900-02-29", "2100-02-29", "2026-04-31", "2026-13-01", "2026-00-10",
                          "2026-12-00", "2026-12-32", "2026-1-5", "20261221", "2026/12/21", "2026-12-21 ",
                          " 2026-12-21", "2026-12-21x", "26-12-21", "２０２６-12-21", "yesterday", ""}) {
    EXPECT_FALSE(is_calendar_day(bad)) << bad;
    EXPECT_NE(since_refusal(bad), nullptr) << bad;
  }
  EXPECT_EQ(since_refusal("2026-12-21"), nullptr);
}

TEST_F(HistoryFiles, OnlyRotatedFilesAreReadAndNoneAtAllIsAnError) {
  write("OTHERS/TIERRUN.HIS.1", "");
  EXPECT_EQ(history_files(), std::vector<std::string>{"OTHERS/TIERRUN.HIS.1"});
  ASSERT_EQ(std::remove("OTHERS/TIERRUN.HIS.1"), 0);
  EXPECT_EQ(raised([] { history_files(); }), (std::pair<int, unsigned>{err_not_found, 151}));
}

TEST_F(HistoryFiles, PlainAndCompressedFilesGiveTheirWholeLines) {
  const std::string text = "one\ntwo\r\nthree\n";
  write("OTHERS/TIERRUN.HIS", text + "cut sh");
  write_gz("OTHERS/TIERRUN.HIS.2.gz", text);
  bool whole = false;
  EXPECT_EQ(lines_of("OTHERS/TIERRUN.HIS", whole), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_FALSE(whole);  // the cut last line is not passed on
  EXPECT_EQ(lines_of("OTHERS/TIERRUN.HIS.2.gz", whole), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(whole);
  // Many pieces: a line that spans two reads stays one line.
  std::string big;
  // About 209,000 bytes come in pieces of 65,536, and no piece ends at a line end, so the reader
  // has to carry the start of a line over to the next read.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  write_gz("OTHERS/TIERRUN.HIS.3.gz", big);
  const auto many = lines_of("OTHERS/TIERRUN.HIS.3.gz", whole);
  ASSERT_EQ(many.size(), 20000u);
  EXPECT_EQ(many[12345], "line 12345");
  // A line far too long to be a history line is not held whole: it comes empty.
  write_gz("OTHERS/TIERRUN.HIS.4.gz", std::string(300000, 'x') + "\nafter\n" + std::string(300000, 'y'));
  // Both long runs pass the 64 KiB limit. The first has a line end and still counts as a line,
  // which keeps line numbers right; the second is the file's unfinished end and makes the result
  // false.
  EXPECT_EQ(lines_of("OTHERS/TIERRUN.HIS.4.gz", whole), (std::vector<std::string>{"", "after"}));
  EXPECT_FALSE(whole);
}

TEST_F(HistoryFiles, ACompressedFileCutOrDamagedIsAnError) {
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i * 7919) + "\n";
  write_gz("OTHERS/TIERRUN.HIS.2.gz", big);
  const std::string gz = read("OTHERS/TIERRUN.HIS.2.gz");
  write("OTHERS/TIERRUN.HIS.2.gz", gz.substr(0, gz.size() / 2));
  bool whole = false;
  // zlib hands over what it could uncompress and reports the early end through gzerror, so without
  // that check after the last read a cut file would look complete.
  EXPECT_EQ(raised([&] { lines_of("OTHERS/TIERRUN.HIS.2.gz", whole); }),
            (std::pair<int, unsigned>{err_no_data, 151}));
  std::string damaged = gz;
  // The damage starts beyond the ten-byte gzip header. With the header's first bytes spoilt, zlib
  // would take the file for plain text and pass it on unchanged.
  for (size_t i = 20; i < 60; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
  write("OTHERS/TIERRUN.HIS.2.gz", damaged);
  EXPECT_EQ(raised([&] { lines_of("OTHERS/TIERRUN.HIS.2.gz", whole); }).second, 151u);
  make_dir("OTHERS/TIERRUN.HIS");
  EXPECT_EQ(raised([&] { lines_of("OTHERS/TIERRUN.HIS", whole); }),
            (std::pair<int, unsigned>{err_access_denied, 151}));
}

}  // namespace
}  // namespace tier::run
