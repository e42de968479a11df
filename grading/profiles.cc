#include "grading/profiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "board/encoding.h"
#include "board/errors.h"
#include "board/files.h"
#include "board/paths.h"

namespace tier {

void NameSet::clear() {
  bytes_.clear();
  slots_.clear();
  count_ = 0;
}

const NameSet::Slot* NameSet::find(std::string_view name, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.size == 0) return &s;
    if (s.hash == hash && s.size == name.size() + 1 &&
        std::memcmp(bytes_.data() + s.at, name.data(), name.size()) == 0)
      return &s;
  }
}

namespace {

// True when the ID holds a byte that would name another directory: '/', '\\'
// (also as the second byte of a double-byte character) or a NUL.
bool leaves_directory(std::string_view id) {
  constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t w) { return (w - ones) & ~w & high; };
  size_t i = 0;
  for (; i + 8 <= id.size(); i += 8) {  // eight bytes at a time
    uint64_t w;
    std::memcpy(&w, id.data() + i, 8);
    if (has_zero(w) | has_zero(w ^ ('/' * ones)) | has_zero(w ^ ('\\' * ones))) return true;
  }
  for (; i < id.size(); ++i)
    if (id[i] == '/' || id[i] == '\\' || id[i] == '\0') return true;
  return false;
}

}  // namespace

size_t NameSet::hash(std::string_view name) {
  // Eight bytes at a time, each word mixed in by a multiply and a shift that
  // brings its high bits down; a name of eight bytes or more ends with its
  // last eight, which may overlap the word before. A multiply moves a bit
  // only upwards, so the end mixes every bit into the low ones the table uses.
  constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
  uint64_t h = name.size() * k;
  const auto mix = [&h](uint64_t w) {
    h = (h ^ w) * k;
    h ^= h >> 32;
  };
  const char* p = name.data();
  const size_t n = name.size();
  uint64_t w = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, p + i, 8);
      mix(w);
    }
    std::memcpy(&w, p + n - 8, 8);
  } else {
    for (size_t i = 0; i < n; ++i) w = w << 8 | static_cast<unsigned char>(p[i]);
  }
  mix(w);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

bool NameSet::contains(std::string_view name) const {
  if (slots_.empty()) return false;
  return find(name, hash(name))->size != 0;
}

void NameSet::insert(std::string_view name) {
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const size_t h = hash(name);
  auto* slot = const_cast<Slot*>(find(name, h));
  if (slot->size != 0) return;  // there already
  slot->hash = h;
  slot->at = static_cast<uint32_t>(bytes_.size());
  slot->size = static_cast<uint32_t>(name.size() + 1);
  bytes_.append(name);
  ++count_;
}

void NameSet::grow() {
  std::vector<Slot> old(slots_.empty() ? 1024 : 2 * slots_.size());
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.size == 0) continue;
    size_t i = s.hash & mask;
    while (slots_[i].size != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

namespace {

constexpr uint64_t high_bits = 0x8080808080808080ull;
constexpr size_t short_stem = 8;  // the longest stem kept as one word: an ID's width
// A word whose byte 0 is NUL and byte 1 is not: no stem holds a NUL, so none
// gives it (an ID may, and finds nothing).
constexpr uint64_t free_slot = 0x100;

// Four bytes as a number, the first the lowest, whatever the machine's order.
uint32_t get_fixed32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// The first n bytes (n at most eight) as one word, byte i at bits 8i, the rest
// zero; reads no byte past them. Two loads that may overlap for four or more
// (their common bytes are the same), three single bytes for fewer.
uint64_t get_short(const char* p, size_t n) {
  if (n >= 4) return get_fixed32(p) | uint64_t{get_fixed32(p + n - 4)} << 8 * (n - 4);
  if (n == 0) return 0;
  const auto byte = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])} << 8 * i; };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

