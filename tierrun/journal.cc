#include "tierrun/journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "board/coding.h"
#include "board/errors.h"
#include "board/files.h"
#include "board/i18n.h"
#include "board/mapguard.h"
#include "board/memberfile.h"
#include "board/paths.h"

namespace tier::run {

const char* const journal_path = "OTHERS\\TIERRUN.JNL";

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
constexpr size_t undone_at_d = 32;  // i64: when the run's undo began, 0 until one did
constexpr size_t nonce_d = 40;      // u64: drawn by the run, tells its header from a copy
constexpr size_t managed_d = 48;    // 2 x u16: the grades the run manages for a wired, a wireless member
constexpr size_t undo_d = 52;       // u8: UndoStage
constexpr size_t digests_d = 53;    // u8: bit 0 set when the two digests below are kept
constexpr size_t table_sum_d = 56;  // u32: CRC-32 of the grade table the run decided by
constexpr size_t names_sum_d = 60;  // u32: CRC-32 of the grade names it used
constexpr size_t size = 64;         // bytes 54..55 are zero
}  // namespace header

// An entry: record number, the mask before and after, flags, the ID field.
namespace entry {
constexpr size_t record_d = 0;    // u16
constexpr size_t old_mask_d = 2;  // u16
constexpr size_t new_mask_d = 4;  // u16
constexpr size_t flags_d = 6;     // bit 0: the grade changed; bit 1: a wireless member (kind 2)
constexpr size_t id_d = 7;        // 9 bytes, the record's ID field as stored
constexpr size_t size = 16;
}  // namespace entry
static_assert(entry::size == JournalWriter::entry_bytes);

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
  run.nonce = get_u64(h + header::nonce_d);
  run.managed = {get_u16(h + header::managed_d), get_u16(h + header::managed_d + 2)};
  run.keeps_digests = (h[header::digests_d] & 1) != 0;
  run.table_digest = get_u32(h + header::table_sum_d);
  run.names_digest = get_u32(h + header::names_sum_d);
  const unsigned undo = h[header::undo_d];
  if (state < 1 || state > 3 || run.capacity > max_members || run.entries > run.capacity ||
      run.changed > run.entries || undo > static_cast<unsigned>(UndoStage::history_appended))
    return false;
  run.state = static_cast<RunState>(state);
  run.undo = static_cast<UndoStage>(undo);
  return offset + static_cast<off_t>(section_bytes(run.capacity)) <= file_size;
}

// Reads up to size bytes at offset of the journal open at fd; fewer only at the end of the file.
size_t read_journal(int fd, void* buf, size_t size, off_t offset, const std::string& path) {
  return pread_full(fd, buf, size, offset, loc::open_journal, path);
}

off_t journal_size(int fd, const std::string& path) { return file_size(fd, loc::open_journal, path); }

// The whole runs from the start of the file; the offset where they end.
off_t scan_runs(int fd, const std::string& path, std::vector<JournalRun>& runs) {
  const off_t size = journal_size(fd, path);
  off_t at = 0;
  unsigned char h[header::size];
  while (runs.size() < 4 * compact_at && read_journal(fd, h, sizeof h, at, path) == sizeof h) {
    JournalRun run;
    if (!decode_header(h, at, size, run)) break;
    runs.push_back(run);
    at += static_cast<off_t>(section_bytes(run.capacity));
  }
  return at;
}

std::array<unsigned char, header::size> encode_header(const JournalRun& run) {
  std::array<unsigned char, header::size> h{};
  std::memcpy(h.data() + header::magic_d, header::magic, sizeof header::magic);
  put_u32(h.data() + header::state_d, static_cast<uint32_t>(run.state));
  put_u32(h.data() + header::entries_d, run.entries);
  put_u32(h.data() + header::capacity_d, run.capacity);
  put_u32(h.data() + header::changed_d, run.changed);
  put_u64(h.data() + header::started_d, static_cast<uint64_t>(run.started));
  put_u64(h.data() + header::undone_at_d, static_cast<uint64_t>(run.undone_at));
  put_u64(h.data() + header::nonce_d, run.nonce);
  put_u16(h.data() + header::managed_d, run.managed[0]);
  put_u16(h.data() + header::managed_d + 2, run.managed[1]);
  h[header::digests_d] = run.keeps_digests ? 1 : 0;
  put_u32(h.data() + header::table_sum_d, run.table_digest);
  put_u32(h.data() + header::names_sum_d, run.names_digest);
  h[header::undo_d] = static_cast<unsigned char>(run.undo);
  return h;
}

