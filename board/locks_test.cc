#include "board/locks.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>

#include "board/errors.h"
#include "board/files.h"
#include "board/testdir.h"

namespace tier {
namespace {

using namespace std::chrono_literals;

// Another tool on the same board: a child process that takes its locks, says
// whether it could, and keeps them until the test ends it (or, given a
// lifetime, until that has passed).
class OtherTool {
 public:
  explicit OtherTool(const std::function<void()>& take, std::chrono::milliseconds lifetime = 0ms) {
    if (::pipe(ready_) != 0 || ::pipe(done_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready_[0]);
      ::close(done_[1]);
      char took = 1;
      try {
        take();
      } catch (...) {
        took = 0;
      }
      if (::write(ready_[1], &took, 1) != 1) ::_exit(2);
      struct pollfd until_ended = {done_[0], POLLIN, 0};
      ::poll(&until_ended, 1, lifetime.count() > 0 ? static_cast<int>(lifetime.count()) : -1);
      ::_exit(0);
    }
    ::close(ready_[1]);
    ::close(done_[0]);
    char took = 0;
    took_ = ::read(ready_[0], &took, 1) == 1 && took == 1;
    ::close(ready_[0]);
  }
  ~OtherTool() { end(); }
  OtherTool(const OtherTool&) = delete;
  OtherTool& operator=(const OtherTool&) = delete;

  void end() {
    if (pid_ <= 0) return;
    ::close(done_[1]);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool took() const { return took_; }
  pid_t pid() const { return pid_; }

 private:
  int ready_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool took_ = false;
};

// The refusal a hold raised, or nothing.
std::optional<RuntimeError> refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    return e;
  }
  return std::nullopt;
}

struct SlotCase {
  LockSlot slot;
  const char* file;    // the file the slot is held on
  const char* holder;  // the start of the refusal's words
};

const SlotCase slot_cases[] = {
    {LockSlot::tierrun_run, "OTHERS/USER.DAT", "tierrun is already running on this board"},
    {LockSlot::tiertab_session, "OTHERS/TIERRUN.DAT", "tiertab is already editing this board's grade table"},
    {LockSlot::cugtab_session, "OTHERS/CUGRUN.DAT", "cugtab is already editing this board's CUG flag table"},
    {LockSlot::grade_tables, "OTHERS/TIERRUN.DAT",
     "the grade names and table are being saved or read by another of the tools"},
};

class Locks : public InScratchDir {
 protected:
  void SetUp() override {
    InScratchDir::SetUp();
    fresh_board();
  }

  static void fresh_board() {
    ASSERT_EQ(std::system("rm -rf OTHERS"), 0);
    make_dir("OTHERS");
    for (const char* name : {"OTHERS/USER.DAT", "OTHERS/TIERRUN.DAT", "OTHERS/CUGRUN.DAT"})
      write(name, "data");
  }

  // What a tool does: the lock file, the file open, the slot held on it.
  static void take(LockSlot slot, const char* file, bool exclusive, std::chrono::milliseconds wait = 0ms) {
    BoardLock* lock = new BoardLock(18);  // kept until the child ends
    RecordFile users(file, 1, 68, RecordFile::Access::existing);
    lock->hold(slot, users.descriptor(), users.path(), exclusive, wait, 18);
    users.close(68);  // the lock is the lock's own: closing the tool's descriptor keeps it
  }

