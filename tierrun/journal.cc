#include "tierrun/journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include "board/coding.h"
#include "board/errors.h"
#include "board/files.h"
#include "board/i18n.h"
#include "board/mapguard.h"
#include "board/memberfile.h"
#include "board/paths.h"
#include "console/text.h"

namespace tier::run {

const char* const journal_path = "OTHERS\\TIERRUN.JNL";
const char* const history_path = "OTHERS\\TIERRUN.HIS";

namespace {

// A run's section: a header, then capacity entries of which the first
// `entries` are written. All numbers low byte first.
namespace header {
constexpr char magic[8] = {'T', 'I', 'E', 'R', 'J', 'N', 'L', '2'};
constexpr size_t magic_d = 0;       // 8 bytes
constexpr size_t state_d = 8;       // u32: RunState
constexpr size_t entries_d = 12;    // u32: entries written
constexpr size_t capacity_d = 16;   // u32: room for entries
constexpr size_t changed_d = 20;    // u32: entries whose grade changed
constexpr size_t started_d = 24;    // i64: the run's start, seconds since the epoch
constexpr size_t undone_at_d = 32;  // i64: when the run was undone, 0 until then
constexpr size_t nonce_d = 40;      // u64: drawn by the run, tells its header from a copy
constexpr size_t size = 64;         // bytes 48..63 are zero
}  // namespace header

// An entry: record number, the mask before and after, flags, the ID field.
namespace entry {
constexpr size_t record_d = 0;    // u16
constexpr size_t old_mask_d = 2;  // u16
constexpr size_t new_mask_d = 4;  // u16
constexpr size_t flags_d = 6;     // bit 0: the grade changed
constexpr size_t id_d = 7;        // 9 bytes, the record's ID field as stored
constexpr size_t size = 16;
}  // namespace entry

constexpr size_t section_bytes(uint32_t capacity) { return header::size + entry::size * size_t{capacity}; }

// When the runs that wrote records reach this many, the file is written anew
// with the last kept_runs of them; until then a run's section is added in place.
constexpr size_t compact_at = 2 * kept_runs;

// The run a header tells of, or false when the bytes are no run's header or
// its section does not fit in file_size.
bool decode_header(const unsigned char* h, off_t offset, off_t file_size, JournalRun& run) {
  if (std::memcmp(h + header::magic_d, header::magic, sizeof header::magic) != 0) return false;
  const uint32_t state = get_u32(h + header::state_d);
  run.offset = offset;
  run.entries = get_u32(h + header::entries_d);
  run.capacity = get_u32(h + header::capacity_d);
  run.changed = get_u32(h + header::changed_d);
  run.started = static_cast<std::time_t>(get_u64(h + header::started_d));
  run.undone_at = static_cast<std::time_t>(get_u64(h + header::undone_at_d));
  if (state < 1 || state > 3 || run.capacity > max_members || run.entries > run.capacity ||
      run.changed > run.entries)
    return false;
  run.state = static_cast<RunState>(state);
  return offset + static_cast<off_t>(section_bytes(run.capacity)) <= file_size;
}

size_t pread_some(int fd, void* buf, size_t size, off_t offset) {
  size_t got = 0;
  while (got < size) {
    const ssize_t r =
        ::pread(fd, static_cast<char*>(buf) + got, size - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) raise_errno(errno, loc::open_journal, map_path(journal_path));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

void pwrite_all(int fd, const void* buf, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t w =
        ::pwrite(fd, static_cast<const char*>(buf) + done, size - done, offset + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) raise_errno(w < 0 ? errno : ENOSPC, loc::open_journal, map_path(journal_path));
    done += static_cast<size_t>(w);
  }
}

off_t file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) raise_errno(errno, loc::open_journal, map_path(journal_path));
  return st.st_size;
}

// The whole runs from the start of the file; the offset where they end.
off_t scan_runs(int fd, std::vector<JournalRun>& runs) {
  const off_t size = file_size(fd);
  off_t at = 0;
  unsigned char h[header::size];
  while (runs.size() < 4 * compact_at && pread_some(fd, h, sizeof h, at) == sizeof h) {
    JournalRun run;
    if (!decode_header(h, at, size, run)) break;
    runs.push_back(run);
    at += static_cast<off_t>(section_bytes(run.capacity));
  }
  return at;
}

std::array<unsigned char, header::size> encode_header(const JournalRun& run, uint64_t nonce) {
  std::array<unsigned char, header::size> h{};
  std::memcpy(h.data() + header::magic_d, header::magic, sizeof header::magic);
  put_u32(h.data() + header::state_d, static_cast<uint32_t>(run.state));
  put_u32(h.data() + header::entries_d, run.entries);
  put_u32(h.data() + header::capacity_d, run.capacity);
  put_u32(h.data() + header::changed_d, run.changed);
  put_u64(h.data() + header::started_d, static_cast<uint64_t>(run.started));
  put_u64(h.data() + header::undone_at_d, static_cast<uint64_t>(run.undone_at));
  put_u64(h.data() + header::nonce_d, nonce);
  return h;
}

// The file written anew with only the last kept_runs runs that wrote records,
// each trimmed to its entries: through a temporary file renamed over it, so
// that a run killed meanwhile leaves either journal whole.
void write_kept_runs(int fd, const std::vector<JournalRun>& runs) {
  std::vector<const JournalRun*> kept;
  for (const JournalRun& r : runs)
    if (r.entries > 0) kept.push_back(&r);
  if (kept.size() > kept_runs) kept.erase(kept.begin(), kept.end() - kept_runs);
  std::string bytes;
  for (const JournalRun* r : kept) {
    JournalRun trimmed = *r;
    trimmed.capacity = r->entries;
    unsigned char h[header::size];
    pread_some(fd, h, sizeof h, r->offset);
    const auto fresh = encode_header(trimmed, get_u64(h + header::nonce_d));
    bytes.append(reinterpret_cast<const char*>(fresh.data()), fresh.size());
    std::string body(entry::size * size_t{r->entries}, '\0');
    if (pread_some(fd, body.data(), body.size(), r->offset + static_cast<off_t>(header::size)) != body.size())
      raise_error(err_no_data, loc::open_journal, map_path(journal_path), tr("was cut while it was read"));
    bytes += body;
  }
  replace_binary_file(map_path(journal_path), bytes,
                      {loc::open_journal, loc::open_journal, loc::open_journal});
}

uint64_t draw_nonce() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// The journal opened for a run: a plain file of its own, never through a link.
int open_for_run() {
  return open_own_plain_file(map_path(journal_path), O_RDWR | O_CREAT | O_NONBLOCK, loc::open_journal);
}

}  // namespace