// The file written anew with only the last kept_runs runs that wrote records,
// each trimmed to its entries: through a temporary file renamed over it, so
// that a run killed meanwhile leaves either journal whole.
void write_kept_runs(int fd, const std::string& path, const std::vector<JournalRun>& runs) {
  std::vector<const JournalRun*> kept;
  for (const JournalRun& r : runs)
    if (r.entries > 0) kept.push_back(&r);
  if (kept.size() > kept_runs) kept.erase(kept.begin(), kept.end() - kept_runs);
  std::string bytes;
  for (const JournalRun* r : kept) {
    JournalRun trimmed = *r;
    trimmed.capacity = r->entries;
    const auto fresh = encode_header(trimmed);
    bytes.append(reinterpret_cast<const char*>(fresh.data()), fresh.size());
    std::string body(entry::size * size_t{r->entries}, '\0');
    if (read_journal(fd, body.data(), body.size(), r->offset + static_cast<off_t>(header::size), path) !=
        body.size())
      raise_error(err_no_data, loc::open_journal, path, tr("was cut while it was read"));
    bytes += body;
  }
  replace_binary_file(path, bytes, {loc::open_journal, loc::open_journal, loc::open_journal});
}

uint64_t draw_nonce() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// The journal opened for a run: a plain file of its own, never through a link.
int open_for_run() {
  return open_own_plain_file(map_path(journal_path), O_RDWR | O_CREAT | O_NONBLOCK, loc::open_journal);
}

// How many entries of the run whose header lies at offset, with this nonce,
// the file at path holds (0 when it is no such file or holds no such run),
// at most most.
uint32_t entries_held_at(const std::string& path, off_t offset, uint64_t nonce, uint32_t most) {
  try {
    const int fd = open_own_plain_file(path, O_RDONLY | O_NONBLOCK, loc::open_journal);
    // Closed on every way out: a read that fails raises.
    const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) { ::close(*f); });
    unsigned char h[header::size];
    JournalRun run;
    const bool found = read_journal(fd, h, sizeof h, offset, path) == sizeof h &&
                       decode_header(h, offset, journal_size(fd, path), run) && run.nonce == nonce;
    return found ? std::min(run.entries, most) : 0;
  } catch (const RuntimeError&) {
    return 0;
  }
}

}  // namespace

JournalWriter::~JournalWriter() { end(); }

void JournalWriter::begin(std::time_t started) {
  path_ = map_path(journal_path);
  const std::string& path = path_;
  fd_ = open_for_run();
  std::vector<JournalRun> runs;
  off_t end = scan_runs(fd_, path, runs);
  dropped_ = static_cast<uint64_t>(journal_size(fd_, path) - end);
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
      pwrite_full(fd_, count, sizeof count, last.offset + static_cast<off_t>(header::capacity_d),
                  loc::open_journal, path);
      last.capacity = last.entries;
      end = last.offset + static_cast<off_t>(section_bytes(last.capacity));
    }
  }
  const bool empty_inside =
      std::any_of(runs.begin(), runs.end(), [](const JournalRun& r) { return r.entries == 0; });
  if (runs.size() >= compact_at || empty_inside) {
    write_kept_runs(fd_, path, runs);
    ::close(fd_);
    fd_ = open_for_run();
    runs.clear();
    end = scan_runs(fd_, path, runs);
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
  mine.nonce = draw_nonce();
  mine.managed = managed_;
  mine.keeps_digests = keeps_digests_;
  mine.table_digest = digests_[0];
  mine.names_digest = digests_[1];
  expected_ = encode_header(mine);
  // The file is whole before the header marks the section as a run's: a run
  // killed before the header is complete leaves bytes the next one drops.
  if (!copy_guarded(header_, expected_.data(), expected_.size())) refuse(tr("was cut as it was begun"));
}

void JournalWriter::refuse(const std::string& what) const {
  raise_error(err_no_data, loc::open_journal, map_path(journal_path),
              fill(tr("%s; this run writes no more records"), {what}));
}

