#include "tierrun/journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "board/coding.h"
#include "board/mapguard.h"
#include "board/testdir.h"

namespace tier::run {
namespace {

class Journal : public InScratchDir {
 protected:
  void SetUp() override {
    InScratchDir::SetUp();
    make_dir("OTHERS");
  }

  // One run that writes records first..last (masks 1 → 2, the ID "PCSnnnnn").
  // The run's records are taken as written and on the disk: it ends "ended".
  static void run(std::time_t started, uint32_t first, uint32_t last) {
    JournalWriter w;
    for (uint32_t r = first; r <= last; ++r) add(w, started, r);
    w.sync();
    w.records_on_disk();
  }
  static void add(JournalWriter& w, std::time_t started, uint32_t r) {
    uint8_t id[9] = {8, 'P', 'C', 'S', 0, 0, 0, 0, 0};
    std::memcpy(id + 4, &r, 4);
    w.add(started, r, id, 1, 2, r % 2 == 0);
  }
  static std::vector<JournalRun> runs() {
    JournalReader r;
    r.open(false);
    return r.runs();
  }
};

TEST_F(Journal, RunsAreKeptInOrderAndEachUndoTakesTheNewestNotUndone) {
  run(1000, 1, 5);
  run(2000, 1, 3);
  JournalReader reader;
  reader.open(true);
  ASSERT_EQ(reader.runs().size(), 2u);
  EXPECT_EQ(reader.runs()[0].entries, 5u);
  EXPECT_EQ(reader.runs()[0].changed, 2u);
  EXPECT_EQ(reader.runs()[1].state, RunState::ended);
  const std::vector<JournalEntry> e = reader.entries(reader.runs()[1]);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[2].record, 3u);
  EXPECT_EQ(e[2].id[0], 8);
  EXPECT_EQ(e[2].id[4], 3);  // the ID's bytes as given, NULs and all
  EXPECT_EQ(reader.last_not_undone()->started, 2000);
  reader.mark_under_way(reader.runs()[1], 3000);
  reader.mark_undone(reader.runs()[1]);
  JournalReader again;
  again.open(false);
  EXPECT_EQ(again.runs()[1].state, RunState::undone);
  EXPECT_EQ(again.runs()[1].undone_at, 3000);
  EXPECT_EQ(again.last_not_undone()->started, 1000);
  // The file holds just what the runs wrote.
  EXPECT_EQ(read("OTHERS/TIERRUN.JNL").size(), 2 * 64 + 8 * 16u);
}

TEST_F(Journal, TheDigestsOfARunOutliveItsUndoMarksAndTheRewriteOfTheFile) {
  // Fifteen runs told no digests keep none, as those of an older tierrun.
  for (std::time_t t = 1000; t < 1015; ++t) run(t, 1, 1);
  {
    JournalWriter w;
    w.set_digests(0xdeadbeef, 0);  // a names digest of 0 is a digest too: byte 53 tells
    add(w, 2000, 1);
    w.sync();
    w.records_on_disk();
  }
  {
    JournalReader reader;
    reader.open(true);
    ASSERT_EQ(reader.runs().size(), 16u);
    reader.mark_under_way(reader.runs()[15], 3000);
    reader.mark_undone(reader.runs()[15]);
  }
  const std::string bytes = read("OTHERS/TIERRUN.JNL");
  const size_t at = 15 * (64 + 16);
  EXPECT_EQ(bytes.substr(at + 53, 11), std::string("\x01\0\0\xef\xbe\xad\xde\0\0\0\0", 11));
  EXPECT_EQ(bytes.substr(53, 11), std::string(11, '\0'));
  // The seventeenth run writes the file anew from what it read: the digests go with their run.
  run(4000, 1, 1);
  const std::vector<JournalRun> kept = runs();
  ASSERT_EQ(kept.size(), kept_runs + 1);
  const JournalRun& digested = kept[kept.size() - 2];
  EXPECT_EQ(digested.started, 2000);
  EXPECT_EQ(digested.state, RunState::undone);
  EXPECT_TRUE(digested.keeps_digests);
  EXPECT_EQ(digested.table_digest, 0xdeadbeefu);
  EXPECT_EQ(digested.names_digest, 0u);
  EXPECT_FALSE(kept.front().keeps_digests);
  EXPECT_FALSE(kept.back().keeps_digests);
}

TEST_F(Journal, ARunThatWritesNothingLeavesTheFileAsItWas) {
  run(1000, 1, 4);
  const std::string before = read("OTHERS/TIERRUN.JNL");
  { JournalWriter idle; }
  run(2000, 1, 0);
  EXPECT_EQ(read("OTHERS/TIERRUN.JNL"), before);
}

TEST_F(Journal, OnlyTheLastRunsAreKeptOnceTheyAreMany) {
  constexpr size_t promised = 8;  // the README: "keeps at least the last 8 runs that wrote records"
  for (int i = 0; i < 40; ++i) {
    run(1000 + i, 1, 2);
    const std::vector<JournalRun> kept = runs();
    EXPECT_LE(kept.size(), 2 * kept_runs);  // and so the file stays small
    EXPECT_GE(kept.size(), std::min<size_t>(static_cast<size_t>(i) + 1, promised));
    // the runs kept are the newest ones, oldest first, none missing between them
    for (size_t k = 0; k < kept.size(); ++k)
      EXPECT_EQ(kept[k].started, 1000 + i - static_cast<int>(kept.size() - 1 - k))
          << "run " << i << ", kept " << k;
  }
  EXPECT_EQ(runs().back().started, 1039);
}

TEST_F(Journal, AKilledRunIsTrimmedByTheNextAndStaysUndoable) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // a run killed after the sync of two entries: its end never comes
    auto* w = new JournalWriter;
    add(*w, 1000, 1);
    add(*w, 1000, 2);
    w->sync();
    add(*w, 1000, 3);  // not stored yet, so its record cannot have been written
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  std::vector<JournalRun> killed = runs();
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0].state, RunState::running);
  EXPECT_EQ(killed[0].entries, 2u);
  EXPECT_EQ(killed[0].capacity, 9999u);
  run(2000, 1, 1);
  const std::vector<JournalRun> after = runs();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].capacity, 2u);
  EXPECT_EQ(after[0].state, RunState::running);
  EXPECT_EQ(read("OTHERS/TIERRUN.JNL").size(), 2 * 64 + 3 * 16u);
}

