#include "board/locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>
#include <utility>

#include "board/errors.h"
#include "board/files.h"
#include "board/i18n.h"
#include "board/paths.h"

namespace tier {

const char* const lock_file_path = "OTHERS\\TIER.LCK";

namespace {

std::string holder_name(LockSlot slot) {
  switch (slot) {
    case LockSlot::tierrun_run:
      return tr("tierrun is already running on this board");
    case LockSlot::tiertab_session:
      return tr("tiertab is already editing this board's grade table");
    case LockSlot::cugtab_session:
      return tr("cugtab is already editing this board's CUG flag table");
    case LockSlot::grade_tables:
      break;
  }
  return tr("the grade names and table are being saved or read by another of the tools");
}

size_t index(LockSlot slot) { return static_cast<size_t>(slot); }

// The holder after the slot's words: its process when the lock file names
// one, and that it names none otherwise (its byte is free: the lock file the
// holder took it in was removed or replaced since), never a guess.
std::string holder_words(LockSlot slot, long pid) {
  return holder_name(slot) + (pid > 0 ? fill(tr(" (process %d)"), {pid})
                                      : tr(" (another process holds it; TIER.LCK names none)"));
}

// The byte of slot in a guarded file: far past anything a board's file can
// hold, so the lock never touches a byte the host reads or writes.
off_t file_slot_offset(LockSlot slot) {
  return std::numeric_limits<off_t>::max() - lock_slot_count + static_cast<off_t>(slot);
}

struct flock byte_lock(off_t offset, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  return fl;  // l_pid stays 0, as a lock of an open file description requires
}

// Tries the lock; false when another holder has it, a raised error for any other failure.
bool try_set(int fd, int command, struct flock fl, const std::string& path, unsigned location) {
  for (;;) {
    if (::fcntl(fd, command, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EACCES || errno == EAGAIN) return false;
    raise_errno(errno, location, path);
  }
}

// A descriptor of its own for a file's lock, closed unless kept.
class OwnDescriptor {
 public:
  OwnDescriptor(int fd, const std::string& path, unsigned location)
      : fd_(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
    if (fd >= 0 && fd_ < 0) raise_errno(errno, location, path);
  }
  ~OwnDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnDescriptor(const OwnDescriptor&) = delete;
  OwnDescriptor& operator=(const OwnDescriptor&) = delete;
  int get() const { return fd_; }
  int keep() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

BoardLock::BoardLock(unsigned location) : path_(map_path(lock_file_path)) {
  // A plain file of its own: a second name of another file is never taken.
  fd_ = open_own_plain_file(path_, O_RDWR | O_CREAT | O_NONBLOCK, location);
}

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
  for (int s = 0; s < lock_slot_count; ++s) release(static_cast<LockSlot>(s));
  if (fd_ >= 0) ::close(fd_);
}

bool BoardLock::try_lock_file(LockSlot slot, bool exclusive, unsigned location) {
  if (fd_ < 0) return true;  // a read-only run that found no lock file: the file's lock alone
  if (!try_set(fd_, F_SETLK, byte_lock(static_cast<off_t>(slot), exclusive ? F_WRLCK : F_RDLCK), path_,
               location))
    return false;
  in_lock_file_[index(slot)] = true;
  return true;
}

bool BoardLock::lock_file_holder(LockSlot slot, bool exclusive, long& pid) const {
  pid = 0;
  if (fd_ < 0) return false;
  struct flock probe = byte_lock(static_cast<off_t>(slot), exclusive ? F_WRLCK : F_RDLCK);
  if (::fcntl(fd_, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return false;
  pid = static_cast<long>(probe.l_pid);
  return true;
}

bool BoardLock::try_file(LockSlot slot, int fd, bool exclusive, const std::string& path, unsigned location) {
  return fd < 0 || try_set(fd, F_OFD_SETLK, byte_lock(file_slot_offset(slot), exclusive ? F_WRLCK : F_RDLCK),
                           path, location);
}

void BoardLock::give_back_file(LockSlot slot, int fd) {
  if (fd < 0) return;
  // Unlocked by hand: the tool's own descriptor shares the open file, which closing fd would not end.
  struct flock fl = byte_lock(file_slot_offset(slot), F_UNLCK);
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

void BoardLock::give_back_lock_file(LockSlot slot) {
  if (fd_ < 0 || !in_lock_file_[index(slot)]) return;
  struct flock fl = byte_lock(static_cast<off_t>(slot), F_UNLCK);
  ::fcntl(fd_, F_SETLK, &fl);
  in_lock_file_[index(slot)] = false;
}

void BoardLock::refuse(LockSlot slot, const std::string& path, std::chrono::milliseconds waited, long holder,
                       unsigned location) const {
  std::string reason = holder_words(slot, holder);
  if (waited.count() > 0) reason += fill(tr("; waited %d ms"), {waited.count()});
  raise_error(err_sharing, location, path, reason);
}

void BoardLock::hold(LockSlot slot, int fd, const std::string& path, bool exclusive,
                     std::chrono::milliseconds wait, unsigned location) {
  release(slot);
  OwnDescriptor own(fd, path, location);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The file's lock first, then the lock file's byte: a tool holds the byte
    // only while it holds the file's lock, so the byte names that holder.
    const bool file_taken = try_file(slot, own.get(), exclusive, path, location);
    if (file_taken) {
      try {
        if (try_lock_file(slot, exclusive, location)) {
          file_fd_[index(slot)] = own.keep();
          return;
        }
      } catch (...) {
        give_back_file(slot, own.get());
        throw;
      }
      // The file was free but its byte is held: by a process that holds no
      // lock of this file (the file renamed or replaced since), or by none of the tools.
      give_back_file(slot, own.get());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      long holder = 0;
      lock_file_holder(slot, exclusive, holder);
      refuse(slot, file_taken ? path_ : path, wait, holder, location);
    }
    // A save takes milliseconds; checking every 20 ms keeps the wait short without spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string BoardLock::holder_of(LockSlot slot, int fd) const {
  long pid = 0;
  bool held = lock_file_holder(slot, true, pid);
  if (fd >= 0) {
    struct flock probe = byte_lock(file_slot_offset(slot), F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) held = true;
  }
  return held ? holder_words(slot, pid) : std::string();
}

void BoardLock::require_held_file(LockSlot slot, int fd, const std::string& path, unsigned location) const {
  const int own = file_fd_[index(slot)];
  struct stat held, other;
  if (own >= 0 && ::fstat(own, &held) == 0 && ::fstat(fd, &other) == 0 && held.st_dev == other.st_dev &&
      held.st_ino == other.st_ino)
    return;
  raise_error(
      err_sharing, location, path,
      tr("is no longer the file this tool opened and locked (renamed or replaced meanwhile); not written"));
}

void BoardLock::release(LockSlot slot) {
  give_back_lock_file(slot);
  int& own = file_fd_[index(slot)];
  if (own < 0) return;
  // Unlocked first: the tool may still have the same open file through another descriptor.
  struct flock fl = byte_lock(file_slot_offset(slot), F_UNLCK);
  ::fcntl(own, F_OFD_SETLK, &fl);
  ::close(own);
  own = -1;
}

}  // namespace tier
