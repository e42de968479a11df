// Advisory locks that keep the tools from interleaving on one board: two
// editors of the same table never run at once, two runs of the applier never
// overlap, and the applier never reads the grade names and table while the
// grade editor is saving them. The locks are byte-range locks on one lock
// file in OTHERS; the system drops them when a tool ends, however it ends.
// The host takes no locks: they order our tools among themselves only.
#pragma once

#include <chrono>
#include <string>

namespace tier {

extern const char* const lock_file_path;  // "OTHERS\TIER.LCK"

// What each byte of the lock file stands for.
enum class LockSlot : int {
  tierrun_run = 0,      // held by a run of the applier from start to end
  tiertab_session = 1,  // held by the grade editor from start to end
  cugtab_session = 2,   // held by the flag table editor from start to end
  grade_tables = 3,  // the grade names and table: exclusive while saved, shared while the applier reads them
};

// How long the applier waits for a save to end, and a save for a load.
constexpr std::chrono::milliseconds table_lock_wait{5000};

class BoardLock {
 public:
  // Opens the board's lock file, creating it when missing (never through a
  // link); a failure raises its error at location.
  explicit BoardLock(unsigned location);
  // For a run that must create and write nothing: opens the lock file only
  // when it exists and can be read; otherwise the locks are not taken.
  struct ReadOnly {};
  BoardLock(ReadOnly, unsigned location);
  ~BoardLock();
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;

  // Takes the slot at once, or raises error 84 at location naming the tool
  // that holds it and its process.
  void take_now(LockSlot slot, bool exclusive, unsigned location);
  // Takes the slot, waiting at most wait for whoever holds it; then error 84.
  void take_within(LockSlot slot, bool exclusive, std::chrono::milliseconds wait, unsigned location);
  void release(LockSlot slot);

  bool active() const { return fd_ >= 0; }

 private:
  bool try_take(LockSlot slot, bool exclusive, long& holder);
  [[noreturn]] void refuse(LockSlot slot, std::chrono::milliseconds waited, long holder,
                           unsigned location) const;

  int fd_ = -1;
  std::string path_;
};

}  // namespace tier
