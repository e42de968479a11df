#include "board/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "board/accounts.h"
#include "board/errors.h"
#include "board/i18n.h"
#include "board/mapguard.h"
#include "board/paths.h"

namespace tier {

namespace {

// File descriptors currently open by RecordFile, for close_all_files.
std::vector<int>& open_fds() {
  static std::vector<int> fds;
  return fds;
}

void forget_fd(int fd) {
  auto& fds = open_fds();
  fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The most links one path may pass through, as the kernel allows.
constexpr int max_link_hops = 40;

// A link may be followed when root or the tool's own user made it.
bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

int open_dir_path(const char* name) { return ::open(name, O_PATH | O_DIRECTORY | O_CLOEXEC); }

// Where the last component of a path lies: a descriptor of its directory and
// its name there. Directories are held by descriptor, so nothing can be
// swapped behind a walk.
struct Place {
  Fd dir;
  std::string name;
};

// The target of the link name in dir, read through a descriptor of the link
// itself, so that the owner checked is the owner of the link followed; error
// 83 for a link that neither root nor the tool's user owns.
std::string trusted_link_target(int dir, const std::string& name, const std::string& path,
                                unsigned location) {
  Fd link(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (link.get() < 0) raise_errno(errno, location, path);
  struct stat st;
  if (::fstat(link.get(), &st) != 0) raise_errno(errno, location, path);
  if (!S_ISLNK(st.st_mode)) raise_errno(EAGAIN, location, path);  // replaced while looked at
  if (!trusted_owner(st.st_uid)) {
    raise_error(
        err_access_denied, location, path,
        fill(tr("'%s' is a link owned by uid %u; only links owned by root or by the tool's own user are "
                "followed"),
             {name, st.st_uid}));
  }
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
  if (n < 0) raise_errno(errno, location, path);
  if (n == 0 || static_cast<size_t>(n) >= sizeof target) raise_errno(ENAMETOOLONG, location, path);
  return std::string(target, static_cast<size_t>(n));
}

// The absolute path of the directory held by dir, for a message.
std::string directory_shown(int dir) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return tr("its directory");
  return std::string(target, static_cast<size_t>(n));
}

// What the tool's rights did not allow with an entry.
enum class RefusedUse { create, read, write, read_or_write };

// What the tool's rights did not allow with the entry name in dir, opened with flags.
RefusedUse refused_use(int dir, const std::string& name, int flags) {
  struct stat st;
  if ((flags & O_CREAT) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return RefusedUse::create;
  if ((flags & O_ACCMODE) == O_RDONLY) return RefusedUse::read;
  if ((flags & O_ACCMODE) == O_WRONLY) return RefusedUse::write;
  const bool can_read = ::faccessat(dir, name.c_str(), R_OK, AT_EACCESS) == 0;
  const bool can_write = ::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) == 0;
  return can_read ? RefusedUse::write : can_write ? RefusedUse::read : RefusedUse::read_or_write;
}

// The refusal of use of name in here to user, in words; via_link: the path led there through a link.
std::string refusal_words(RefusedUse use, bool via_link, const std::string& user, const std::string& here,
                          const std::string& name) {
  if (use == RefusedUse::create) return fill(tr("%1$s may not create %2$s in %3$s"), {user, name, here});
  if (via_link) {
    const std::string target = here + "/" + name;
    switch (use) {
      case RefusedUse::read:
        return fill(tr("leads to %1$s, which %2$s may not read"), {target, user});
      case RefusedUse::write:
        return fill(tr("leads to %1$s, which %2$s may not write"), {target, user});
      default:
        return fill(tr("leads to %1$s, which %2$s may not read or write"), {target, user});
    }
  }
  switch (use) {
    case RefusedUse::read:
      return fill(tr("%s may not read it"), {user});
    case RefusedUse::write:
      return fill(tr("%s may not write it"), {user});
    default:
      return fill(tr("%s may not read or write it"), {user});
  }
}

// The failures of opening path, in words. A refusal of the tool's rights is
// error 83 naming whose rights they are (bbs, or root) and, when a link was
// followed on the way (via_link), where the path led; a directory missing on
// the way names itself and the directory it was looked for in, so that a tool
// started outside a board says that OTHERS/ is not there; anything else is the
// errno's own error and words.

// Looking up the directory name in dir on the way to the last component failed with e.
[[noreturn]] void raise_step_failure(int e, int dir, const std::string& name, bool via_link,
                                     const std::string& path, unsigned location) {
  const std::string here = directory_shown(dir);
  if (e == EACCES || e == EPERM) {
    const std::string user = working_user_name();
    raise_error(err_access_denied, location, path,
                via_link ? fill(tr("leads through %1$s, which %2$s may not look into"), {here, user})
                         : fill(tr("%1$s may not look into %2$s"), {user, here}));
  }
  if (e == ENOENT && via_link)
    raise_error(err_not_found, location, path, fill(tr("leads into %1$s, which has no %2$s/"), {here, name}));
  if (e == ENOENT)
    raise_error(err_not_found, location, name + "/", fill(tr("no such directory in %s"), {here}));
  raise_errno(e, location, path);
}

// Opening the entry name in dir, the last component of path, with flags failed with e.
[[noreturn]] void raise_open_failure(int e, int dir, const std::string& name, int flags, bool via_link,
                                     const std::string& path, unsigned location) {
  if (e != EACCES && e != EPERM) raise_errno(e, location, path);
  const std::string user = working_user_name();
  const std::string here = directory_shown(dir);
  raise_error(err_access_denied, location, path,
              refusal_words(refused_use(dir, name, flags), via_link, user, here, name));
}

// Walks the components in rest from place.dir, following the links the rule
// allows, and leaves in place the directory and name of the last component,
// which is not looked at (it may be a link, or not exist yet).
void walk(Place& place, std::deque<std::string> rest, int& hops, const std::string& path, unsigned location) {
  place.name.clear();
  while (!rest.empty()) {
    std::string c = std::move(rest.front());
    rest.pop_front();
    if (c == "." && !rest.empty()) continue;
    if (rest.empty()) {
      place.name = std::move(c);
      return;
    }
    Fd entry(::openat(place.dir.get(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) raise_step_failure(errno, place.dir.get(), c, hops > 0, path, location);
    struct stat st;
    if (::fstat(entry.get(), &st) != 0) raise_errno(errno, location, path);
    if (S_ISLNK(st.st_mode)) {
      entry.reset();
      if (++hops > max_link_hops) raise_errno(ELOOP, location, path);
      const std::string target = trusted_link_target(place.dir.get(), c, path, location);
      if (target[0] == '/') {
        place.dir.reset(open_dir_path("/"));
        if (place.dir.get() < 0) raise_errno(errno, location, path);
      }
      std::deque<std::string> more = components(target);
      rest.insert(rest.begin(), more.begin(), more.end());
      if (rest.empty()) rest.emplace_back(".");
      continue;
    }
    if (!S_ISDIR(st.st_mode)) raise_errno(ENOTDIR, location, path);
    place.dir.reset(entry.release());
  }
  place.name = ".";
}

// The failure that holding a directory of the board met, met again by path
// at location: the same error and words, the path the tool was after.
[[noreturn]] void raise_hold_failure(const HeldDirectory& held, const std::string& path, unsigned location) {
  const RuntimeError& e = *held.failure;
  throw RuntimeError(e.number(), location, e.path() == held.name ? path : e.path(), e.reason());
}

// The directory and name of path's last component, from / for an absolute
// path, else from the directory held that its first component names (never
// looked up again) or the board directory.
void locate(const std::string& path, unsigned location, Place& place, int& hops) {
  if (!path.empty() && path[0] == '/') {
    place.dir.reset(open_dir_path("/"));
    if (place.dir.get() < 0) raise_errno(errno, location, path);
    walk(place, components(path), hops, path, location);
    return;
  }
  const PathStart start = path_start(path);
  if (start.held && start.held->failure) raise_hold_failure(*start.held, path, location);
  place.dir.reset(start.dir == AT_FDCWD ? open_dir_path(".") : ::fcntl(start.dir, F_DUPFD_CLOEXEC, 0));
  if (place.dir.get() < 0) raise_errno(errno, location, path);
  if (start.held) hops = start.held->hops;
  walk(place, components(start.rest), hops, path, location);
}

// The last component of place is a link: moves place to where it leads, if it may be followed.
void follow_link(Place& place, int& hops, const std::string& path, unsigned location) {
  if (++hops > max_link_hops) raise_errno(ELOOP, location, path);
  const std::string target = trusted_link_target(place.dir.get(), place.name, path, location);
  if (target[0] == '/') {
    place.dir.reset(open_dir_path("/"));
    if (place.dir.get() < 0) raise_errno(errno, location, path);
  }
  std::deque<std::string> more = components(target);
  if (more.empty()) more.emplace_back(".");
  walk(place, std::move(more), hops, path, location);
}

// Follows the last component while it is a link that may be followed.
void follow_last_links(Place& place, int& hops, const std::string& path, unsigned location) {
  for (;;) {
    struct stat st;
    if (::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
      return;
    follow_link(place, hops, path, location);
  }
}

// Whether the last component of place is a symbolic link (errno kept).
bool is_link(const Place& place) {
  const int e = errno;
  struct stat st;
  const bool link =
      ::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  errno = e;
  return link;
}

// Whether path's last component is missing from where the walk to it leads
// (false when the walk itself fails: the open says why).
bool entry_missing(const std::string& path) {
  Place place;
  int hops = 0;
  try {
    locate(path, 0, place, hops);
  } catch (const RuntimeError&) {
    return false;
  }
  struct stat st;
  return ::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// An O_PATH open takes a link itself where any other open fails on it: such
// a descriptor is closed, and the open counts as one that met a link (ELOOP),
// so that a look at a file without reading it sees what a read would open.
bool met_link(int fd, int flags) {
  struct stat st;
  if (!(flags & O_PATH) || ::fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  ::close(fd);
  errno = ELOOP;
  return true;
}

int open_under_rule(const std::string& path, int flags, bool follow_last, unsigned location,
                    mode_t create_mode = 0666) {
  Place place;
  int hops = 0;
  locate(path, location, place, hops);
  for (;;) {
    int fd;
    do {
      fd = ::openat(place.dir.get(), place.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, create_mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && !met_link(fd, flags)) return fd;
    // The last component is a link: refused with ELOOP, or with ENOTDIR when a
    // directory was asked for.
    if (errno != ELOOP && !(errno == ENOTDIR && (flags & O_DIRECTORY) && is_link(place)))
      raise_open_failure(errno, place.dir.get(), place.name, flags, hops > 0, path, location);
    if (!follow_last)
      raise_error(err_access_denied, location, path,
                  tr("is a link; this file is never opened through a link"));
    follow_link(place, hops, path, location);
  }
}

// Writes all of data with as few write calls as the system allows.
void write_all(int fd, const char* data, size_t size, unsigned location, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno(errno, location, path);
    }
    if (n == 0) raise_error(err_disk_full, location, path);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Reads up to size bytes at offset, as many calls as it takes; fewer only at
// the end of the file. This and write_at are kept inside this file so that
// they inline into the record reads and writes, which a scan makes once per
// member; pread_full and pwrite_full are the same for the other files.
inline size_t read_at(int fd, void* buf, size_t size, off_t offset, unsigned location,
                      const std::string& path) {
  size_t got = 0;
  while (got < size) {
    const ssize_t r =
        ::pread(fd, static_cast<char*>(buf) + got, size - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      raise_errno(errno, location, path);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Writes size bytes at offset, as many calls as it takes.
inline void write_at(int fd, const void* buf, size_t size, off_t offset, unsigned location,
                     const std::string& path) {
  size_t done = 0;
  while (done < size) {
    const ssize_t w =
        ::pwrite(fd, static_cast<const char*>(buf) + done, size - done, offset + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      raise_errno(errno, location, path);
    }
    if (w == 0) raise_error(err_disk_full, location, path);
    done += static_cast<size_t>(w);
  }
}

void close_or_raise(int fd, unsigned location, const std::string& path) {
  if (::close(fd) != 0 && errno != EINTR) raise_errno(errno, location, path);
}

// One piece of a file written and the place whose failure it is.
struct Piece {
  std::string_view bytes;
  unsigned location;
};

// Returns fd when it is a plain file with a single name; otherwise closes it
// and refuses it (error 83), so that nothing planted in place of a file the
// tool writes for itself (a FIFO, a second name of another file) is written.
int require_plain_file(int fd, const std::string& path, unsigned location) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    raise_error(err_access_denied, location, path, tr("is not a plain file of its own; not written"));
  }
  return fd;
}

// A file the tool writes for itself, opened in dir without following a link:
// it must be a regular file with no other name, so that nothing planted in
// its place (a link, a second name of another file, a FIFO) is ever written.
int open_own_regular(int dir, const std::string& name, const std::string& path, unsigned location) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP)
    raise_error(err_access_denied, location, path,
                tr("is a link; this file is never written through a link"));
  if (fd < 0) raise_open_failure(errno, dir, name, O_WRONLY | O_CREAT, false, path, location);
  return require_plain_file(fd, path, location);
}

void write_pieces(int fd, const std::vector<Piece>& pieces, const std::string& path) {
  for (const Piece& p : pieces) write_all(fd, p.bytes.data(), p.bytes.size(), p.location, path);
}

// The temporary file of a save of name: "." + name + ".new" in the same directory.
//
// A save holds an exclusive lock on it from the moment it opens it until it
// has been renamed into place, so no other save can use it meanwhile (a
// second save waits for the lock, then finds the name gone or fresh), and a
// file of that name whose lock can be taken is a leftover of a killed save,
// which is emptied and used again.
int open_temporary(int dir, const std::string& tmp, const std::string& path, unsigned location) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const int fd = open_own_regular(dir, tmp, path, location);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      if (errno != EWOULDBLOCK && errno != EINTR) raise_errno(errno, location, path);
      if (std::chrono::steady_clock::now() >= deadline)
        raise_error(err_sharing, location, path,
                    fill(tr("another save of this file did not end within %d s"), {5}));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // The name must still be the file locked: the save that held the lock may
    // have renamed it into place meanwhile.
    struct stat mine, named;
    if (::fstat(fd, &mine) == 0 && ::fstatat(dir, tmp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
      if (::ftruncate(fd, 0) != 0) {
        const int e = errno;
        ::close(fd);
        raise_errno(e, location, path);
      }
      return fd;
    }
    ::close(fd);
  }
}

void replace_file(const std::string& path, const std::vector<Piece>& pieces, const TextFileLocations& at,
                  LinkAtFile link) {
  Place place;
  int hops = 0;
  locate(path, at.create, place, hops);
  if (link == LinkAtFile::follow) follow_last_links(place, hops, path, at.create);
  const int dir = place.dir.get();
  const std::string& name = place.name;

  // The file being replaced, if any, gives its permission bits and owner.
  struct stat old;
  const bool had_file = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);

  const std::string tmp = "." + name + ".new";
  Fd fd(open_temporary(dir, tmp, path, at.create));
  // A second descriptor keeps the lock from the close, whose failure must still
  // leave the old file, to the rename.
  Fd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  try {
    if (lock.get() < 0) raise_errno(errno, at.create, path);
    if (had_file) {
      // The owner first: a change of owner would clear the mode bits set after it.
      // A file that root could not give back to its owner is not put in place:
      // the host would lose the right to write it.
      if (::geteuid() == 0 && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
        raise_errno(errno, at.create, path);
      if (::fchmod(fd.get(), old.st_mode & 0777) != 0) raise_errno(errno, at.create, path);
    } else if (::fchmod(fd.get(), 0666 & ~current_umask()) != 0) {
      raise_errno(errno, at.create, path);
    }
    write_pieces(fd.get(), pieces, path);
    if (::fsync(fd.get()) != 0) raise_errno(errno, at.close, path);
    close_or_raise(fd.release(), at.close, path);
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) raise_errno(errno, at.close, path);
  } catch (...) {
    fd.reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    throw;
  }
  lock.reset();
  // Make the rename itself durable.
  Fd sync_dir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sync_dir.get() >= 0) ::fsync(sync_dir.get());
}

}  // namespace

size_t pread_full(int fd, void* buf, size_t size, off_t offset, unsigned location, const std::string& path) {
  return read_at(fd, buf, size, offset, location, path);
}

void pwrite_full(int fd, const void* buf, size_t size, off_t offset, unsigned location,
                 const std::string& path) {
  write_at(fd, buf, size, offset, location, path);
}

off_t file_size(int fd, unsigned location, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) raise_errno(errno, location, path);
  return st.st_size;
}

void sync_data(int fd, unsigned location, const std::string& path) {
  int r;
  do {
    r = ::fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) raise_errno(errno, location, path);
}

bool file_ends_with(const std::string& path, std::string_view bytes, unsigned location) {
  try {
    Fd fd(open_own_plain_file(path, O_RDONLY | O_NONBLOCK, location));
    const off_t size = file_size(fd.get(), location, path);
    if (size < static_cast<off_t>(bytes.size())) return false;
    std::string tail(bytes.size(), '\0');
    return pread_full(fd.get(), tail.data(), tail.size(), size - static_cast<off_t>(tail.size()), location,
                      path) == tail.size() &&
           tail == bytes;
  } catch (const RuntimeError&) {
    return false;
  }
}

bool ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the closed one.
    const int null = ::open("/dev/null", O_RDWR);
    if (null != fd) {
      if (null >= 0) ::close(null);
      return false;
    }
  }
  return true;
}

void hold_board_directories() {
  const int board = open_dir_path(".");
  if (board < 0) raise_errno(errno, 0, ".");
  hold_board_directory(board);
  // Every board file but the profiles lies in OTHERS. "OTHERS/." so that
  // OTHERS is a step of the walk, where a link is followed under the rule.
  HeldDirectory others;
  others.name = map_path("OTHERS");
  try {
    Place place;
    locate(others.name + "/.", 0, place, others.hops);
    others.fd = place.dir.release();
  } catch (const RuntimeError& e) {
    // Said by every open below it, with that open's place and path.
    others.failure =
        RuntimeError(e.number(), 0, e.path() == others.name + "/." ? others.name : e.path(), e.reason());
  }
  hold_board_subdirectory("OTHERS", std::move(others));
}

int open_board_file(const std::string& path, int flags, unsigned location) {
  return open_under_rule(path, flags, true, location);
}

int open_board_plain_file(const std::string& path, int flags, unsigned create_mode, unsigned location) {
  return require_plain_file(open_under_rule(path, flags, true, location, create_mode), path, location);
}

int open_own_file(const std::string& path, int flags, unsigned location) {
  return open_under_rule(path, flags, false, location);
}

int open_own_plain_file(const std::string& path, int flags, unsigned location) {
  return require_plain_file(open_under_rule(path, flags, false, location), path, location);
}

RecordFile::RecordFile(const std::string& path, size_t record_length, unsigned location, Access access)
    : path_(path), length_(record_length) {
  const int flags = access == Access::update     ? O_RDWR | O_CREAT
                    : access == Access::existing ? O_RDWR
                                                 : O_RDONLY;
  // Whether this open makes the file: only said to the user, so a look
  // before the open is enough.
  const bool was_missing = access == Access::update && entry_missing(path);
  fd_ = open_board_file(path, flags, location);
  open_fds().push_back(fd_);
  struct stat st;
  created_ = was_missing && ::fstat(fd_, &st) == 0 && st.st_size == 0;
}

RecordFile::~RecordFile() {
  unmap();
  if (fd_ >= 0) {
    forget_fd(fd_);
    ::close(fd_);
  }
}

void RecordFile::set_read_ahead(size_t bytes) {
  read_ahead_ = bytes < length_ ? length_ : bytes;
  drop_read_ahead();
}

void RecordFile::drop_read_ahead() {
  window_size_ = 0;
  window_at_eof_ = false;
}

void RecordFile::fill_window(off_t offset, unsigned location) {
  if (window_.size() != read_ahead_) window_.resize(read_ahead_);
  window_size_ = 0;
  const size_t got = read_at(fd_, window_.data(), read_ahead_, offset, location, path_);
  window_size_ = got;
  window_start_ = offset;
  window_at_eof_ = got < read_ahead_;
}

bool RecordFile::read_if_present(uint32_t n, uint8_t* buf, unsigned location) {
  const off_t offset = static_cast<off_t>(n - 1) * static_cast<off_t>(length_);
  if (read_ahead_ > 0) {
    // The usual case of a scan, first and short: the whole record lies in the window.
    const off_t at = offset - window_start_;
    if (at >= 0 && at + static_cast<off_t>(length_) <= static_cast<off_t>(window_size_)) {
      last_read_short_ = false;
      std::memcpy(buf, window_.data() + at, length_);
      return true;
    }
    const off_t end = window_start_ + static_cast<off_t>(window_size_);
    const bool inside = offset >= window_start_ &&
                        (offset + static_cast<off_t>(length_) <= end || (window_at_eof_ && offset <= end));
    if (!inside || window_size_ == 0) fill_window(offset, location);
    const off_t avail = window_start_ + static_cast<off_t>(window_size_) - offset;
    if (avail <= 0) {
      std::memset(buf, 0, length_);
      return false;
    }
    const size_t take = std::min(static_cast<size_t>(avail), length_);
    last_read_short_ = take < length_;
    std::memcpy(buf, window_.data() + (offset - window_start_), take);
    // A short last record reads as if padded with zeros (a whole one, nearly every record, needs no call).
    if (take < length_) std::memset(buf + take, 0, length_ - take);
    return true;
  }
  std::memset(buf, 0, length_);
  const size_t got = read_at(fd_, buf, length_, offset, location, path_);
  if (got == 0) return false;
  last_read_short_ = got < length_;
  return true;
}

void RecordFile::read(uint32_t n, uint8_t* buf, unsigned location) {
  if (!read_if_present(n, buf, location)) raise_error(err_no_data, location, path_);
}

void RecordFile::keep_window_in_step(off_t offset, const uint8_t* bytes, size_t size) {
  if (window_size_ == 0) return;
  const off_t end = window_start_ + static_cast<off_t>(window_size_);
  if (offset >= window_start_ && offset + static_cast<off_t>(size) <= end) {
    // Byte by byte: nearly always the two bytes of a grade mask.
    uint8_t* copy = window_.data() + (offset - window_start_);
    for (size_t i = 0; i < size; ++i) copy[i] = bytes[i];
  } else {
    drop_read_ahead();  // a write that grew the file or reached outside the copy
  }
}

void RecordFile::write(uint32_t n, const uint8_t* buf, unsigned location) {
  const off_t offset = static_cast<off_t>(n - 1) * static_cast<off_t>(length_);
  write_at(fd_, buf, length_, offset, location, path_);
  keep_window_in_step(offset, buf, length_);
}

bool RecordFile::write_part(uint32_t n, const uint8_t* buf, size_t from, size_t to, unsigned location) {
  const off_t start = static_cast<off_t>(n - 1) * static_cast<off_t>(length_);
  const off_t window_end = window_start_ + static_cast<off_t>(window_size_);
  off_t size;
  if (window_size_ > 0 && start >= window_start_ && start < window_end &&
      (window_at_eof_ || start + static_cast<off_t>(length_) <= window_end)) {
    // The record lies in what the window read: the end it met holds.
    size = window_at_eof_ ? window_end : start + static_cast<off_t>(length_);
  } else {
    struct stat st;
    if (::fstat(fd_, &st) != 0) raise_errno(errno, location, path_);
    size = st.st_size;
  }
  if (size <= start) return false;
  const off_t offset = start + static_cast<off_t>(from);
  if (size < start + static_cast<off_t>(length_)) {
    to = length_;
    write_at(fd_, buf + from, to - from, offset, location, path_);
  } else if (!map_writes_) {
    write_at(fd_, buf + from, to - from, offset, location, path_);
  } else if (!store(offset, buf + from, to - from, location)) {
    drop_read_ahead();  // the window no longer tells the file's end
    return false;
  }
  keep_window_in_step(offset, buf + from, to - from);
  return true;
}

namespace {

// The mapping of a record file grows in steps of this many bytes (a board of
// 10,000 members fits in the first).
constexpr size_t map_step = size_t{1} << 20;

}  // namespace

bool RecordFile::store(off_t offset, const uint8_t* bytes, size_t size, unsigned location) {
  const size_t end = static_cast<size_t>(offset) + size;
  if (end > map_bytes_) {
    unmap();
    const size_t room = (end + map_step - 1) / map_step * map_step;
    void* p = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) raise_errno(errno, location, path_);
    map_ = static_cast<uint8_t*>(p);
    map_bytes_ = room;
    guard_stores(map_, map_bytes_);
  }
  volatile uint8_t* to = map_ + offset;
  const unsigned long faults = store_faults();
  // Last byte first: when its page is still the file's, so are the pages
  // before it, and a fault at it stores nothing in the file.
  for (size_t i = size; i-- > 0;) {
    to[i] = bytes[i];
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (store_faults() != faults) break;
  }
  if (store_faults() == faults) return true;
  unmap();  // a blank page stands in it now: made anew at the next store
  // The file was cut below the bytes (not written), or the system could not
  // give the page (the disk failed it, or has no room for it).
  struct stat st;
  if (::fstat(fd_, &st) != 0) raise_errno(errno, location, path_);
  if (st.st_size < static_cast<off_t>(end)) return false;
  raise_errno(EIO, location, path_);
}