// What the board's owner may do to the file under a running run; each stops
// the run at the next store of its entries, before their records are written.
TEST_F(Journal, AJournalChangedUnderTheRunStopsItAtTheNextStore) {
  struct Case {
    const char* what;
    off_t cut_to;   // -1: not cut
    off_t poke_at;  // -1: nothing rewritten
  } cases[] = {
      {"cut to nothing (its pages gone)", 0, -1},           {"cut inside the entries written", 64 + 16, -1},
      {"a larger count written into the header", -1, 12},   {"the start time rewritten", -1, 24},
      {"the last entry stored rewritten", -1, 64 + 16 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink("OTHERS/TIERRUN.JNL");
    JournalWriter w;
    add(w, 1000, 1);
    add(w, 1000, 2);
    w.sync();
    const int fd = ::open("OTHERS/TIERRUN.JNL", O_RDWR);
    ASSERT_GE(fd, 0);
    if (c.cut_to >= 0) {
      ASSERT_EQ(::ftruncate(fd, c.cut_to), 0);
    }
    if (c.poke_at >= 0) {
      ASSERT_EQ(::pwrite(fd, "\x77\x77", 2, c.poke_at), 2);
    }
    ::close(fd);
    add(w, 1000, 3);
    add(w, 1000, 4);
    EXPECT_EQ(raised([&] { w.sync(); }), std::make_pair(int{err_no_data}, loc::open_journal));
    EXPECT_EQ(w.entries(), 2u) << "the entries refused are dropped";
  }
  // A store that comes when the entries waiting fill their room checks the same.
  ::unlink("OTHERS/TIERRUN.JNL");
  JournalWriter w;
  add(w, 1000, 1);
  w.sync();
  ASSERT_EQ(::truncate("OTHERS/TIERRUN.JNL", 64), 0);
  for (uint32_t r = 2; r <= JournalWriter::pending_room + 1; ++r) add(w, 1000, r);
  EXPECT_EQ(raised([&] { add(w, 1000, JournalWriter::pending_room + 2); }),
            std::make_pair(int{err_no_data}, loc::open_journal));
  EXPECT_EQ(w.entries(), 1u);
}

TEST_F(Journal, ACutFoundAfterOutputStopsTheRunToo) {
  JournalWriter w;
  add(w, 1000, 1);
  EXPECT_EQ(raised([&] { w.check(); }), std::make_pair(0, 0u));
  ASSERT_EQ(::truncate("OTHERS/TIERRUN.JNL", 64 + 16 * 2), 0);  // the page being written stays
  EXPECT_EQ(raised([&] { w.check(); }), std::make_pair(int{err_no_data}, loc::open_journal));
}

TEST_F(Journal, BytesThatAreNoRunsAreToldApartFromARunNeverBegun) {
  run(1000, 1, 2);
  run(2000, 1, 2);
  std::string bytes = read("OTHERS/TIERRUN.JNL");
  std::string blank = bytes + std::string(200, '\0');  // a run killed before its header was whole
  write("OTHERS/TIERRUN.JNL", blank);
  {
    JournalReader r;
    r.open(false);
    EXPECT_EQ(r.runs().size(), 2u);
    EXPECT_FALSE(r.damaged());
  }
  // Bytes that only begin as that room does are damage, and so is more than one section's room.
  for (const std::string& tail : {std::string(8, '\0') + "not a run", std::string(64, '\0') + "\x01",
                                  std::string(64 + 16 * 9999 + 1, '\0')}) {
    write("OTHERS/TIERRUN.JNL", bytes + tail);
    JournalReader r;
    r.open(false);
    EXPECT_EQ(r.runs().size(), 2u);
    EXPECT_TRUE(r.damaged()) << tail.size();
  }
  write("OTHERS/TIERRUN.JNL", bytes + std::string(64 + 16 * 9999, '\0'));
  {
    JournalReader r;
    r.open(false);
    EXPECT_FALSE(r.damaged());
  }
  bytes[64 + 2 * 16 + 12] = 0x70;  // the second run counts past its room
  write("OTHERS/TIERRUN.JNL", bytes);
  JournalReader r;
  r.open(false);
  EXPECT_EQ(r.runs().size(), 1u);
  EXPECT_TRUE(r.damaged());
  // The next run keeps the whole runs before the damage and says how much it dropped.
  JournalWriter w;
  add(w, 3000, 1);
  EXPECT_EQ(w.dropped_bytes(), 64 + 2 * 16u);
  w.end();
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(Journal, AfterSeventeenRunsTheLastNineAreKept) {
  // Sixteen runs are added in place; the seventeenth writes the file anew
  // with the last kept_runs of them, then adds its own.
  for (int i = 0; i < 17; ++i) run(1000 + i, 1, 2);
  std::vector<std::time_t> kept;
  for (const JournalRun& r : runs()) kept.push_back(r.started);
  EXPECT_EQ(kept, (std::vector<std::time_t>{1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015, 1016}));
}

// The store that counts a batch's entries comes after the stores of their
// bytes: a store into a page the file no longer backs faults, and what was
// stored before it stays. So a batch whose last entries are cut off at the
// page after the header's is not counted, not even the entry that fits.
TEST_F(Journal, TheHeaderNeverCountsAnEntryWhoseBytesAreNotStored) {
  const auto page = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
  const uint32_t fit = (page - 64) / 16;  // entries in the header's page
  JournalWriter w;
  for (uint32_t r = 1; r < fit; ++r) add(w, 1000, r);
  w.sync();
  ASSERT_EQ(::truncate("OTHERS/TIERRUN.JNL", page), 0);
  for (uint32_t r = fit; r <= fit + 2; ++r) add(w, 1000, r);  // the first still fits in the page
  EXPECT_EQ(raised([&] { w.sync(); }), std::make_pair(int{err_no_data}, loc::open_journal));
  const std::string bytes = read("OTHERS/TIERRUN.JNL");
  ASSERT_EQ(bytes.size(), page);
  EXPECT_EQ(get_u32(reinterpret_cast<const uint8_t*>(bytes.data()) + 12), fit - 1);
  EXPECT_EQ(w.entries(), fit - 1);
}

TEST_F(Journal, TheManagedGradesAndTheMemberKindAreKept) {
  {
    JournalWriter w;
    w.set_managed(0x0103, 0x2050);
    uint8_t id[9] = {3, 'A', 'B', 'C'};
    w.add(1000, 7, id, 0x0001, 0x0002, true, 2);
    w.add(1000, 8, id, 0x0001, 0x0002, false, 1);
    w.sync();
    w.records_on_disk();
  }
  JournalReader r;
  r.open(false);
  ASSERT_EQ(r.runs().size(), 1u);
  EXPECT_EQ(r.runs()[0].managed, (std::array<uint16_t, 2>{0x0103, 0x2050}));
  EXPECT_TRUE(r.runs()[0].keeps_managed());
  const std::vector<JournalEntry> e = r.entries(r.runs()[0]);
  EXPECT_EQ(e[0].kind, 2);
  EXPECT_TRUE(e[0].grade_changed);
  EXPECT_EQ(e[1].kind, 1);
}

TEST_F(Journal, EntriesWhoseRecordsWereNotWrittenAreForgotten) {
  JournalWriter w;
  for (uint32_t r = 1; r <= 5; ++r) add(w, 1000, r);  // records 2 and 4 change grade
  w.forget(3);
  EXPECT_EQ(w.entries(), 3u);
  add(w, 1000, 9);  // the next entry goes where the forgotten ones were
  w.sync();
  w.records_on_disk();
  w.end();
  JournalReader r;
  r.open(false);
  ASSERT_EQ(r.runs().size(), 1u);
  EXPECT_EQ(r.runs()[0].entries, 4u);
  EXPECT_EQ(r.runs()[0].changed, 1u);
  EXPECT_EQ(r.entries(r.runs()[0])[3].record, 9u);
  EXPECT_EQ(read("OTHERS/TIERRUN.JNL").size(), 64 + 4 * 16u);
}

TEST_F(Journal, ARunWhoseRecordsAreNotKnownOnTheDiskIsTrimmedButNotMarkedEnded) {
  {
    JournalWriter w;
    add(w, 1000, 1);
    add(w, 1000, 2);
    w.sync();
  }
  const std::vector<JournalRun> r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].state, RunState::running);
  EXPECT_EQ(r[0].capacity, 2u);
}