// True when the name ends in ".PRF" under the fold. Exact on the bytes as they
// are: a fold changes only the letters, and none of "PRF" can be the second
// byte of a double-byte character (the byte before each is no lead byte; the
// '.' may be one, and stays as it is either way).
bool ends_in_prf(std::string_view name) {
  return name.size() >= 4 &&
         (get_fixed32(name.data() + name.size() - 4) | 0x20202000u) == 0x6672702Eu;  // ".prf"
}

// True when a byte of w is '\\'.
bool holds_backslash(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull;
  const uint64_t v = w ^ ('\\' * ones);
  return ((v - ones) & ~v & high_bits) != 0;
}

// Where a short stem's search starts: the top bits of the word times 2^64
// over the golden ratio. Every bit of the word moves the top ones, and IDs
// numbered in a row land far apart.
size_t short_slot(uint64_t folded, unsigned shift) {
  return static_cast<size_t>((folded * 0x9E3779B97F4A7C15ull) >> shift);
}

// The records of a directory's listing as getdents64 writes them (struct
// dirent64: the record's length at d_reclen, the name from d_name up to its
// NUL), all read in a few large reads before any is looked at, so that the
// table of stems can be sized once for them.
struct Listing {
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t size;  // bytes read into it, whole records
  };
  std::vector<Chunk> chunks;
  size_t records = 0;
};

constexpr size_t name_at = offsetof(struct dirent64, d_name);

uint16_t record_length(const char* record) {
  uint16_t n;
  std::memcpy(&n, record + offsetof(struct dirent64, d_reclen), sizeof n);
  return n;
}

// Reads the whole listing of the directory open at fd; 0, or the errno of the
// read that failed (what was read is then no whole listing).
int read_listing(int fd, Listing& listing) {
  constexpr size_t chunk_size = 64 * 1024;  // some two thousand records of profiles a read
  for (;;) {
    auto bytes = std::make_unique_for_overwrite<char[]>(chunk_size);
    const ssize_t got = getdents64(fd, bytes.get(), chunk_size);
    if (got < 0) return errno;
    if (got == 0) return 0;
    const size_t size = static_cast<size_t>(got);
    for (size_t i = 0; i < size; i += record_length(bytes.get() + i)) ++listing.records;
    listing.chunks.push_back({std::move(bytes), size});
  }
}

}  // namespace

void ProfileIndex::add_entry(std::string_view name) {
  // The common name: "<ID>.PRF" in ASCII with an ID of up to eight bytes, folded in one word.
  const size_t n = name.size();
  if (n <= short_stem + 4 && ends_in_prf(name)) {
    const uint64_t stem = get_short(name.data(), n - 4);
    if ((stem & high_bits) == 0) {  // the whole name is ASCII
      // An entry name holds no NUL and no '/'; a '\\' would name another
      // directory, and goes the long way.
      const uint64_t folded = dos_fold_ascii_word(stem);
      if (!holds_backslash(folded)) return keep_short(folded);
    }
  }
  if (ends_in_prf(name)) add_stem(name.substr(0, n - 4));
  if (has_high_bytes(name)) {
    // A disk mounted with UTF-8 names: the name also counts by its CP932 form.
    const std::string sjis = cp932(name);
    if (sjis.find('?') == std::string::npos && ends_in_prf(sjis))
      add_stem(std::string_view(sjis).substr(0, sjis.size() - 4));
  }
}

void ProfileIndex::add_stem(std::string_view stem) {
  if (stem.size() > sizeof key_) return;  // no entry name is longer
  dos_fold_to(key_, stem);
  const std::string_view folded(key_, stem.size());
  if (leaves_directory(folded))
    unreachable_stems_.insert(folded);  // no ID may match it
  else if (folded.size() <= short_stem)
    keep_short(get_short(key_, folded.size()));
  else
    long_stems_.insert(folded);
}

void ProfileIndex::size_short_table(size_t stems) {
  size_t slots = 16;
  while (slots < 2 * stems) slots *= 2;
  short_stems_ = std::make_unique_for_overwrite<uint64_t[]>(slots);
  std::fill_n(short_stems_.get(), slots, free_slot);
  short_mask_ = slots - 1;
  short_shift_ = static_cast<unsigned>(64 - std::countr_zero(slots));
  short_count_ = 0;
  short_room_ = slots / 2;
}