void RecordFile::unmap() {
  if (!map_) return;
  guard_stores(nullptr, 0);
  ::munmap(map_, map_bytes_);
  map_ = nullptr;
  map_bytes_ = 0;
}

void RecordFile::identity(dev_t& dev, ino_t& ino, unsigned location) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) raise_errno(errno, location, path_);
  dev = st.st_dev;
  ino = st.st_ino;
}

void RecordFile::sync(unsigned location) { sync_data(fd_, location, path_); }

void RecordFile::close(unsigned location) {
  unmap();
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  forget_fd(fd);
  close_or_raise(fd, location, path_);
}

std::optional<RecordFile> open_record_file_if_present(const std::string& path, size_t record_length,
                                                      unsigned location, RecordFile::Access access) {
  if (access == RecordFile::Access::update) access = RecordFile::Access::existing;
  try {
    return std::optional<RecordFile>(std::in_place, path, record_length, location, access);
  } catch (const RuntimeError& e) {
    if (e.number() != err_not_found) throw;
  }
  return std::nullopt;
}

TextFileReader::TextFileReader(const std::string& path, unsigned open_location, unsigned read_location)
    : fd_(open_board_file(path, O_RDONLY | O_NONBLOCK, open_location)),
      path_(path),
      read_location_(read_location) {}