TEST_F(Journal, ANameThatNoLongerLeadsToTheRunsFileStopsItAndIsSaidAtTheEnd) {
  {  // renamed away: found at the next check
    JournalWriter w;
    add(w, 1000, 1);
    w.sync();
    ASSERT_EQ(::rename("OTHERS/TIERRUN.JNL", "OTHERS/AWAY.JNL"), 0);
    EXPECT_EQ(raised([&] { w.check(); }), std::make_pair(int{err_no_data}, loc::open_journal));
    EXPECT_EQ(raised([&] {
                add(w, 1000, 2);
                w.sync();
              }),
              std::make_pair(int{err_no_data}, loc::open_journal));
    w.end();
    EXPECT_EQ(w.lost_name(), "");  // said once, by the check
  }
  ::unlink("OTHERS/AWAY.JNL");
  {  // replaced by a copy made before the last entries: the words count what it lacks
    JournalWriter w;
    add(w, 1000, 1);
    add(w, 1000, 2);
    w.sync();
    write("OTHERS/COPY.JNL", read("OTHERS/TIERRUN.JNL"));
    add(w, 1000, 3);
    w.sync();
    ASSERT_EQ(::rename("OTHERS/COPY.JNL", "OTHERS/TIERRUN.JNL"), 0);
    try {
      w.check();
      ADD_FAILURE() << "a replaced journal passed the check";
    } catch (const RuntimeError& e) {
      EXPECT_NE(
          e.reason().find("of the 3 records this run wrote, the file under its name lacks the undo of 1"),
          std::string::npos)
          << e.reason();
    }
  }
  ::unlink("OTHERS/TIERRUN.JNL");
  {  // removed after the last check: found at the end, and the file is left unmarked
    JournalWriter w;
    add(w, 1000, 1);
    w.sync();
    w.records_on_disk();
    ASSERT_EQ(::rename("OTHERS/TIERRUN.JNL", "OTHERS/AWAY.JNL"), 0);
    w.end();
    EXPECT_NE(w.lost_name().find("renamed or removed"), std::string::npos) << w.lost_name();
    const std::string away = read("OTHERS/AWAY.JNL");
    EXPECT_EQ(get_u32(reinterpret_cast<const uint8_t*>(away.data()) + 8), 1u);  // still "running"
  }
}

