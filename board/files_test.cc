#include "board/files.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>

#include "board/errors.h"
#include "board/paths.h"
#include "board/testdir.h"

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

TEST_F(Files, AMissingDirectoryIsNamedWithTheDirectoryLookedIn) {
  const auto failure = [](const std::string& path) {
    try {
      RecordFile f(path, 4, 18, RecordFile::Access::existing);
    } catch (const RuntimeError& e) {
      return std::make_pair(e.number(), e.path() + ": " + e.reason());
    }
    return std::make_pair(0, std::string());
  };
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Started outside a board: the line names OTHERS/, not the file it was after.
  EXPECT_EQ(failure("OTHERS/TIER.LCK"),
            std::make_pair(int{err_not_found}, "OTHERS/: no such directory in " + std::string(cwd)));
  make_dir("OTHERS");
  EXPECT_EQ(failure("OTHERS/SUB/X.DAT"),
            std::make_pair(int{err_not_found}, "SUB/: no such directory in " + std::string(cwd) + "/OTHERS"));
  // Through a link the path stays the tool's, and the words say where it led.
  ASSERT_EQ(symlink("OTHERS/GONE", "DISK"), 0);
  EXPECT_EQ(failure("DISK/X.DAT"),
            std::make_pair(int{err_not_found},
                           "DISK/X.DAT: leads into " + std::string(cwd) + "/OTHERS, which has no GONE/"));
  // A missing file is still just that.
  EXPECT_EQ(failure("OTHERS/X.DAT"),
            std::make_pair(int{err_not_found}, std::string("OTHERS/X.DAT: no such file")));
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
  make_dir("RO");
  write("RO/L.TXT", "old");
  chmod("RO", 0555);
  const auto err = raised_as_user([] {  // root would ignore the directory's mode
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
// The end of the file by the result, read ahead or not: no error, the buffer cleared.
TEST_F(Files, RecordReadIfPresentSaysTheEndByItsResult) {
  write("E.DAT", "0123456789");
  for (const size_t ahead : {size_t{0}, size_t{8}}) {
    RecordFile f("E.DAT", 4, 1);
    if (ahead) f.set_read_ahead(ahead);
    uint8_t buf[4] = {9, 9, 9, 9};
    EXPECT_TRUE(f.read_if_present(3, buf, 7)) << ahead;
    EXPECT_TRUE(f.last_read_short()) << ahead;
    std::memset(buf, 9, sizeof buf);
    EXPECT_FALSE(f.read_if_present(4, buf, 7)) << ahead;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), std::string(4, '\0')) << ahead;
    EXPECT_FALSE(f.read_if_present(9, buf, 7)) << ahead;
  }
}

// A scan's in-line read gives what read_if_present gives: inside a window,
// across its edge (the window not a multiple of the record), at the short last
// record and past the end, read ahead or not.
TEST_F(Files, ReadInScanMatchesReadIfPresent) {
  std::string bytes;
  for (int i = 0; i < 10 * 7 + 3; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  write("S.DAT", bytes);
  for (const size_t ahead : {size_t{0}, size_t{20}, size_t{7 * 512}}) {
    RecordFile plain("S.DAT", 7, 1);
    RecordFile scan("S.DAT", 7, 1);
    if (ahead) {
      plain.set_read_ahead(ahead);
      scan.set_read_ahead(ahead);
    }
    for (uint32_t n = 1; n <= 13; ++n) {
      uint8_t a[7], b[7];
      std::memset(a, '?', sizeof a);
      std::memset(b, '!', sizeof b);
      const bool got_a = plain.read_if_present(n, a, 5);
      const bool got_b = scan.read_in_scan(n, b, 5);
      EXPECT_EQ(got_a, got_b) << ahead << " " << n;
      EXPECT_EQ(plain.last_read_short(), scan.last_read_short()) << ahead << " " << n;
      EXPECT_EQ(std::memcmp(a, b, 7), 0) << ahead << " " << n;
      EXPECT_EQ(got_b, n <= 11) << ahead << " " << n;
    }
  }
}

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

// Stored through a mapping, as a run writes the grade masks: only the bytes
// asked for change (another writer's bytes of the record, written after the
// read, stay); a short last record is still made whole by a write; a store
// into a page the file was cut off behind the window's back stores nothing,
// not even the bytes that lie below the cut, and never grows the file; after
// it the file's end is looked at again.
TEST_F(Files, StoresThroughTheMappingTouchOnlyTheirBytesAndNeverGrowACutFile) {
  constexpr size_t length = 100;  // 4096 lies in record 41, at its byte 96
  std::string bytes;
  for (size_t i = 0; i < 100 * length + 50; ++i) bytes += static_cast<char>('a' + i % 23);
  write("U.DAT", bytes);
  const uint8_t mine[length] = {};  // zeros: every byte stored shows
  {
    RecordFile f("U.DAT", length, 1);
    f.set_read_ahead(512 * length);
    f.write_through_mapping();
    uint8_t rec[length];
    for (uint32_t n = 1; n <= 101; ++n) f.read(n, rec, 2);
    EXPECT_TRUE(f.last_read_short());
    EXPECT_TRUE(f.write_part(101, mine, 93, 95, 9));  // short: written to the record's end
    for (uint32_t n = 1; n <= 101; ++n) f.read(n, rec, 2);
    EXPECT_FALSE(f.last_read_short());
    {
      RecordFile host("U.DAT", length, 1);  // the host's own bytes of record 3, after the read
      const uint8_t theirs[length] = {'H', 'H', 'H', 'H', 'H', 'H', 'H', 'H', 'H', 'H'};
      host.write_part(3, theirs, 0, 10, 1);
    }
    EXPECT_TRUE(f.write_part(3, mine, 93, 95, 9));
    ASSERT_EQ(::truncate("U.DAT", 4096), 0);
    EXPECT_FALSE(f.write_part(41, mine, 95, 97, 9));  // its last byte's page is gone
    EXPECT_FALSE(f.write_part(50, mine, 93, 95, 9));  // the end looked at again: past it
    EXPECT_TRUE(f.write_part(40, mine, 93, 95, 9));   // below it
    f.sync(9);
    f.close(3);
  }
  std::string want = bytes.substr(0, 4096);
  want.replace(2 * length, 10, "HHHHHHHHHH");
  for (const size_t at : {size_t{2} * length + 93, size_t{39} * length + 93}) want.replace(at, 2, 2, '\0');
  EXPECT_EQ(read("U.DAT"), want);  // record 101's bytes went with the cut
}

TEST_F(Files, LinksAreFollowedOnlyWhenRootOrTheUserOwnsThem) {
  write("REAL.DAT", "real");
  ASSERT_EQ(symlink("REAL.DAT", "MINE.DAT"), 0);
  { RecordFile f("MINE.DAT", 4, 1); }  // our own link: followed
  // A look without reading (O_PATH) sees what an open would: the file, not the link.
  const auto looked_at = [](const std::string& path) {
    const int fd = open_board_file(path, O_PATH, 68);
    struct stat st;
    const bool plain = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return plain;
  };
  EXPECT_TRUE(looked_at("MINE.DAT"));
  EXPECT_EQ(raised([] { close(open_own_file("MINE.DAT", O_PATH, 68)); }),
            std::make_pair(int{err_access_denied}, 68u));
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user needs root to make";
  make_dir("D");
  // The owner is the link's user; its group says nothing, so each row gives the
  // two different values.
  const struct {
    uid_t uid;
    gid_t gid;
    bool followed;
  } owners[] = {
      {0, 0, true},
      {0, 65534, true},
      {65534, 0, false},
      {65534, 65534, false},
  };
  int k = 0;
  for (const auto& o : owners) {
    SCOPED_TRACE(testing::Message() << "uid " << o.uid << " gid " << o.gid);
    const std::string file = "F" + std::to_string(k) + ".DAT", dir = "L" + std::to_string(k++);
    ASSERT_EQ(symlink("REAL.DAT", file.c_str()), 0);
    ASSERT_EQ(lchown(file.c_str(), o.uid, o.gid), 0);
    ASSERT_EQ(symlink("D", dir.c_str()), 0);
    ASSERT_EQ(lchown(dir.c_str(), o.uid, o.gid), 0);
    const std::pair<int, unsigned> refused{err_access_denied, 68u}, none{0, 0u};
    EXPECT_EQ(raised([&] { RecordFile f(file, 4, 68); }), o.followed ? none : refused);
    EXPECT_EQ(raised([&] { EXPECT_TRUE(looked_at(file)); }), o.followed ? none : refused);
    write("D/X.TXT", "x");
    EXPECT_EQ(raised([&] { TextFileReader f(dir + "/X.TXT", 68, 11); }), o.followed ? none : refused);
  }
  // A log is never written through a link, whoever owns it.
  EXPECT_EQ(raised([] {
              write_text_file("MINE.DAT", "x", {1, 2, 3});
            }),
            std::make_pair(int{err_access_denied}, 1u));
  EXPECT_EQ(read("REAL.DAT"), "real");
}

// A loop of links fails at once with the error of too many links, wherever
// the loop lies in the path; a chain as long as the system allows still works.
TEST_F(Files, LinkLoopsFailAtOnceAndLongChainsWork) {
  write("REAL.DAT", "real");
  make_dir("D");
  ASSERT_EQ(symlink("SELF", "SELF"), 0);
  ASSERT_EQ(symlink("B", "A"), 0);
  ASSERT_EQ(symlink("A", "B"), 0);
  ASSERT_EQ(symlink("LD", "LD"), 0);
  ASSERT_EQ(symlink("../SELF", "D/UP"), 0);
  // C0 -> C1 -> ... -> C40 -> REAL.DAT: 41 links; C1 starts a chain of 40.
  for (int i = 0; i <= 40; ++i) {
    const std::string to = i == 40 ? "REAL.DAT" : "C" + std::to_string(i + 1);
    ASSERT_EQ(symlink(to.c_str(), ("C" + std::to_string(i)).c_str()), 0);
  }
  const std::pair<int, unsigned> loop{error_from_errno(ELOOP), 16u};
  for (const char* path : {"SELF", "A", "LD/X.DAT", "D/UP", "./D/../A", "C0"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(raised([&] { RecordFile f(path, 4, 16); }), loop);
    EXPECT_EQ(raised([&] { TextFileReader f(path, 16, 17); }), loop);
    EXPECT_EQ(raised([&] {
                const std::string l[] = {"n"};
                replace_text_file(path, l, 1, {16, 17, 18});
              }),
              loop);
  }
  EXPECT_EQ(raised([] { RecordFile f("C1", 4, 16); }), std::make_pair(0, 0u));
  EXPECT_EQ(read("REAL.DAT"), "real");
}

// A file the tool writes for itself (a log, the journal, the history) is never
// taken when it is a second name of another file: writing it would change that file.
TEST_F(Files, SecondNamesOfOtherFilesAreNeverWrittenAsTheToolsOwn) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> write_it;
  } writers[] = {
      {"own plain file",
       [](const std::string& p) { ::close(open_own_plain_file(p, O_RDWR | O_CREAT | O_NONBLOCK, 9)); }},
      {"log",
       [](const std::string& p) {
         write_text_file(p, "ERR", {9, 10, 11});
       }},
      {"history",
       [](const std::string& p) {
         append_lines(p, "line\n", {9, 10, 11});
       }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.what);
    write("OTHER", "not ours");
    ASSERT_EQ(link("OTHER", "OWN"), 0);
    EXPECT_EQ(raised([&] { w.write_it("OWN"); }), std::make_pair(int{err_access_denied}, 9u));
    // Both names still lead to the one file, as they did: nothing was copied out of it either.
    struct stat st;
    ASSERT_EQ(stat("OWN", &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(read("OTHER"), "not ours");
    ASSERT_EQ(unlink("OWN"), 0);
    EXPECT_EQ(raised([&] { w.write_it("OWN"); }), std::make_pair(0, 0u));  // a name of its own is written
    ASSERT_EQ(unlink("OWN"), 0);
  }
}

TEST_F(Files, APlainFileForTheSysopIsCreatedWithItsModeReachedThroughALinkAndNothingElse) {
  constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK;
  const mode_t mask = ::umask(022);
  ::close(open_board_plain_file("REPORT", flags, 0640, 9));
  ::umask(077);
  ::close(open_board_plain_file("PRIVATE", flags, 0640, 9));
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(stat("REPORT", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat("PRIVATE", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The tool's own link (the sysop's layout) is followed, and the file it leads to appended to.
  make_dir("logs");
  write("logs/real", "before\n");
  ASSERT_EQ(symlink("logs/real", "LINKED"), 0);
  const int fd = open_board_plain_file("LINKED", flags, 0640, 9);
  ASSERT_EQ(::write(fd, "after\n", 6), 6);
  ::close(fd);
  EXPECT_EQ(read("logs/real"), "before\nafter\n");
  // A fifo (even one with a reader, so that the open would not fail) and a second name are refused.
  ASSERT_EQ(mkfifo("FIFO", 0600), 0);
  const int reader = ::open("FIFO", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(raised([&] { open_board_plain_file("FIFO", flags, 0640, 9); }),
            std::make_pair(int{err_access_denied}, 9u));
  ::close(reader);
  ASSERT_EQ(link("logs/real", "SECOND"), 0);
  EXPECT_EQ(raised([&] { open_board_plain_file("SECOND", flags, 0640, 9); }),
            std::make_pair(int{err_access_denied}, 9u));
  EXPECT_EQ(read("logs/real"), "before\nafter\n");
}

// While anyone holds a lock on the temporary file (another save), a save
// neither writes it nor renames it; it goes on once the lock is gone.
TEST_F(Files, ASaveWaitsWhileAnotherHoldsTheTemporaryFile) {
  write("L.TXT", "old");
  write(".L.TXT.new", "");
  const int other = ::open(".L.TXT.new", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // Shared is the weakest lock a second save could hold; a save must still wait for it.
  ASSERT_EQ(flock(other, LOCK_SH), 0);
  std::pair<int, unsigned> err{-1, 0};
  std::thread save([&] {
    err = raised([] {
      const std::string l[] = {"new"};
      replace_text_file("L.TXT", l, 1, {1, 2, 3});
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(read("L.TXT"), "old");
  EXPECT_EQ(read(".L.TXT.new"), "");
  ::close(other);
  save.join();
  EXPECT_EQ(err, std::make_pair(0, 0u));
  EXPECT_EQ(read("L.TXT"), "new\r\n\x1a");
  EXPECT_FALSE(exists(".L.TXT.new"));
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

// The board's directories held for the rest of a tool: each test lets them go.
class HeldBoard : public InScratchDir {
 protected:
  void TearDown() override {
    release_board_directories();
    InScratchDir::TearDown();
  }

  // Everything a tool does with OTHERS\name: the path mapped, a text read, a
  // record file created, a file replaced and lines appended.
  static std::string read_board_file(const std::string& dos_name) {
    TextFileReader f(map_path(dos_name), 1, 2);
    std::string text;
    while (f.read_more(text)) {
    }
    return text;
  }
};

TEST_F(HeldBoard, OthersAndTheBoardAreTheDirectoriesHeldWhateverIsRenamedAfter) {
  make_dir("others");
  write("others/User.Dat", "held");
  hold_board_directories();
  // The owner swaps another directory in under the name, with the exact name this time.
  ASSERT_EQ(rename("others", "OLD"), 0);
  make_dir("OTHERS");
  write("OTHERS/USER.DAT", "swapped in");
  EXPECT_EQ(map_path("OTHERS\\USER.DAT"), "others/User.Dat");  // names as found in the directory held
  EXPECT_EQ(read_board_file("OTHERS\\USER.DAT"), "held");
  { RecordFile f(map_path("OTHERS\\TIERRUN.DAT"), 4, 36); }
  replace_binary_file(map_path("OTHERS\\TIERRUN.JNL"), "j", {1, 2, 3});
  append_lines(map_path("OTHERS\\TIERRUN.HIS"), "h\n", {1, 2, 3});
  write_text_file(map_path("OTHERS\\TIERRUN.ERR"), "e", {1, 2, 3});
  EXPECT_TRUE(exists("OLD/TIERRUN.DAT") && exists("OLD/TIERRUN.JNL") && exists("OLD/TIERRUN.HIS") &&
              exists("OLD/TIERRUN.ERR"));
  EXPECT_EQ(read("OTHERS/USER.DAT"), "swapped in");
  struct stat st;
  EXPECT_NE(stat("OTHERS/TIERRUN.DAT", &st), 0);  // nothing made in the directory swapped in
  // The board directory is the one held too, not the working directory of the moment.
  make_dir("PROFILE");
  write("PROFILE/A.PRF", "");
  ASSERT_EQ(chdir("OTHERS"), 0);
  EXPECT_EQ(map_path("profile\\a.prf"), "PROFILE/A.PRF");
  EXPECT_EQ(read_board_file("OTHERS\\USER.DAT"), "held");
  const int fd = open_board_file(map_path("PROFILE"), O_RDONLY | O_DIRECTORY, 129);
  EXPECT_EQ(fstatat(fd, "A.PRF", &st, 0), 0);
  close(fd);
}

TEST_F(HeldBoard, AnOthersThatCouldNotBeHeldIsNeverLookedForAgain) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const auto failure = [](const std::string& dos_name, unsigned location) {
    try {
      RecordFile f(map_path(dos_name), 4, location);
    } catch (const RuntimeError& e) {
      return std::make_tuple(e.number(), e.location(), e.path() + ": " + e.reason());
    }
    return std::make_tuple(0, 0u, std::string());
  };
  // Missing when held, made after: every open below it fails as the first open would have.
  hold_board_directories();
  make_dir("OTHERS");
  write("OTHERS/USER.DAT", "made after");
  EXPECT_EQ(failure("OTHERS\\USER.DAT", 68),
            std::make_tuple(int{err_not_found}, 68u, "OTHERS/: no such directory in " + std::string(cwd)));
  EXPECT_EQ(failure("OTHERS\\TIERRUN.DAT", 36),
            std::make_tuple(int{err_not_found}, 36u, "OTHERS/: no such directory in " + std::string(cwd)));
  EXPECT_EQ(read("OTHERS/USER.DAT"), "made after");
  struct stat st;
  EXPECT_NE(stat("OTHERS/TIERRUN.DAT", &st), 0);
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user needs root to make";
  // A link the rule refuses when held: refused at every open, with that open's path and place.
  ASSERT_EQ(rename("OTHERS", "DISK"), 0);
  ASSERT_EQ(symlink("DISK", "OTHERS"), 0);
  ASSERT_EQ(lchown("OTHERS", 4242, 4242), 0);
  hold_board_directories();
  ASSERT_EQ(lchown("OTHERS", 0, 0), 0);
  const auto [number, location, words] = failure("OTHERS\\USER.DAT", 68);
  EXPECT_EQ(std::make_pair(number, location), std::make_pair(int{err_access_denied}, 68u));
  EXPECT_EQ(words.rfind("OTHERS/USER.DAT: 'OTHERS' is a link owned by uid 4242", 0), 0u) << words;
}

}  // namespace
}  // namespace tier