TextFileReader::~TextFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool TextFileReader::read_more(std::string& buf) {
  if (fd_ < 0) return false;
  char piece[65536];
  for (;;) {
    const ssize_t r = ::read(fd_, piece, sizeof piece);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd_);
      fd_ = -1;
      raise_errno(e, read_location_, path_);
    }
    if (r == 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    buf.append(piece, static_cast<size_t>(r));
    return true;
  }
}

void replace_text_file(const std::string& path, const std::string* lines, size_t count,
                       const TextFileLocations& at, LinkAtFile link) {
  std::vector<std::string> texts(count);
  std::vector<Piece> pieces;
  for (size_t i = 0; i < count; ++i) {
    texts[i] = lines[i] + "\r\n";
    pieces.push_back({texts[i], at.write});
  }
  pieces.push_back({"\x1a", at.close});
  replace_file(path, pieces, at, link);
}

void replace_binary_file(const std::string& path, std::string_view bytes, const TextFileLocations& at) {
  replace_file(path, {{bytes, at.write}}, at, LinkAtFile::replace);
}

void append_lines(const std::string& path, std::string_view text, const TextFileLocations& at) {
  if (text.empty()) return;
  Fd fd(open_own_plain_file(path, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK, at.create));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) raise_errno(errno, at.create, path);
  std::string_view out = text;
  std::string ended;
  if (st.st_size > 0) {
    uint8_t last = 0;
    if (pread_full(fd.get(), &last, 1, st.st_size - 1, at.create, path) == 1 && last != '\n') {
      ended.reserve(text.size() + 1);
      ended += '\n';
      ended += text;
      out = ended;
    }
  }
  write_all(fd.get(), out.data(), out.size(), at.write, path);
  close_or_raise(fd.release(), at.close, path);
}

void write_text_file(const std::string& path, std::string_view text, const TextFileLocations& at) {
  Place place;
  int hops = 0;
  locate(path, at.create, place, hops);
  Fd fd(open_own_regular(place.dir.get(), place.name, path, at.create));
  if (::ftruncate(fd.get(), 0) != 0) raise_errno(errno, at.create, path);
  write_pieces(fd.get(), {{text, at.write}, {"\x1a", at.close}}, path);
  close_or_raise(fd.release(), at.close, path);
}

void sync_directory_of(const std::string& path, unsigned location) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  Fd fd(open_board_file(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK, location));
  int r;
  do {
    r = ::fsync(fd.get());
  } while (r != 0 && errno == EINTR);
  if (r != 0) raise_errno(errno, location, dir);
}

void close_all_files() {
  auto& fds = open_fds();
  for (const int fd : fds) ::close(fd);
  fds.clear();
}

}  // namespace tier