TEST_F(Journal, AnUndoIsMarkedUnderWayThenHistoryAppendedThenUndoneOnlyWhileTheHeaderIsTheRuns) {
  run(1000, 1, 3);
  {
    JournalReader r;
    r.open(true);
    const JournalRun run = r.runs()[0];
    r.mark_under_way(run, 5000);
    JournalReader look;
    look.open(false);
    EXPECT_TRUE(look.runs()[0].undo_interrupted());
    EXPECT_EQ(look.runs()[0].undone_at, 5000);
    EXPECT_EQ(look.last_not_undone(), &look.runs()[0]);
    r.mark_history_appended(run);
    // The count lowered under the undo: no mark is written.
    std::string bytes = read("OTHERS/TIERRUN.JNL");
    bytes[12] = 2;
    write("OTHERS/TIERRUN.JNL", bytes);
    EXPECT_EQ(raised([&] { r.mark_undone(run); }), std::make_pair(int{err_no_data}, loc::open_journal));
    bytes[12] = 3;
    write("OTHERS/TIERRUN.JNL", bytes);
    r.mark_undone(run);
  }
  const std::vector<JournalRun> after = runs();
  EXPECT_EQ(after[0].state, RunState::undone);
  EXPECT_EQ(after[0].undo, UndoStage::history_appended);
  EXPECT_FALSE(after[0].undo_interrupted());
}

TEST(MapGuard, AStoreIntoAPageTheFileNoLongerBacksIsAFalseResultNotADeath) {
  char name[] = "/tmp/tier-guard-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  ASSERT_EQ(::ftruncate(fd, 8192), 0);
  auto* p = static_cast<char*>(::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(p, MAP_FAILED);
  const char bytes[4] = {1, 2, 3, 4};
  EXPECT_TRUE(copy_guarded(p + 5000, bytes, sizeof bytes));
  ASSERT_EQ(::ftruncate(fd, 100), 0);
  EXPECT_FALSE(copy_guarded(p + 5000, bytes, sizeof bytes));
  char back[4];
  EXPECT_FALSE(copy_guarded(back, p + 6000, sizeof back));
  EXPECT_TRUE(copy_guarded(back, p + 10, sizeof back));  // the page still backed
  ::munmap(p, 8192);
  ::close(fd);
}

}  // namespace
}  // namespace tier::run
