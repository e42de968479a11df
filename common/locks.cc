/*
 * Maps each LockSlot to a one-byte fcntl range in the lock file. Both ways of taking a slot go
 * through try_take, and refuse turns a lock held elsewhere into the error text. A descriptor of
 * -1, left by the read-only constructor, turns taking and releasing into no-ops. Closing the
 * descriptor drops the process's locks on the file.
 */
#include "common/locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/errors.h"
#include "common/files.h"
#include "common/paths.h"

namespace tier {

const char* const lock_file_path = "OTHERS\\TIER.LCK";

namespace {

const char* holder_name(LockSlot slot) {
  switch (slot) {
    case LockSlot::tierrun_run:
      return "tierrun is already running on this board";
    case LockSlot::tiertab_session:
      return "tiertab is already editing this board's grade table";
    case LockSlot::cugtab_session:
      return "cugtab is already editing this board's CUG flag table";
    case LockSlot::grade_tables:
      break;
  }
  return "the grade names and table are being saved or read by another of the tools";
}

// The slot's number is its byte offset: grade_tables is 3, so its lock covers byte 3 alone. Bytes
// past the end of a file can be locked, so the file may stay empty.
struct flock slot_lock(LockSlot slot, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(slot);
  fl.l_len = 1;
  return fl;
}

}  // namespace

BoardLock::BoardLock(unsigned location) : path_(map_path(lock_file_path)) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; the fstat check then turns it away.
  fd_ = open_own_file(path_, O_RDWR | O_CREAT | O_NONBLOCK, location);
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    raise_error(err_access_denied, location, path_, "is not a regular file");
  }
}

// Only shared locks work through this read-only descriptor: fcntl refuses a write lock on it with
// EBADF.
BoardLock::BoardLock(ReadOnly, unsigned) : path_(map_path(lock_file_path)) {
  try {
    fd_ = open_own_file(path_, O_RDONLY | O_NONBLOCK, 0);
  } catch (const RuntimeError&) {
    fd_ = -1;  // no lock file (no editor has run here), or one this user may not read
    return;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
  }
}

BoardLock::~BoardLock() {
  if (fd_ >= 0) ::close(fd_);
}

// False means another process holds a conflicting lock; other failures raise with location 0,
// which the callers replace by their own. The locks belong to the process, so a second BoardLock
// in it is not kept out.
bool BoardLock::try_take(LockSlot slot, bool exclusive, long& holder) {
  struct flock fl = slot_lock(slot, exclusive ? F_WRLCK : F_RDLCK);
  for (;;) {
    if (::fcntl(fd_, F_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) raise_errno(errno, 0, path_);
    break;
  }
  struct flock probe = slot_lock(slot, exclusive ? F_WRLCK : F_RDLCK);
  // The holder may have let go since the failed attempt; F_GETLK then gives F_UNLCK, and holder 0
  // leaves the process out of the message.
  holder = ::fcntl(fd_, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? static_cast<long>(probe.l_pid) : 0;
  return false;
}

void BoardLock::refuse(LockSlot slot, std::chrono::milliseconds waited, long holder,
                       unsigned location) const {
  std::string reason = holder_name(slot);
  if (holder > 0) reason += " (process " + std::to_string(holder) + ")";
  if (waited.count() > 0) reason += "; waited " + std::to_string(waited.count()) + " ms";
  raise_error(err_sharing, location, path_, reason);
}

void BoardLock::take_now(LockSlot slot, bool exclusive, unsigned location) {
  if (fd_ < 0) return;
  long holder = 0;
  try {
    if (try_take(slot, exclusive, holder)) return;
  } catch (const RuntimeError& e) {
    raise_error(e.number(), location, e.path(), e.reason());
  }
  refuse(slot, std::chrono::milliseconds(0), holder, location);
}

void BoardLock::take_within(LockSlot slot, bool exclusive, std::chrono::milliseconds wait,
                            unsigned location) {
  if (fd_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  long holder = 0;
  // Trying before looking at the clock gives one attempt even with a wait of 0.
  for (;;) {
    try {
      if (try_take(slot, exclusive, holder)) return;
    } catch (const RuntimeError& e) {
      raise_error(e.number(), location, e.path(), e.reason());
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // A save takes milliseconds; checking every 20 ms keeps the wait short without spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  refuse(slot, wait, holder, location);
}

void BoardLock::release(LockSlot slot) {
  if (fd_ < 0) return;
  struct flock fl = slot_lock(slot, F_UNLCK);
  ::fcntl(fd_, F_SETLK, &fl);
}

}  // namespace tier