  // A second holder in this process, on its own open file and its own lock file.
  static std::optional<RuntimeError> second(LockSlot slot, const char* file, bool exclusive,
                                            std::chrono::milliseconds wait = 0ms) {
    return refusal([&] {
      BoardLock lock(18);
      RecordFile f(file, 1, 68, RecordFile::Access::existing);
      lock.hold(slot, f.descriptor(), f.path(), exclusive, wait, 18);
    });
  }
};

TEST_F(Locks, EverySlotRefusesASecondHolderNamingItsOwnTool) {
  for (const SlotCase& c : slot_cases) {
    SCOPED_TRACE(c.holder);
    OtherTool first([&] { take(c.slot, c.file, true); });
    ASSERT_TRUE(first.took());
    const auto refused = second(c.slot, c.file, true);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->number(), err_sharing);
    EXPECT_EQ(refused->location(), 18u);
    EXPECT_EQ(refused->reason(), std::string(c.holder) + " (process " + std::to_string(first.pid()) + ")");
    // Only its own slot: the other slots of the same files are free.
    for (const SlotCase& other : slot_cases) {
      if (other.slot != c.slot) {
        EXPECT_FALSE(second(other.slot, other.file, true).has_value()) << other.holder;
      }
    }
  }
}

TEST_F(Locks, WhatTheBoardsUserDoesToTheNamesLetsNoSecondHolderIn) {
  // What is done to the names while the first tool holds its slots, and the file the second tool opens.
  struct Change {
    const char* what;
    std::function<void()> act;
    bool moved;  // the second tool opens the files under their new names
  };
  const Change changes[] = {
      {"lock file removed", [] { ASSERT_EQ(::unlink("OTHERS/TIER.LCK"), 0); }, false},
      {"lock file replaced",
       [] {
         write("OTHERS/new", "");
         ASSERT_EQ(::rename("OTHERS/new", "OTHERS/TIER.LCK"), 0);
       },
       false},
      {"locked file renamed, lock file removed",
       [] {
         ASSERT_EQ(::rename("OTHERS/USER.DAT", "OTHERS/MOVED.DAT"), 0);
         ASSERT_EQ(::rename("OTHERS/TIERRUN.DAT", "OTHERS/MOVED2.DAT"), 0);
         ASSERT_EQ(::unlink("OTHERS/TIER.LCK"), 0);
       },
       true},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    fresh_board();
    OtherTool first([] {
      take(LockSlot::tierrun_run, "OTHERS/USER.DAT", true);
      take(LockSlot::grade_tables, "OTHERS/TIERRUN.DAT", true);
    });
    ASSERT_TRUE(first.took());
    change.act();
    const char* users = change.moved ? "OTHERS/MOVED.DAT" : "OTHERS/USER.DAT";
    const char* tables = change.moved ? "OTHERS/MOVED2.DAT" : "OTHERS/TIERRUN.DAT";
    const auto run = second(LockSlot::tierrun_run, users, true);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(std::make_pair(run->number(), run->location()), std::make_pair(int{err_sharing}, 18u));
    EXPECT_EQ(run->path(), users);  // the file's lock refused: the lock file was free
    EXPECT_EQ(run->reason(),
              "tierrun is already running on this board (another process holds it; TIER.LCK names none)");
    const auto load = second(LockSlot::grade_tables, tables, false, 60ms);
    ASSERT_TRUE(load.has_value());
    EXPECT_EQ(
        load->reason(),
        "the grade names and table are being saved or read by another of the tools (another process holds "
        "it; TIER.LCK names none); waited 60 ms");
    first.end();
    EXPECT_FALSE(second(LockSlot::tierrun_run, users, true).has_value());  // given back when the tool ends
  }
}

// What --check asks: who holds the slot, from a look that takes nothing.
std::string looked_up(LockSlot slot, const char* file) {
  const BoardLock look(BoardLock::ReadOnly{}, 0);
  RecordFile f(file, 1, 68, RecordFile::Access::read_only);
  return look.holder_of(slot, f.descriptor());
}