void ProfileIndex::keep_short(uint64_t folded) {
  // Sized for one stem per entry; a UTF-8 name may give two.
  if (short_count_ == short_room_) return grow_short_table(folded);
  for (size_t i = short_slot(folded, short_shift_);; i = (i + 1) & short_mask_) {
    uint64_t& s = short_stems_[i];
    if (s == free_slot) {
      s = folded;
      ++short_count_;
      return;
    }
    if (s == folded) return;  // names that fold alike, counted once
  }
}

void ProfileIndex::grow_short_table(uint64_t then_keep) {
  const std::unique_ptr<uint64_t[]> old = std::move(short_stems_);
  const size_t old_slots = short_mask_ + 1;
  size_short_table(old_slots);  // twice the slots
  for (size_t i = 0; i < old_slots; ++i)
    if (old[i] != free_slot) keep_short(old[i]);
  keep_short(then_keep);
}

bool ProfileIndex::has_short(uint64_t folded) const {
  for (size_t i = short_slot(folded, short_shift_);; i = (i + 1) & short_mask_) {
    // A free slot first: an ID such as "\0\1" reads as one.
    const uint64_t s = short_stems_[i];
    if (s == free_slot) return false;
    if (s == folded) return true;
  }
}

void ProfileIndex::load(unsigned at) {
  listed_ = missing_ = false;
  list_error_.reset();
  long_stems_.clear();
  unreachable_stems_.clear();
  size_short_table(0);
  const std::string dir = map_path("PROFILE");
  int fd;
  try {
    // Listed under the link rule of every file the tools open.
    fd = open_board_file(dir, O_RDONLY | O_DIRECTORY, at);
  } catch (const RuntimeError& e) {
    missing_ = e.number() == err_not_found;
    if (!missing_) list_error_ = e;
    return;
  }
  Listing listing;
  const int failure = read_listing(fd, listing);
  ::close(fd);
  if (failure != 0) {
    // A listing cut short by a read failure must not pass for a complete one:
    // the members whose profiles were not listed would lose their grade.
    list_error_ = RuntimeError(error_from_errno(failure), at, dir, errno_words(failure));
    return;
  }
  // Only existence counts, so names that fold alike need not be told apart.
  size_short_table(listing.records);
  for (const Listing::Chunk& chunk : listing.chunks) {
    const char* const records = chunk.bytes.get();
    for (size_t i = 0; i < chunk.size; i += record_length(records + i)) {
      const std::string_view name = records + i + name_at;
      if (name == "." || name == "..") continue;
      add_entry(name);
    }
  }
  listed_ = true;
}

bool ProfileIndex::has_profile(std::string_view id) const {
  // A hot path, run once per member tested. No stem kept holds '/', '\\' or
  // NUL and a fold keeps those bytes, so an ID that would name another
  // directory matches none.
  if (!listed_) return has_profile_unlisted(id);
  const size_t n = id.size();
  if (n - 1 < short_stem) {  // one to eight bytes (the empty ID goes the long way)
    const uint64_t w = get_short(id.data(), n);
    // An ID that ends in a NUL would read as the shorter stem before it.
    if ((w & high_bits) == 0 && id[n - 1] != '\0') return has_short(dos_fold_ascii_word(w));
  }
  return has_profile_folded(id);
}

bool ProfileIndex::has_profile_unlisted(std::string_view id) const {
  // An ID that would name another directory never becomes part of a path;
  // with no directory (or none listed yet) nobody has a profile.
  if (leaves_directory(id) || !list_error_) return false;
  throw *list_error_;
}

bool ProfileIndex::has_profile_folded(std::string_view id) const {
  if (leaves_directory(id)) return false;     // a NUL would end the stem early
  if (id.size() > sizeof key_) return false;  // longer than any entry name
  dos_fold_to(key_, id);
  if (id.size() <= short_stem) return has_short(get_short(key_, id.size()));
  return long_stems_.contains(std::string_view(key_, id.size()));
}

}  // namespace tier