JournalWriter::~JournalWriter() { end(); }

void JournalWriter::begin(std::time_t started) {
  const std::string path = map_path(journal_path);
  fd_ = open_for_run();
  std::vector<JournalRun> runs;
  off_t end = scan_runs(fd_, runs);
  dropped_ = static_cast<uint64_t>(file_size(fd_) - end);
  // A run killed before its end left its room: the last section is trimmed
  // to its entries, or dropped when it has none.
  if (!runs.empty() && runs.back().capacity > runs.back().entries) {
    JournalRun& last = runs.back();
    if (last.entries == 0) {
      end = last.offset;
      runs.pop_back();
    } else {
      unsigned char count[4];
      put_u32(count, last.entries);
      pwrite_all(fd_, count, sizeof count, last.offset + static_cast<off_t>(header::capacity_d));
      last.capacity = last.entries;
      end = last.offset + static_cast<off_t>(section_bytes(last.capacity));
    }
  }
  const bool empty_inside =
      std::any_of(runs.begin(), runs.end(), [](const JournalRun& r) { return r.entries == 0; });
  if (runs.size() >= compact_at || empty_inside) {
    write_kept_runs(fd_, runs);
    ::close(fd_);
    fd_ = open_for_run();
    runs.clear();
    end = scan_runs(fd_, runs);
  }
  if (::ftruncate(fd_, end) != 0) raise_errno(errno, loc::open_journal, path);

  // The new section, its blocks taken now: a full disk must be an error here,
  // not a fault at a store into the mapping in the middle of the scan.
  offset_ = end;
  const size_t bytes = section_bytes(max_members);
  int e = ::posix_fallocate(fd_, offset_, static_cast<off_t>(bytes));
  if (e == EOPNOTSUPP || e == EINVAL)
    e = ::ftruncate(fd_, offset_ + static_cast<off_t>(bytes)) == 0 ? 0 : errno;
  if (e != 0) raise_errno(e, loc::open_journal, path);
  const off_t page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
  const off_t map_start = offset_ / page * page;
  map_bytes_ = static_cast<size_t>(offset_ - map_start) + bytes;
  void* p = ::mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, map_start);
  if (p == MAP_FAILED) raise_errno(errno, loc::open_journal, path);
  map_ = static_cast<unsigned char*>(p);
  header_ = map_ + (offset_ - map_start);

  JournalRun mine;
  mine.started = started;
  mine.capacity = max_members;
  expected_ = encode_header(mine, draw_nonce());
  // The file is whole before the header marks the section as a run's: a run
  // killed before the header is complete leaves bytes the next one drops.
  if (!copy_guarded(header_, expected_.data(), expected_.size())) refuse(N_("was cut as it was begun"));
}