void JournalWriter::add(const std::time_t& started, uint32_t record, const uint8_t* id_field,
                        uint16_t old_mask, uint16_t new_mask, bool grade_changed, int member_kind) {
  if (!header_) begin(started);
  if (entries() >= max_members) refuse(tr("has no room for another record"));
  if (pending_count_ == pending_room) store_pending();
  unsigned char* e = pending_.data() + entry::size * pending_count_;
  put_u16(e + entry::record_d, static_cast<uint16_t>(record));
  put_u16(e + entry::old_mask_d, old_mask);
  put_u16(e + entry::new_mask_d, new_mask);
  e[entry::flags_d] = static_cast<unsigned char>((grade_changed ? 1 : 0) | (member_kind == 2 ? 2 : 0));
  std::memcpy(e + entry::id_d, id_field, 9);
  ++pending_count_;
  if (grade_changed) ++pending_changed_;
}

void JournalWriter::store_pending() {
  if (pending_count_ == 0) return;
  struct Store {
    JournalWriter* self;
    bool same_header;
  } store{this, false};
  // A file cut short reads as zeros past its new end, so the last entry
  // stored is checked along with the header.
  const bool whole = run_guarded(
      [](void* p) {
        Store& s = *static_cast<Store*>(p);
        JournalWriter& w = *s.self;
        s.same_header =
            std::memcmp(w.header_, w.expected_.data(), header::size) == 0 &&
            (w.entries_ == 0 || std::memcmp(w.header_ + header::size + entry::size * (w.entries_ - 1),
                                            w.last_entry_.data(), entry::size) == 0);
        if (!s.same_header) return;
        std::memcpy(w.header_ + header::size + entry::size * w.entries_, w.pending_.data(),
                    entry::size * w.pending_count_);
        // The entries are whole before they are counted, whenever the run is
        // killed; and the count comes before the changed ones, which never
        // exceed it.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        put_u32(w.header_ + header::entries_d, w.entries_ + w.pending_count_);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        put_u32(w.header_ + header::changed_d, w.changed_ + w.pending_changed_);
        std::atomic_signal_fence(std::memory_order_seq_cst);
      },
      &store);
  const uint32_t count = pending_count_, changed = pending_changed_;
  // Stored or refused, they are no longer waiting: a refused batch's records are never written.
  pending_count_ = 0;
  pending_changed_ = 0;
  if (!whole) refuse(tr("was cut while the run wrote it"));
  if (!store.same_header) refuse(tr("was changed by someone else while the run wrote it"));
  std::memcpy(last_entry_.data(), pending_.data() + entry::size * (count - 1), entry::size);
  entries_ += count;
  changed_ += changed;
  put_u32(expected_.data() + header::entries_d, entries_);
  put_u32(expected_.data() + header::changed_d, changed_);
}

void JournalWriter::sync() {
  if (!header_ || synced_ == entries()) return;
  store_pending();
  check();
  const std::string path = map_path(journal_path);
  // The mapping is the file's page cache: the data sync writes its stores.
  sync_data(fd_, loc::open_journal, path);
  // A journal this run created keeps its name after a power cut.
  if (!directory_synced_) sync_directory_of(path, loc::open_journal);
  directory_synced_ = true;
  synced_ = entries_;
}

namespace {

// What the name path leads to now, looked up the way every board file is
// (from the directories the run holds, a link never taken); false when
// nothing is under the name.
bool identity_under_name(const std::string& path, struct stat& named) {
  try {
    const int fd = open_own_file(path, O_PATH, loc::open_journal);
    const bool seen = ::fstat(fd, &named) == 0;
    ::close(fd);
    return seen;
  } catch (const RuntimeError&) {
    return false;
  }
}

}  // namespace

std::string JournalWriter::name_lost_words() const {
  const std::string path = map_path(journal_path);
  struct stat mine, named;
  if (::fstat(fd_, &mine) != 0) return {};  // no look at the name without one at the file
  if (!identity_under_name(path, named))
    return fill(tr("was renamed or removed while the run wrote it: no file under its name holds the undo of "
                   "the %u records this run wrote"),
                {synced_});
  if (named.st_dev == mine.st_dev && named.st_ino == mine.st_ino) return {};
  const uint32_t held = entries_held_at(path, offset_, get_u64(expected_.data() + header::nonce_d), synced_);
  return fill(tr("was replaced while the run wrote it: of the %1$u records this run wrote, the file under "
                 "its name lacks the undo of %2$u"),
              {synced_, synced_ - held});
}

