/*
 * Maps record numbers to byte offsets and text to sequential writes, repeating interrupted or
 * partial system calls and raising failures with the caller's location. Record reads go either
 * straight to the file or through a window of bytes read ahead; record writes go to the file first
 * and then patch that window. RecordFile descriptors are also kept in a shared list, which
 * close_all_files empties, while the text functions close their own. Replacing a text file depends
 * on its order: write, sync, close, rename, then sync the directory.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/errors.h"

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

int open_or_raise(const std::string& path, int flags, unsigned location) {
  int fd;
  do {
    // The mode counts only when the file is created, and the umask then reduces it.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) raise_errno(errno, location);
  return fd;
}

// Writes all of data with as few write calls as the system allows.
void write_all(int fd, const char* data, size_t size, unsigned location) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno(errno, location);
    }
    // A write that takes nothing would repeat forever, so it counts as a full disk.
    if (n == 0) raise_error(err_disk_full, location);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Reads up to size bytes at offset, as many calls as it takes; fewer only at the end of the file.
size_t pread_full(int fd, uint8_t* buf, size_t size, off_t offset, unsigned location) {
  size_t got = 0;
  while (got < size) {
    const ssize_t r = ::pread(fd, buf + got, size - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      raise_errno(errno, location);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Writes size bytes at offset, as many calls as it takes.
void pwrite_full(int fd, const uint8_t* buf, size_t size, off_t offset, unsigned location) {
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::pwrite(fd, buf + done, size - done, offset + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      raise_errno(errno, location);
    }
    if (w == 0) raise_error(err_disk_full, location);
    done += static_cast<size_t>(w);
  }
}

void close_or_raise(int fd, unsigned location) {
  // On Linux an interrupted close has already released the descriptor; closing again could hit a
  // file opened since under the same number.
  if (::close(fd) != 0 && errno != EINTR) raise_errno(errno, location);
}

}  // namespace

RecordFile::RecordFile(const std::string& path, size_t record_length, unsigned location, Access access)
    : length_(record_length) {
  fd_ = open_or_raise(path, access == Access::update ? O_RDWR | O_CREAT : O_RDONLY, location);
  open_fds().push_back(fd_);
}

RecordFile::~RecordFile() {
  if (fd_ >= 0) {
    forget_fd(fd_);
    ::close(fd_);
  }
}

void RecordFile::set_read_ahead(size_t bytes) {
  // At least one record, so a window filled at a record's offset holds it whole unless the file
  // ends first. With 7-byte records, a request for 5 becomes 7.
  read_ahead_ = bytes < length_ ? length_ : bytes;
  window_.clear();
  window_at_eof_ = false;
}

void RecordFile::fill_window(off_t offset, unsigned location) {
  window_.resize(read_ahead_);
  size_t got;
  try {
    got = pread_full(fd_, window_.data(), read_ahead_, offset, location);
  } catch (...) {
    // The resized window holds bytes that never came from the file; emptying it makes the next
    // read fetch again.
    window_.clear();
    throw;
  }
  window_.resize(got);
  window_start_ = offset;
  window_at_eof_ = got < read_ahead_;
}

void RecordFile::read(uint32_t n, uint8_t* buf, unsigned location) {
  std::memset(buf, 0, length_);
  // Records count from 1, and n - 1 is unsigned, so n must not be 0. Widening before the
  // multiplication keeps large offsets from overflowing 32 bits.
  const off_t offset = static_cast<off_t>(n - 1) * static_cast<off_t>(length_);
  if (read_ahead_ > 0) {
    const off_t end = window_start_ + static_cast<off_t>(window_.size());
    // With 7-byte records and 20 bytes from offset 0, record 2 (7 to 14) is served from memory,
    // but record 3 would end at 21 and causes a refill from 14. Once the window reaches the end of
    // the file, a short last record also counts as inside.
    const bool inside = offset >= window_start_ && (offset + static_cast<off_t>(length_) <= end ||
                                                    (window_at_eof_ && offset <= end));
    if (!inside || window_.empty()) fill_window(offset, location);
    const off_t avail = window_start_ + static_cast<off_t>(window_.size()) - offset;
    if (avail <= 0) raise_error(err_no_data, location);
    const size_t take = std::min(static_cast<size_t>(avail), length_);
    std::memcpy(buf, window_.data() + (offset - window_start_), take);
    return;
  }
  if (pread_full(fd_, buf, length_, offset, location) == 0) raise_error(err_no_data, location);
}

void RecordFile::write(uint32_t n, const uint8_t* buf, unsigned location) {
  const off_t offset = static_cast<off_t>(n - 1) * static_cast<off_t>(length_);
  pwrite_full(fd_, buf, length_, offset, location);
  // Keep the read-ahead copy equal to the file.
  const off_t end = window_start_ + static_cast<off_t>(window_.size());
  // At the end of the file, a record starting exactly at the window's end also qualifies, so an
  // appended record joins the window.
  if (!window_.empty() && offset < end + (window_at_eof_ ? 1 : 0) &&
      offset + static_cast<off_t>(length_) > window_start_) {
    const off_t from = std::max(offset, window_start_);
    const off_t to = offset + static_cast<off_t>(length_);
    // A window of 17 bytes from 56 ends at 73; writing a 7-byte record at 70 stretches it to 21
    // bytes.
    if (window_at_eof_ && to > end) window_.resize(static_cast<size_t>(to - window_start_));
    // Elsewhere only the overlap is copied: a window from 0 to 20 takes 6 bytes of a record at 14.
    const off_t stop = std::min(to, window_start_ + static_cast<off_t>(window_.size()));
    std::memcpy(window_.data() + (from - window_start_), buf + (from - offset), static_cast<size_t>(stop - from));
  }
}

void RecordFile::close(unsigned location) {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Cleared before closing, so the destructor won't close the same number again if the close
  // raises.
  fd_ = -1;
  forget_fd(fd);
  close_or_raise(fd, location);
}

// O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
TextFileReader::TextFileReader(const std::string& path, unsigned open_location, unsigned read_location)
    : fd_(open_or_raise(path, O_RDONLY | O_NONBLOCK, open_location)), read_location_(read_location) {}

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
      // Saved because close may change errno.
      const int e = errno;
      ::close(fd_);
      fd_ = -1;
      raise_errno(e, read_location_);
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
                       const TextFileLocations& at) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The same directory keeps the rename within one file system, where it swaps the files in one
  // step.
  const std::string tmp = dir + "/." + base + ".new";

  // Keep the mode of the file being replaced.
  struct stat st;
  const bool had_file = ::stat(path.c_str(), &st) == 0;

  ::unlink(tmp.c_str());  // a leftover of an interrupted save
  const int fd = open_or_raise(tmp, O_WRONLY | O_CREAT | O_EXCL, at.create);
  try {
    // Set explicitly, since the umask has already reduced the mode given at creation.
    if (had_file) ::fchmod(fd, st.st_mode & 07777);
    for (size_t i = 0; i < count; ++i) {
      std::string line = lines[i];
      line += "\r\n";
      write_all(fd, line.data(), line.size(), at.write);
    }
    write_all(fd, "\x1a", 1, at.close);
    // The data must reach the disk before the rename, or a crash could leave the name on an
    // incomplete file.
    if (::fsync(fd) != 0) raise_errno(errno, at.close);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    raise_errno(e, at.close);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    raise_errno(e, at.close);
  }
  // Make the rename itself durable.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a failure from here on is not raised.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Empties the file in place, so unlike replace_text_file a failure can leave it partly written.
void write_text_file(const std::string& path, std::string_view text, const TextFileLocations& at) {
  const int fd = open_or_raise(path, O_WRONLY | O_CREAT | O_TRUNC, at.create);
  try {
    write_all(fd, text.data(), text.size(), at.write);
    write_all(fd, "\x1a", 1, at.close);
  } catch (...) {
    ::close(fd);
    throw;
  }
  close_or_raise(fd, at.close);
}

void close_all_files() {
  auto& fds = open_fds();
  for (const int fd : fds) ::close(fd);
  fds.clear();
}

}  // namespace tier