void JournalWriter::refuse(const char* what) const {
  raise_error(err_no_data, loc::open_journal, map_path(journal_path),
              fill(tr("%s; this run writes no more records"), {tr(what)}));
}

void JournalWriter::add(const std::time_t& started, uint32_t record, const uint8_t* id_field,
                        uint16_t old_mask, uint16_t new_mask, bool grade_changed) {
  if (!header_) begin(started);
  if (entries_ >= max_members) refuse(N_("has no room for another record"));
  struct Store {
    JournalWriter* self;
    unsigned char entry[entry::size];
    bool same_header;
  } store{this, {}, false};
  // A file cut short reads as zeros past its new end, so the last entry
  // written is checked along with the header.
  put_u16(store.entry + entry::record_d, static_cast<uint16_t>(record));
  put_u16(store.entry + entry::old_mask_d, old_mask);
  put_u16(store.entry + entry::new_mask_d, new_mask);
  store.entry[entry::flags_d] = grade_changed ? 1 : 0;
  std::memcpy(store.entry + entry::id_d, id_field, 9);
  const bool whole = run_guarded(
      [](void* p) {
        Store& s = *static_cast<Store*>(p);
        JournalWriter& w = *s.self;
        s.same_header =
            std::memcmp(w.header_, w.expected_.data(), header::size) == 0 &&
            (w.entries_ == 0 || std::memcmp(w.header_ + header::size + entry::size * (w.entries_ - 1),
                                            w.last_entry_.data(), entry::size) == 0);
        if (!s.same_header) return;
        std::memcpy(w.header_ + header::size + entry::size * w.entries_, s.entry, entry::size);
        // The entry is whole before it is counted, whenever the run is killed.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        put_u32(w.header_ + header::changed_d, w.changed_ + (s.entry[entry::flags_d] & 1));
        put_u32(w.header_ + header::entries_d, w.entries_ + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
      },
      &store);
  if (!whole) refuse(N_("was cut while the run wrote it"));
  if (!store.same_header) refuse(N_("was changed by someone else while the run wrote it"));
  std::memcpy(last_entry_.data(), store.entry, entry::size);
  ++entries_;
  if (grade_changed) ++changed_;
  put_u32(expected_.data() + header::entries_d, entries_);
  put_u32(expected_.data() + header::changed_d, changed_);
}

void JournalWriter::check_size() const {
  if (!header_) return;
  if (file_size(fd_) < offset_ + static_cast<off_t>(section_bytes(max_members)))
    refuse(N_("was cut while the run wrote it"));
}

void JournalWriter::end() noexcept {
  unsigned char* h = header_;
  header_ = nullptr;
  if (h) {
    // A header someone else changed is left as they made it.
    unsigned char now[header::size];
    const bool ours = copy_guarded(now, h, sizeof now) && std::memcmp(now, expected_.data(), sizeof now) == 0;
    ::munmap(map_, map_bytes_);
    map_ = nullptr;
    if (ours) {
      // Marked first, trimmed after: a header never counts room the file
      // lacks, so a run killed between the two leaves a whole section and
      // blank room after it, which the next run drops. Not waited onto the
      // disk: the section goes there with the record writes it speaks of,
      // which are not waited for either.
      put_u32(expected_.data() + header::state_d, static_cast<uint32_t>(RunState::ended));
      put_u32(expected_.data() + header::capacity_d, entries_);
      const off_t end = offset_ + static_cast<off_t>(entries_ == 0 ? 0 : section_bytes(entries_));
      bool marked = entries_ == 0;
      if (!marked) {
        marked = ::pwrite(fd_, expected_.data() + header::state_d, header::changed_d - header::state_d,
                          offset_ + static_cast<off_t>(header::state_d)) ==
                 static_cast<ssize_t>(header::changed_d - header::state_d);
      }
      // A header that could not be marked still counts the whole room: the
      // file keeps it, and the next run trims the section. A trim that fails
      // leaves blank room after the marked section, which the next run drops.
      if (marked) {
        const int trimmed = ::ftruncate(fd_, end);
        (void)trimmed;
      }
    }
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

JournalReader::~JournalReader() {
  if (fd_ >= 0) ::close(fd_);
}

void JournalReader::open(bool write) {
  path_ = map_path(journal_path);
  fd_ = open_own_plain_file(path_, (write ? O_RDWR : O_RDONLY) | O_NONBLOCK, loc::open_journal);
  const off_t end = scan_runs(fd_, runs_);
  damaged_ = static_cast<uint64_t>(file_size(fd_) - end);
  unsigned char after[header::size] = {};
  const size_t got = pread_some(fd_, after, sizeof after, end);
  blank_tail_ = std::all_of(after, after + got, [](unsigned char b) { return b == 0; });
}

const JournalRun* JournalReader::last_not_undone() const {
  for (auto r = runs_.rbegin(); r != runs_.rend(); ++r)
    if (r->entries > 0 && r->state != RunState::undone) return &*r;
  return nullptr;
}

std::vector<JournalEntry> JournalReader::entries(const JournalRun& run) const {
  std::vector<unsigned char> bytes(entry::size * size_t{run.entries});
  if (pread_some(fd_, bytes.data(), bytes.size(), run.offset + static_cast<off_t>(header::size)) !=
      bytes.size())
    raise_error(err_no_data, loc::open_journal, path_, tr("was cut: it no longer holds the run's entries"));
  std::vector<JournalEntry> out(run.entries);
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char* e = bytes.data() + entry::size * i;
    JournalEntry& j = out[i];
    j.record = get_u16(e + entry::record_d);
    j.old_mask = get_u16(e + entry::old_mask_d);
    j.new_mask = get_u16(e + entry::new_mask_d);
    j.grade_changed = (e[entry::flags_d] & 1) != 0;
    std::memcpy(j.id.data(), e + entry::id_d, j.id.size());
    if (j.record < 1 || j.record > max_members)
      raise_error(err_no_data, loc::open_journal, path_,
                  fill(tr("is damaged: entry %d names no record"), {i + 1}));
  }
  return out;
}

void JournalReader::mark_undone(const JournalRun& run, std::time_t when) const {
  unsigned char h[header::size];
  // The header is read again: it must still be the run's.
  JournalRun now;
  if (pread_some(fd_, h, sizeof h, run.offset) != sizeof h ||
      !decode_header(h, run.offset, file_size(fd_), now) || now.started != run.started ||
      now.entries != run.entries)
    raise_error(err_no_data, loc::open_journal, path_,
                tr("was changed while the undo ran; the run is not marked undone"));
  put_u32(h + header::state_d, static_cast<uint32_t>(RunState::undone));
  put_u64(h + header::undone_at_d, static_cast<uint64_t>(when));
  pwrite_all(fd_, h + header::state_d, header::nonce_d - header::state_d,
             run.offset + static_cast<off_t>(header::state_d));
}

namespace {

// A history line is written into room made for it, each CP932 text through
// the character table the report is converted through (no converter opened
// per line), so that tabs, other control bytes, DEL and bytes without a
// character are each one '?'.
class LineWriter {
 public:
  explicit LineWriter(char* d) : d_(d) {}
  // Room for a line of these many bytes of converted text, and a CP932 ID.
  static size_t room(size_t converted_bytes, size_t id_bytes) {
    return converted_bytes + TerminalText::room_for(id_bytes) + 2 * 16 + 8;
  }
  void put(std::string_view s) {
    copy_short(d_, s.data(), s.size());
    d_ += s.size();
  }
  void put(char c) { *d_++ = c; }
  void number(long v) { d_ = std::to_chars(d_, d_ + 16, v).ptr; }
  void text(std::string_view cp932_text) { d_ = utf8().convert_to(d_, cp932_text); }
  char* end() const { return d_; }

  static const TerminalText& utf8() {
    static const TerminalText& table = TerminalText::get(TermEncoding::utf8);
    return table;
  }

 private:
  char* d_;
};

void stamp_text(const std::tm& when, char (&stamp)[32]) {
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &when) == 0) stamp[0] = 0;
}

// Appends the line (without its line end) to out: the ID in CP932, the rest
// as the line holds it.
void append_history_line(std::string& out, std::string_view stamp, uint32_t record, std::string_view id,
                         std::string_view old_grade, std::string_view new_grade, std::string_view direction,
                         std::initializer_list<std::string_view> reason) {
  size_t converted = stamp.size() + old_grade.size() + new_grade.size() + direction.size();
  for (const std::string_view piece : reason) converted += piece.size();
  const size_t room = LineWriter::room(converted, id.size());
  char small[512];
  std::string large;
  char* const start = room <= sizeof small ? small : (large.resize(room), large.data());
  LineWriter w(start);
  w.put(stamp);
  w.put('\t');
  w.number(record);
  w.put('\t');
  w.text(id);
  w.put('\t');
  w.put(old_grade);
  w.put('\t');
  w.put(new_grade);
  w.put('\t');
  w.put(direction);
  w.put('\t');
  for (const std::string_view piece : reason) w.put(piece);
  out.append(start, static_cast<size_t>(w.end() - start));
}

}  // namespace