TEST_F(Locks, TheHolderIsNamedOnlyWhenTheLockFileNamesIt) {
  OtherTool run([] { take(LockSlot::tierrun_run, "OTHERS/USER.DAT", true); });
  ASSERT_TRUE(run.took());
  const std::string named =
      "tierrun is already running on this board (process " + std::to_string(run.pid()) + ")";
  EXPECT_EQ(looked_up(LockSlot::tierrun_run, "OTHERS/USER.DAT"), named);
  const auto refused = second(LockSlot::tierrun_run, "OTHERS/USER.DAT", true);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->reason(), named);
  // The lock file removed, then a new one made by the refused tool: the run still holds
  // the member file, and nobody is named for it.
  const std::string unnamed =
      "tierrun is already running on this board (another process holds it; TIER.LCK names none)";
  ASSERT_EQ(::unlink("OTHERS/TIER.LCK"), 0);
  EXPECT_EQ(looked_up(LockSlot::tierrun_run, "OTHERS/USER.DAT"), unnamed);
  const auto unnamed_refusal = second(LockSlot::tierrun_run, "OTHERS/USER.DAT", true);
  ASSERT_TRUE(unnamed_refusal.has_value());
  EXPECT_EQ(unnamed_refusal->reason(), unnamed);
  EXPECT_TRUE(exists("OTHERS/TIER.LCK"));
  EXPECT_EQ(looked_up(LockSlot::tierrun_run, "OTHERS/USER.DAT"), unnamed);
  run.end();
  EXPECT_EQ(looked_up(LockSlot::tierrun_run, "OTHERS/USER.DAT"), "");
}

TEST_F(Locks, AHeldSlotLeavesEveryByteOfTheFilesDataFreeForOthersToLock) {
  write("OTHERS/USER.DAT", std::string(3 * 98, 'x'));
  OtherTool run([] { take(LockSlot::tierrun_run, "OTHERS/USER.DAT", true); });
  ASSERT_TRUE(run.took());
  // Another program locks the first record, and the whole file as far as it goes, both kinds of lock.
  const int fd = ::open("OTHERS/USER.DAT", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const off_t length : {off_t{98}, off_t{3 * 98}}) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = length;
    EXPECT_EQ(::fcntl(fd, F_SETLK, &fl), 0) << length;
    fl.l_type = F_UNLCK;
    ::fcntl(fd, F_SETLK, &fl);
    fl.l_type = F_WRLCK;
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0) << length;
    fl.l_type = F_UNLCK;
    ::fcntl(fd, F_OFD_SETLK, &fl);
  }
  ::close(fd);
  ASSERT_EQ(::unlink("OTHERS/TIER.LCK"), 0);
  EXPECT_NE(looked_up(LockSlot::tierrun_run, "OTHERS/USER.DAT"), "");  // still held, on the file itself
}

TEST_F(Locks, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
  OtherTool first([] {
    take(LockSlot::tierrun_run, "OTHERS/USER.DAT", true);
    // The tool reads the file again through a descriptor of its own and closes it.
    const int again = ::open("OTHERS/USER.DAT", O_RDWR);
    if (again < 0 || ::close(again) != 0) throw std::runtime_error("open");
  });
  ASSERT_TRUE(first.took());
  ASSERT_EQ(::unlink("OTHERS/TIER.LCK"), 0);
  EXPECT_TRUE(second(LockSlot::tierrun_run, "OTHERS/USER.DAT", true).has_value());
}

TEST_F(Locks, SharedHoldersMeetAndExclusiveOnesDoNot) {
  // first holder, second holder, second refused
  const struct {
    bool first, second, refused;
  } cases[] = {{false, false, false}, {false, true, true}, {true, false, true}, {true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "first exclusive " << c.first << ", second exclusive " << c.second);
    OtherTool first([&] { take(LockSlot::grade_tables, "OTHERS/TIERRUN.DAT", c.first); });
    ASSERT_TRUE(first.took());
    ASSERT_EQ(::unlink("OTHERS/TIER.LCK"), 0);  // the files' locks alone decide
    EXPECT_EQ(second(LockSlot::grade_tables, "OTHERS/TIERRUN.DAT", c.second).has_value(), c.refused);
  }
}

