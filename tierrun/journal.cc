#include "tierrun/journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/coding.h"
#include "common/cp932.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/memberfile.h"
#include "common/paths.h"

namespace tier::run {

const char* const journal_path = "OTHERS\\TIERRUN.JNL";
const char* const history_path = "OTHERS\\TIERRUN.HIS";

namespace {

// Header: magic (8), state (4), entries used (4), device (8), inode (8), run start (8), then entries.
constexpr char magic[8] = {'T', 'I', 'E', 'R', 'J', 'N', 'L', '1'};
constexpr size_t header_size = 48;
constexpr size_t entry_size = 16;
constexpr size_t journal_bytes = header_size + entry_size * max_members;

uint32_t get32(const unsigned char* p) { return get_u16(p) | static_cast<uint32_t>(get_u16(p + 2)) << 16; }
void put32(unsigned char* p, uint32_t v) {
  put_u16(p, static_cast<uint16_t>(v));
  put_u16(p + 2, static_cast<uint16_t>(v >> 16));
}
uint64_t get64(const unsigned char* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }
void put64(unsigned char* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// A text for a tab-separated line: UTF-8, tabs and other controls shown as '?'.
std::string field(std::string_view cp932_text) {
  std::string s = cp932_to_utf8(cp932_text);
  for (auto& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return s;
}

}  // namespace

Journal::~Journal() {
  if (base_) ::munmap(base_, bytes_);
}

void Journal::map(int fd, bool write, size_t bytes) {
  void* p = ::mmap(nullptr, bytes, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  const int e = errno;
  ::close(fd);
  if (p == MAP_FAILED) raise_errno(e, loc::open_journal, map_path(journal_path));
  base_ = static_cast<unsigned char*>(p);
  bytes_ = bytes;
}

void Journal::start(std::time_t when) {
  const std::string path = map_path(journal_path);
  const int fd = open_own_plain_file(path, O_RDWR | O_CREAT | O_NONBLOCK, loc::open_journal);
  // The journal of the run before, of the same size, is used again in place:
  // emptying a file and filling it anew makes the file system write it out
  // at once. Anything else is emptied first (a file killed while being made).
  struct stat st;
  int e = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (e == 0 && st.st_size != static_cast<off_t>(journal_bytes) && ::ftruncate(fd, 0) != 0) e = errno;
  // The blocks are taken now: a full disk must be an error here, not a fault
  // at a store into the mapping in the middle of the scan.
  if (e == 0) e = ::posix_fallocate(fd, 0, static_cast<off_t>(journal_bytes));
  if (e == EOPNOTSUPP || e == EINVAL) e = ::ftruncate(fd, static_cast<off_t>(journal_bytes)) == 0 ? 0 : errno;
  if (e != 0) {
    ::close(fd);
    raise_errno(e, loc::open_journal, path);
  }
  map(fd, true, journal_bytes);
  // Until the new header is whole the file is nobody's journal: the old
  // header goes first, and the entries after the count are never read.
  std::memset(base_, 0, header_size);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  put32(base_ + 8, running);
  put32(base_ + 12, 0);
  put64(base_ + 32, static_cast<uint64_t>(when));
  // The header is whole before it is marked as one.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(base_, magic, sizeof magic);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool Journal::open(bool write) {
  const std::string path = map_path(journal_path);
  const int fd = open_own_file(path, (write ? O_RDWR : O_RDONLY) | O_NONBLOCK, loc::open_journal);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    raise_error(err_no_data, loc::open_journal, path, "is not the journal of a run");
  }
  if (st.st_size == 0) {  // emptied by a run that was killed right then
    ::close(fd);
    return false;
  }
  if (static_cast<size_t>(st.st_size) != journal_bytes) {
    ::close(fd);
    raise_error(err_no_data, loc::open_journal, path, "is not the journal of a run");
  }
  map(fd, write, journal_bytes);
  static constexpr char unwritten[sizeof magic] = {};
  if (std::memcmp(base_, unwritten, sizeof magic) == 0) return false;  // its header not yet written
  if (std::memcmp(base_, magic, sizeof magic) != 0 || size() > max_members)
    raise_error(err_no_data, loc::open_journal, path, "is not the journal of a run");
  return true;
}

void Journal::set_member_file(dev_t dev, ino_t ino) {
  put64(base_ + 16, static_cast<uint64_t>(dev));
  put64(base_ + 24, static_cast<uint64_t>(ino));
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool Journal::has_member_file() const { return get64(base_ + 16) != 0 || get64(base_ + 24) != 0; }

void Journal::add(uint32_t record, std::string_view id, uint16_t old_mask, uint16_t new_mask) {
  const uint32_t n = size();
  if (n >= max_members) return;  // a run writes at most one entry per record
  unsigned char* e = base_ + header_size + entry_size * n;
  put32(e, record);
  put_u16(e + 4, old_mask);
  put_u16(e + 6, new_mask);
  std::memset(e + 8, 0, 8);
  std::memcpy(e + 8, id.data(), std::min<size_t>(id.size(), 8));
  // The entry is whole before it is counted, whenever the run is killed.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  put32(base_ + 12, n + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void Journal::set_state(State state) {
  // Not waited onto the disk: a run or an undo killed at any moment leaves the
  // journal whole anyway (the mapping is the file's own pages), and it goes to
  // the disk with the record writes it speaks of, which are not waited for
  // either.
  put32(base_ + 8, state);
}

bool Journal::belongs_to(dev_t dev, ino_t ino) const {
  return get64(base_ + 16) == static_cast<uint64_t>(dev) && get64(base_ + 24) == static_cast<uint64_t>(ino);
}

Journal::State Journal::state() const { return static_cast<State>(get32(base_ + 8)); }
uint32_t Journal::size() const { return get32(base_ + 12); }
std::time_t Journal::when() const { return static_cast<std::time_t>(get64(base_ + 32)); }

JournalEntry Journal::entry(uint32_t i) const {
  const unsigned char* e = base_ + header_size + entry_size * i;
  JournalEntry out;
  out.record = get32(e);
  out.old_mask = get_u16(e + 4);
  out.new_mask = get_u16(e + 6);
  std::memcpy(out.id, e + 8, 8);
  return out;
}

std::string history_line(const std::tm& when, uint32_t record, std::string_view id, int old_grade,
                         std::string_view old_name, int new_grade, std::string_view new_name,
                         std::string_view direction) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &when);
  std::string line = stamp;
  line += '\t' + std::to_string(record) + '\t' + field(id) + '\t' + std::to_string(old_grade) + ' ' +
          field(old_name) + '\t' + std::to_string(new_grade) + ' ' + field(new_name) + '\t';
  line += direction;
  return line;
}

void History::add(const std::tm& when, uint32_t record, std::string_view id, int old_grade,
                  std::string_view old_name, int new_grade, std::string_view new_name,
                  std::string_view direction) {
  pending_ += history_line(when, record, id, old_grade, old_name, new_grade, new_name, direction);
  pending_ += '\n';
}

void History::commit() {
  const std::string text = std::move(pending_);
  pending_.clear();
  append_whole(map_path(history_path), text, {loc::write_history, loc::write_history, loc::write_history});
}

}  // namespace tier::run