std::string time_text(std::time_t when) {
  std::tm t{};
  localtime_r(&when, &t);
  return time_text(t);
}

std::string time_text(const std::tm& when) {
  char stamp[32];
  stamp_text(when, stamp);
  return stamp;
}

std::string History::text(std::string_view cp932_text) { return LineWriter::utf8().convert(cp932_text); }

std::string History::grade_text(int grade, std::string_view cp932_name) {
  return std::to_string(grade) + ' ' + text(cp932_name);
}

std::string history_line(const std::tm& when, uint32_t record, std::string_view id, int old_grade,
                         std::string_view old_name, int new_grade, std::string_view new_name,
                         std::string_view direction, std::string_view reason) {
  char stamp[32];
  stamp_text(when, stamp);
  std::string line;
  append_history_line(line, stamp, record, id, History::grade_text(old_grade, old_name),
                      History::grade_text(new_grade, new_name), direction, {History::text(reason)});
  return line;
}

void History::set_stamp(const std::tm& when) {
  // A run gives every line the same time: its text is made once.
  if (stamp_.empty() || when.tm_sec != stamp_of_.tm_sec || when.tm_min != stamp_of_.tm_min ||
      when.tm_hour != stamp_of_.tm_hour || when.tm_mday != stamp_of_.tm_mday ||
      when.tm_mon != stamp_of_.tm_mon || when.tm_year != stamp_of_.tm_year) {
    char stamp[32];
    stamp_text(when, stamp);
    stamp_ = stamp;
    stamp_of_ = when;
  }
}

void History::add(const std::tm& when, uint32_t record, std::string_view id, int old_grade,
                  std::string_view old_name, int new_grade, std::string_view new_name,
                  std::string_view direction, std::string_view reason) {
  add_converted(when, record, id, grade_text(old_grade, old_name), grade_text(new_grade, new_name), direction,
                {text(reason)});
}

void History::add_converted(const std::tm& when, uint32_t record, std::string_view id,
                            std::string_view old_grade, std::string_view new_grade,
                            std::string_view direction, std::initializer_list<std::string_view> reason) {
  set_stamp(when);
  // Room for a line of the usual length for every record a run can write,
  // taken at once: the lines are never copied as they grow, and what is not
  // written is never touched.
  if (pending_.empty()) pending_.reserve(size_t{max_members} * 128);
  append_history_line(pending_, stamp_, record, id, old_grade, new_grade, direction, reason);
  pending_ += '\n';
}

void History::commit() {
  const std::string text = std::move(pending_);
  pending_.clear();
  append_lines(map_path(history_path), text, {loc::write_history, loc::write_history, loc::write_history});
}

}  // namespace tier::run