void JournalWriter::check() const {
  if (!header_) return;
  if (journal_size(fd_, path_) < offset_ + static_cast<off_t>(section_bytes(max_members)))
    refuse(tr("was cut while the run wrote it"));
  unsigned char now[header::size];
  if (!copy_guarded(now, header_, sizeof now)) refuse(tr("was cut while the run wrote it"));
  if (std::memcmp(now, expected_.data(), sizeof now) != 0)
    refuse(tr("was changed by someone else while the run wrote it"));
  const std::string lost = name_lost_words();
  if (lost.empty()) return;
  name_lost_said_ = true;
  refuse(lost);
}

void JournalWriter::forget(uint32_t from) noexcept {
  if (!header_ || from >= entries()) return;
  if (from >= entries_) {
    // Only entries not yet stored: they are dropped before they ever are.
    pending_count_ = from - entries_;
    pending_changed_ = 0;
    for (uint32_t i = 0; i < pending_count_; ++i)
      pending_changed_ += pending_[entry::size * i + entry::flags_d] & 1;
    return;
  }
  pending_count_ = 0;
  pending_changed_ = 0;
  struct Lower {
    JournalWriter* self;
    uint32_t from;
    uint32_t changed;
    bool ours;
  } lower{this, from, changed_, false};
  const bool whole = run_guarded(
      [](void* p) {
        Lower& l = *static_cast<Lower*>(p);
        JournalWriter& w = *l.self;
        l.ours = std::memcmp(w.header_, w.expected_.data(), header::size) == 0;
        if (!l.ours) return;
        for (uint32_t i = l.from; i < w.entries_; ++i)
          l.changed -= w.header_[header::size + entry::size * i + entry::flags_d] & 1;
        // The changed ones first: they never exceed the count.
        put_u32(w.header_ + header::changed_d, l.changed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        put_u32(w.header_ + header::entries_d, l.from);
        if (l.from > 0)
          std::memcpy(w.last_entry_.data(), w.header_ + header::size + entry::size * (l.from - 1),
                      entry::size);
      },
      &lower);
  if (!whole || !lower.ours) return;
  entries_ = from;
  changed_ = lower.changed;
  synced_ = std::min(synced_, from);
  records_on_disk_ = std::min(records_on_disk_, from);
  put_u32(expected_.data() + header::entries_d, entries_);
  put_u32(expected_.data() + header::changed_d, changed_);
}

bool JournalWriter::mark_header() noexcept {
  try {
    pwrite_full(fd_, expected_.data() + header::state_d, header::changed_d - header::state_d,
                offset_ + static_cast<off_t>(header::state_d), loc::open_journal, path_);
    return true;
  } catch (...) {
    return false;  // left counting its whole room, which the next run trims
  }
}

void JournalWriter::end() noexcept {
  // Entries added and never synced are stored as the others were, when the
  // journal is still the run's (their records were not written).
  try {
    if (header_) store_pending();
  } catch (...) {
  }
  unsigned char* h = header_;
  header_ = nullptr;
  if (h) {
    // A header someone else changed is left as they made it, and so is a
    // file that is no longer under the journal's name.
    unsigned char now[header::size];
    const bool same = copy_guarded(now, h, sizeof now) && std::memcmp(now, expected_.data(), sizeof now) == 0;
    ::munmap(map_, map_bytes_);
    map_ = nullptr;
    bool named = true;
    try {
      const std::string lost = name_lost_words();
      named = lost.empty();
      if (!named && !name_lost_said_) lost_name_ = fill(tr("%s; the run is not marked ended"), {lost});
    } catch (...) {
      named = false;  // no room for the words: the file is left as it is
    }
    if (same && named) {
      // Marked first, trimmed after: a header never counts room the file
      // lacks, so a run killed between the two leaves a whole section and
      // blank room after it, which the next run drops. A run whose records
      // are not known to be on the disk is trimmed but left "running": an
      // undo then knows that they need not all be there.
      if (records_on_disk_ == entries_)
        put_u32(expected_.data() + header::state_d, static_cast<uint32_t>(RunState::ended));
      put_u32(expected_.data() + header::capacity_d, entries_);
      const off_t end = offset_ + static_cast<off_t>(entries_ == 0 ? 0 : section_bytes(entries_));
      const bool marked = entries_ == 0 || mark_header();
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
  const off_t end = scan_runs(fd_, path_, runs_);
  damaged_ = static_cast<uint64_t>(journal_size(fd_, path_) - end);
  // What a run killed before its header was whole leaves: the room of one
  // section, zeros to its last byte. Anything else after the last whole run,
  // whatever its first bytes, is damage.
  blank_tail_ = damaged_ <= section_bytes(max_members);
  if (damaged_ > 0 && blank_tail_) {
    std::vector<unsigned char> tail(damaged_);
    blank_tail_ = pread_full(fd_, tail.data(), tail.size(), end, loc::open_journal, path_) == tail.size() &&
                  std::all_of(tail.begin(), tail.end(), [](unsigned char b) { return b == 0; });
  }
}

const JournalRun* JournalReader::last_not_undone() const {
  for (auto r = runs_.rbegin(); r != runs_.rend(); ++r)
    if (r->entries > 0 && r->state != RunState::undone) return &*r;
  return nullptr;
}

std::vector<JournalEntry> JournalReader::entries(const JournalRun& run) const {
  std::vector<unsigned char> bytes(entry::size * size_t{run.entries});
  if (pread_full(fd_, bytes.data(), bytes.size(), run.offset + static_cast<off_t>(header::size),
                 loc::open_journal, path_) != bytes.size())
    raise_error(err_no_data, loc::open_journal, path_, tr("was cut: it no longer holds the run's entries"));
  std::vector<JournalEntry> out(run.entries);
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char* e = bytes.data() + entry::size * i;
    JournalEntry& j = out[i];
    j.record = get_u16(e + entry::record_d);
    j.old_mask = get_u16(e + entry::old_mask_d);
    j.new_mask = get_u16(e + entry::new_mask_d);
    j.grade_changed = (e[entry::flags_d] & 1) != 0;
    j.kind = (e[entry::flags_d] & 2) != 0 ? 2 : 1;
    std::memcpy(j.id.data(), e + entry::id_d, j.id.size());
    if (j.record < 1 || j.record > max_members)
      raise_error(err_no_data, loc::open_journal, path_,
                  fill(tr("is damaged: entry %d names no record"), {i + 1}));
  }
  return out;
}

void JournalReader::rewrite_header(const JournalRun& run, void (*change)(unsigned char*, std::time_t),
                                   std::time_t when, bool sync) const {
  unsigned char h[header::size];
  // The header is read again: it must still be the run's as it was read.
  JournalRun now;
  if (pread_full(fd_, h, sizeof h, run.offset, loc::open_journal, path_) != sizeof h ||
      !decode_header(h, run.offset, journal_size(fd_, path_), now) || now.started != run.started ||
      now.entries != run.entries || now.capacity != run.capacity || now.nonce != run.nonce)
    raise_error(err_no_data, loc::open_journal, path_,
                tr("was changed while the undo ran; the run is not marked undone"));
  change(h, when);
  pwrite_full(fd_, h + header::state_d, header::size - header::state_d,
              run.offset + static_cast<off_t>(header::state_d), loc::open_journal, path_);
  if (sync) sync_data(fd_, loc::open_journal, path_);
}

void JournalReader::mark_under_way(const JournalRun& run, std::time_t when) const {
  rewrite_header(
      run,
      [](unsigned char* h, std::time_t at) {
        put_u64(h + header::undone_at_d, static_cast<uint64_t>(at));
        h[header::undo_d] = static_cast<unsigned char>(UndoStage::under_way);
      },
      when, true);
}

void JournalReader::mark_history_appended(const JournalRun& run) const {
  rewrite_header(
      run,
      [](unsigned char* h, std::time_t) {
        h[header::undo_d] = static_cast<unsigned char>(UndoStage::history_appended);
      },
      0, false);
}

void JournalReader::mark_undone(const JournalRun& run) const {
  rewrite_header(
      run,
      [](unsigned char* h, std::time_t) {
        put_u32(h + header::state_d, static_cast<uint32_t>(RunState::undone));
      },
      0, false);
}

}  // namespace tier::run
