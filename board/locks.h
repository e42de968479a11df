// Advisory locks that keep the tools from interleaving on one board: two
// editors of the same table never run at once, two runs of the applier never
// overlap, and the applier never reads the grade names and table while the
// grade editor is saving them.
//
// Each slot is held twice. The lock on the file the slot guards (the member
// file, a table file) is what keeps a second tool out: it is an
// open-file-description lock on one byte far past any data, on the file's own
// inode, so removing, renaming or replacing a name in OTHERS changes nothing
// for it, and closing another descriptor of the file never drops it. The byte
// of the slot in the lock file OTHERS\TIER.LCK names the holder's process in a
// refusal. The system drops both when a tool ends, however it ends. The host
// takes no locks: they order our tools among themselves only.
#pragma once

#include <array>
#include <chrono>
#include <string>

namespace tier {

extern const char* const lock_file_path;  // "OTHERS\TIER.LCK"

// What each slot stands for, and the file it is held on.
enum class LockSlot : int {
  tierrun_run = 0,      // a run of the applier (or its undo) from start to end: OTHERS\USER.DAT
  tiertab_session = 1,  // the grade editor from start to end: OTHERS\TIERRUN.DAT
  cugtab_session = 2,   // the flag table editor from start to end: OTHERS\CUGRUN.DAT
  // The grade names and table, exclusive while saved, shared while the applier
  // reads them: OTHERS\TIERRUN.DAT, which stands for the pair (the name list is
  // replaced by a rename, so its inode cannot carry a lock).
  grade_tables = 3,
};
constexpr int lock_slot_count = 4;

// How long the applier waits for a save to end, and a save for a load.
constexpr std::chrono::milliseconds table_lock_wait{5000};

class BoardLock {
 public:
  // Opens the board's lock file, creating it when missing (never through a
  // link); a failure raises its error at location.
  explicit BoardLock(unsigned location);
  // For a run that must create and write nothing: opens the lock file only
  // when it exists and can be read; otherwise only the files' locks are taken.
  struct ReadOnly {};
  BoardLock(ReadOnly, unsigned location);
  ~BoardLock();
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;

  // Takes slot on the file open at fd (path names it in a refusal) and then
  // on the lock file, waiting at most wait (zero: not at all) for whoever
  // holds either; then raises error 84 at location, naming the tool that
  // holds the slot and its process when the lock file names one (that it
  // names none otherwise, never a process that merely holds a byte of a new
  // lock file while the file's lock is another's). fd < 0 takes the lock
  // file's slot only (for a file that could not be opened). The file's lock
  // is kept through a descriptor of its own until release(slot) or the end of
  // this object. Exclusive needs fd open for writing, shared for reading;
  // another failure of the lock raises its error at location.
  void hold(LockSlot slot, int fd, const std::string& path, bool exclusive, std::chrono::milliseconds wait,
            unsigned location);
  // Raises error 84 at location unless fd is open on the very file (device
  // and inode) that slot is held on: a file renamed or replaced since the
  // slot was taken may be another tool's now, so it is not written.
  void require_held_file(LockSlot slot, int fd, const std::string& path, unsigned location) const;

  // Gives back both locks of the slot.
  void release(LockSlot slot);
  // Who holds slot, without taking it: empty when nobody does, else the words
  // of a refusal ("tierrun is already running on this board (process 123)",
  // or "... (another process holds it; TIER.LCK names none)").
  // fd is the guarded file open for reading (or -1: the lock file only).
  std::string holder_of(LockSlot slot, int fd) const;

  bool active() const { return fd_ >= 0; }

 private:
  bool try_lock_file(LockSlot slot, bool exclusive, unsigned location);
  // Whether another process holds slot's byte of the lock file against a lock
  // of that kind, and its process (0 when the system does not tell).
  bool lock_file_holder(LockSlot slot, bool exclusive, long& pid) const;
  // The file's lock of slot on fd (always taken for fd < 0), and its giving back.
  bool try_file(LockSlot slot, int fd, bool exclusive, const std::string& path, unsigned location);
  static void give_back_file(LockSlot slot, int fd);
  void give_back_lock_file(LockSlot slot);
  [[noreturn]] void refuse(LockSlot slot, const std::string& path, std::chrono::milliseconds waited,
                           long holder, unsigned location) const;

  int fd_ = -1;  // the lock file, or -1 when a read-only run found none
  std::string path_;
  // For each slot: whether this object holds its byte of the lock file, and
  // the descriptor that holds its file's lock (-1: none).
  std::array<bool, lock_slot_count> in_lock_file_{};
  std::array<int, lock_slot_count> file_fd_{-1, -1, -1, -1};
};

}  // namespace tier
