#include "common/files.h"

#include <cstring>

#include "common/errors.h"
#include "common/testdir.h"

namespace tier {
namespace {

using Files = InScratchDir;

TEST_F(Files, RecordFileCreatesMissingFileAndNeverTruncates) {
  { RecordFile f("A.DAT", 4, 1); }
  EXPECT_TRUE(exists("A.DAT"));
  EXPECT_EQ(read("A.DAT"), "");
  write("B.DAT", "0123456789");
  { RecordFile f("B.DAT", 4, 1); }
  EXPECT_EQ(read("B.DAT"), "0123456789");
}

TEST_F(Files, RecordReadPadsShortRecordAndRaisesPastTheEnd) {
  write("B.DAT", "0123456789");
  RecordFile f("B.DAT", 4, 1);
  uint8_t buf[4] = {9, 9, 9, 9};
  f.read(3, buf, 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), std::string("89\0\0", 4));
  EXPECT_EQ(raised([&] { f.read(4, buf, 7); }), std::make_pair(int{err_no_data}, 7u));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), std::string(4, '\0'));  // cleared first
}

TEST_F(Files, RecordWriteGrowsFileAndKeepsTheRest) {
  write("B.DAT", "0123456789");
  RecordFile f("B.DAT", 4, 1);
  const uint8_t rec[4] = {'a', 'b', 'c', 'd'};
  f.write(1, rec, 2);
  f.write(4, rec, 2);
  f.close(3);
  EXPECT_EQ(read("B.DAT"), "abcd456789" + std::string(2, '\0') + "abcd");
}

TEST_F(Files, OpenFailuresMapToErrorNumbers) {
  EXPECT_EQ(raised([] { RecordFile f("NO/SUCH.DAT", 4, 16); }), std::make_pair(int{err_not_found}, 16u));
  EXPECT_EQ(raised([] { TextFileReader f("MISSING.TXT", 7, 11); }), std::make_pair(int{err_not_found}, 7u));
  make_dir("D.DAT");
  EXPECT_EQ(raised([] {
              TextFileReader f("D.DAT", 7, 11);
              std::string buf;
              f.read_more(buf);
            }).second,
            11u);  // reading a directory fails at the read
}

TEST_F(Files, ReplaceTextFileWritesLinesAndEofByteAndKeepsMode) {
  write("L.TXT", "old");
  chmod("L.TXT", 0640);
  const std::string lines[] = {"a", "", "b c"};
  replace_text_file("L.TXT", lines, 3, {1, 2, 3});
  EXPECT_EQ(read("L.TXT"), "a\r\n\r\nb c\r\n\x1a");
  struct stat st;
  ASSERT_EQ(stat("L.TXT", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(exists(".L.TXT.new"));
}

TEST_F(Files, ReplaceTextFileFailureLeavesOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores file modes";
  make_dir("RO");
  write("RO/L.TXT", "old");
  chmod("RO", 0555);
  const auto err = raised([] {
    const std::string l[] = {"new"};
    replace_text_file("RO/L.TXT", l, 1, {125, 127, 129});
  });
  chmod("RO", 0755);
  EXPECT_EQ(err, std::make_pair(int{err_access_denied}, 125u));
  EXPECT_EQ(read("RO/L.TXT"), "old");
}

TEST_F(Files, WriteTextFileEmptiesAndEnds) {
  write("E.ERR", "a much longer earlier line");
  write_text_file("E.ERR", "ERR 1 2\r\n", {1, 2, 3});
  EXPECT_EQ(read("E.ERR"), "ERR 1 2\r\n\x1a");
}

}  // namespace
}  // namespace tier

