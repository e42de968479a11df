#include "tierrun/run.h"

#include <fcntl.h>
#include <unistd.h>

#include "board/testdir.h"
#include "console/console.h"
#include "console/text.h"

namespace tier::run {
namespace {

using Applying = InScratchDir;

std::string grade_record(int16_t kind_and_order) {
  // Thresholds every member passes: only the order decides.
  const int16_t f[10] = {kind_and_order, 0, 32767, -32768, 0, -32768, 0, -32768, -32768, 0};
  std::string r(32, '\0');
  for (size_t i = 0; i < 10; ++i) {
    const auto v = static_cast<uint16_t>(f[i]);
    r[2 * i] = static_cast<char>(v & 0xFF);
    r[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return r;
}

std::string member(const std::string& id, uint16_t mask, char fill) {
  using namespace member_field;
  std::string r(member_record_size, fill);  // every byte not decoded carries the fill byte
  r[id_d] = static_cast<char>(id.size());
  r.replace(id_d + 1, id.size(), id);
  r[pword_d] = 0;                                          // no password: a wired member
  r[handle_d] = 0;                                         // no handle
  for (size_t k = acc_d; k < dltime_d + 2; ++k) r[k] = 0;  // accesses, posts, uploads, downloads 0
  r[rank_d] = static_cast<char>(mask & 0xFF);
  r[rank_d + 1] = static_cast<char>(mask >> 8);
  return r;
}

// The record write of a run without a terminal: the new mask, and no other byte changed.
TEST_F(Applying, RecordWriteChangesOnlyTheGradeBytes) {
  make_dir("OTHERS");
  write("OTHERS/FLAGS.TXT", "000>A\r\n001>B\r\n002>C\r\n\x1a");
  // Grade 0 wired order 1, grade 1 wired order 2, grade 2 outside every sequence.
  std::string table = grade_record(11) + grade_record(12) + grade_record(0);
  for (int g = 3; g < 16; ++g) table += grade_record(0);
  write("OTHERS/TIERRUN.DAT", table);
  const std::string users = member("M1", 0x0001 | 0x0004, '\x5a') + member("M2", 0x0004, '\x6b') +
                            member("M3", 0x8002, '\x7c').substr(0, 95);  // a short last record
  write("OTHERS/USER.DAT", users);

  const int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  const int report = ::open("report.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(report, 0);
  {
    Console console(null, report);
    console.setup(Console::Mode::batch);
    const std::tm now = time_at(2026, 12, 21);
    Applier applier(console, now, RunMode::update);
    applier.load();
    EXPECT_NO_THROW(applier.scan());  // the end of the file ends the scan, no error
    EXPECT_EQ(applier.counts().read, 3u);
    EXPECT_EQ(applier.counts().written, 2u);
    console.restore();
  }
  ::close(report);
  ::close(null);
  const std::string shown = read("report.txt");
  for (const char* line : {"(    1)  M1", "(    2)  M2", "(    3)  M3"})
    EXPECT_NE(shown.find(line), std::string::npos) << line << " in " << shown;
  std::string want = users;
  want[93] = 0x06;  // M1: grade 0 climbs to grade 1, grade 2 kept
  want[98 * 2 + 93] = 0x02;
  want[98 * 2 + 94] = static_cast<char>(0x80);  // M3: grade 1 kept at the top; grade 15 kept
  want += std::string(3, '\0');                 // the short record made whole
  EXPECT_EQ(read("OTHERS/USER.DAT"), want);     // M2 holds no managed grade: not written
}

// A record that holds two managed grades and keeps the higher one: its mask
// is rewritten without the lower bit, and the history, which holds changes
// of grade, gets no line for it.
TEST_F(Applying, TwoManagedGradesWhoseHighestStaysAreRewrittenWithoutAHistoryLine) {
  make_dir("OTHERS");
  write("OTHERS/FLAGS.TXT", "000>A\r\n001>B\r\n\x1a");
  // Grade 0 wired order 1, grade 1 wired order 2: every member climbs to grade 1.
  std::string table = grade_record(11) + grade_record(12);
  for (int g = 2; g < 16; ++g) table += grade_record(0);
  write("OTHERS/TIERRUN.DAT", table);
  write("OTHERS/USER.DAT", member("TWO", 0x0003, '\x11') + member("ONE", 0x0001, '\x22'));

  const int null = ::open("/dev/null", O_RDWR);
  ASSERT_GE(null, 0);
  {
    Console console(null, null);
    Applier applier(console, time_at(2026, 12, 21, 4, 30, 2), RunMode::update);
    applier.load();
    EXPECT_NO_THROW(applier.scan());
    applier.commit_history();
    EXPECT_EQ(applier.counts().written, 2u);
    EXPECT_EQ(applier.counts().unchanged, 1u);
    applier.end_journal();
  }
  ::close(null);
  const std::string users = read("OTHERS/USER.DAT");
  EXPECT_EQ(users[93], 0x02);  // TWO: grade 0's bit gone, grade 1 kept
  EXPECT_EQ(users[98 + 93], 0x02);
  EXPECT_EQ(read("OTHERS/TIERRUN.HIS"),
            "2026-12-21 04:30:02\t2\tONE\t0 A\t1 B\tup\ttop of the sequence reached (order 2)\n");
}

// The end of the member file ends the scan wherever it falls: at once, inside
// a batch, on a batch's last record (the next batch reads nothing), or just
// after it.
TEST_F(Applying, TheEndOfTheMemberFileEndsTheScanWhereverItFalls) {
  make_dir("OTHERS");
  write("OTHERS/FLAGS.TXT", "000>A\r\n001>B\r\n\x1a");
  std::string table = grade_record(11) + grade_record(12);
  for (int g = 2; g < 16; ++g) table += grade_record(0);
  write("OTHERS/TIERRUN.DAT", table);
  const int null = ::open("/dev/null", O_RDWR);
  ASSERT_GE(null, 0);
  {
    Console console(null, null);
    for (const uint32_t members : {0u, 1u, 3u, batch_members, batch_members + 1}) {
      std::string users;
      for (uint32_t n = 0; n < members; ++n) users += member("M" + std::to_string(n), 0x0001, 'x');
      write("OTHERS/USER.DAT", users);
      Applier applier(console, time_at(2026, 12, 21), RunMode::dry_run, Report::none);
      applier.load();
      EXPECT_NO_THROW(applier.scan()) << members;
      EXPECT_EQ(applier.counts().read, members) << members;
      EXPECT_EQ(applier.counts().climbed, members) << members;
    }
  }
  ::close(null);
}

}  // namespace
}  // namespace tier::run