TEST_F(Locks, AWaitEndsWhenTheHolderGoesOrWithError84) {
  {
    OtherTool saving([] { take(LockSlot::grade_tables, "OTHERS/TIERRUN.DAT", true); });
    ASSERT_TRUE(saving.took());
    const auto start = std::chrono::steady_clock::now();
    const auto refused = second(LockSlot::grade_tables, "OTHERS/TIERRUN.DAT", false, 300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(std::make_pair(refused->number(), refused->location()), std::make_pair(int{err_sharing}, 18u));
    EXPECT_NE(refused->reason().find("; waited 300 ms"), std::string::npos) << refused->reason();
  }
  // A holder that ends within the wait lets the waiter in.
  OtherTool brief([] { take(LockSlot::grade_tables, "OTHERS/TIERRUN.DAT", true); }, 150ms);
  ASSERT_TRUE(brief.took());
  EXPECT_FALSE(second(LockSlot::grade_tables, "OTHERS/TIERRUN.DAT", false, 5000ms).has_value());
}

TEST_F(Locks, AFileNoLongerTheOneHeldIsRefused) {
  BoardLock lock(18);
  RecordFile held("OTHERS/TIERRUN.DAT", 1, 16, RecordFile::Access::existing);
  lock.hold(LockSlot::tiertab_session, held.descriptor(), held.path(), true, 0ms, 7);
  {
    RecordFile same("OTHERS/TIERRUN.DAT", 1, 131);
    EXPECT_EQ(raised([&] {
                lock.require_held_file(LockSlot::tiertab_session, same.descriptor(), same.path(), 131);
              }),
              std::make_pair(0, 0u));
  }
  write("OTHERS/new", "data");
  ASSERT_EQ(::rename("OTHERS/new", "OTHERS/TIERRUN.DAT"), 0);
  RecordFile replaced("OTHERS/TIERRUN.DAT", 1, 131);
  EXPECT_EQ(raised([&] {
              lock.require_held_file(LockSlot::tiertab_session, replaced.descriptor(), replaced.path(), 131);
            }),
            std::make_pair(int{err_sharing}, 131u));
  // Nor is a slot that is not held.
  EXPECT_EQ(
      raised([&] { lock.require_held_file(LockSlot::cugtab_session, held.descriptor(), held.path(), 83); }),
      std::make_pair(int{err_sharing}, 83u));
}

TEST_F(Locks, AReadOnlyRunCreatesNoLockFileAndStillMeetsASave) {
  {
    BoardLock lock(BoardLock::ReadOnly{}, 18);
    EXPECT_FALSE(lock.active());
    RecordFile table("OTHERS/TIERRUN.DAT", 1, 33, RecordFile::Access::read_only);
    lock.hold(LockSlot::grade_tables, table.descriptor(), table.path(), false, 0ms, 18);
  }
  EXPECT_FALSE(exists("OTHERS/TIER.LCK"));
  OtherTool saving([] { take(LockSlot::grade_tables, "OTHERS/TIERRUN.DAT", true); });
  ASSERT_TRUE(saving.took());
  ASSERT_EQ(::unlink("OTHERS/TIER.LCK"), 0);
  const auto refused = refusal([] {
    BoardLock lock(BoardLock::ReadOnly{}, 18);
    RecordFile table("OTHERS/TIERRUN.DAT", 1, 33, RecordFile::Access::read_only);
    lock.hold(LockSlot::grade_tables, table.descriptor(), table.path(), false, 0ms, 18);
  });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(std::make_pair(refused->number(), refused->location()), std::make_pair(int{err_sharing}, 18u));
  EXPECT_FALSE(exists("OTHERS/TIER.LCK"));
}

TEST_F(Locks, ASecondNameOfAnotherFileIsNeverTakenAsTheLockFile) {
  write("OTHER", "not ours");
  ASSERT_EQ(::link("OTHER", "OTHERS/TIER.LCK"), 0);
  EXPECT_EQ(raised([] { BoardLock lock(18); }), std::make_pair(int{err_access_denied}, 18u));
  EXPECT_EQ(read("OTHER"), "not ours");
}

}  // namespace
}  // namespace tier