namespace tier {
namespace {

// Reading ahead must give exactly what record-by-record reads give, also
// after writes and at a short last record.
TEST_F(Files, ReadAheadMatchesPlainReads) {
  std::string bytes;
  for (int i = 0; i < 10 * 7 + 3; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  write("P.DAT", bytes);
  write("Q.DAT", bytes);
  RecordFile plain("P.DAT", 7, 1);
  RecordFile ahead("Q.DAT", 7, 1);
  ahead.set_read_ahead(20);  // not a multiple of the record length
  const uint8_t mark[7] = {'#', '#', '#', '#', '#', '#', '#'};
  for (uint32_t n = 1; n <= 12; ++n) {
    uint8_t a[7], b[7];
    const auto ea = raised([&] { plain.read(n, a, 5); });
    const auto eb = raised([&] { ahead.read(n, b, 5); });
    ASSERT_EQ(ea, eb) << n;
    if (ea.first) {
      EXPECT_EQ(ea.first, int{err_no_data});
      continue;
    }
    EXPECT_EQ(std::memcmp(a, b, 7), 0) << n;
    if (n % 2) {
      plain.write(n, mark, 6);
      ahead.write(n, mark, 6);
      plain.read(n, a, 5);
      ahead.read(n, b, 5);
      EXPECT_EQ(std::memcmp(a, b, 7), 0) << n;
    }
  }
  plain.close(3);
  ahead.close(3);
  EXPECT_EQ(read("P.DAT"), read("Q.DAT"));
  EXPECT_EQ(read("Q.DAT").size(), 11u * 7);  // the short last record was written whole
}

}  // namespace
}  // namespace tier

namespace tier {
namespace {

// Only the bytes asked for are written; a short last record is made whole and
// a record past the current end (the file was cut) is not written at all.
TEST_F(Files, WritePartLeavesTheRestAndNeverGrowsACutFile) {
  write("M.DAT", "aaaaaaabbbbbbbccc");  // two records of 7 bytes and a short third
  RecordFile f("M.DAT", 7, 1);
  const uint8_t rec[7] = {'0', '1', '2', '3', '4', '5', '6'};
  EXPECT_TRUE(f.write_part(1, rec, 2, 4, 9));
  EXPECT_TRUE(f.write_part(3, rec, 1, 2, 9));  // short: written to the record's end
  EXPECT_FALSE(f.write_part(5, rec, 1, 2, 9));
  f.close(3);
  EXPECT_EQ(read("M.DAT"), "aa23aaabbbbbbbc123456");
}

// In a scan with read-ahead, the end a write relies on is the one the window
// met when it was read: a record it holds whole is written without a look at
// the file; one it read short is made whole; one past it is looked for in the
// file as it is now.
TEST_F(Files, WritePartTakesTheEndTheWindowMet) {
  write("M.DAT", "aaaaaaabbbbbbbccc");
  RecordFile f("M.DAT", 7, 1);
  f.set_read_ahead(70);
  uint8_t rec[7];
  f.read(3, rec, 2);
  EXPECT_TRUE(f.last_read_short());
  f.read(1, rec, 2);
  EXPECT_FALSE(f.last_read_short());
  const uint8_t mine[7] = {'0', '1', '2', '3', '4', '5', '6'};
  EXPECT_TRUE(f.write_part(3, mine, 1, 2, 9));   // short when read: written to its end
  EXPECT_FALSE(f.write_part(4, mine, 1, 2, 9));  // past the end
  write("M.DAT", std::string(35, 'z'));          // grown behind the window's back
  EXPECT_TRUE(f.write_part(5, mine, 1, 2, 9));   // past the window: the file's size now
  f.close(3);
  EXPECT_EQ(read("M.DAT"), std::string(29, 'z') + "1" + std::string(5, 'z'));
}

TEST_F(Files, LinksAreFollowedOnlyWhenRootOrTheUserOwnsThem) {
  write("REAL.DAT", "real");
  ASSERT_EQ(symlink("REAL.DAT", "MINE.DAT"), 0);
  { RecordFile f("MINE.DAT", 4, 1); }  // our own link: followed
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user needs root to make";
  ASSERT_EQ(symlink("REAL.DAT", "THEIRS.DAT"), 0);
  ASSERT_EQ(lchown("THEIRS.DAT", 65534, 65534), 0);
  EXPECT_EQ(raised([] { RecordFile f("THEIRS.DAT", 4, 68); }), std::make_pair(int{err_access_denied}, 68u));
  make_dir("D");
  ASSERT_EQ(symlink("D", "LD"), 0);
  ASSERT_EQ(lchown("LD", 65534, 65534), 0);
  EXPECT_EQ(raised([] { TextFileReader f("LD/X.TXT", 7, 11); }), std::make_pair(int{err_access_denied}, 7u));
  // A log is never written through a link, whoever owns it.
  EXPECT_EQ(raised([] {
              write_text_file("MINE.DAT", "x", {1, 2, 3});
            }),
            std::make_pair(int{err_access_denied}, 1u));
  EXPECT_EQ(read("REAL.DAT"), "real");
}

TEST_F(Files, ReplaceThroughALinkReplacesWhereItLeadsWithPermissionBitsOnly) {
  make_dir("DISK");
  write("DISK/L.TXT", "old");
  chmod("DISK/L.TXT", 04755);
  ASSERT_EQ(symlink("DISK/L.TXT", "L.TXT"), 0);
  const std::string lines[] = {"n"};
  replace_text_file("L.TXT", lines, 1, {1, 2, 3});
  struct stat st;
  ASSERT_EQ(lstat("L.TXT", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read("DISK/L.TXT"), "n\r\n\x1a");
  ASSERT_EQ(stat("DISK/L.TXT", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(exists("DISK/.L.TXT.new"));
}

}  // namespace
}  // namespace tier
