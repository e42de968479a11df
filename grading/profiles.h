// The profile test: does "PROFILE\" + ID + ".PRF" exist? The PROFILE directory
// is listed once per run into a lookup table (names matched as the path
// mapping matches them: exact, then without regard to ASCII case, as CP932 or
// UTF-8), and a member's answer comes from the table. Only existence counts,
// so nothing is opened: a FIFO or an unreadable file counts as a profile, and
// an ID can never lead anything out of the directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/errors.h"

namespace tier {

// A set of names kept in one block of bytes, the names one after another, with
// an open-addressed table (linear probing, at most half full) of where each
// one starts: thousands of names cost a few allocations, not one each.
class NameSet {
 public:
  void insert(std::string_view name);
  bool contains(std::string_view name) const;
  void clear();
  size_t size() const { return count_; }

 private:
  struct Slot {
    size_t hash = 0;
    uint32_t at = 0;    // where the name starts in bytes_
    uint32_t size = 0;  // its length plus one; 0 marks a free slot
  };
  static size_t hash(std::string_view name);
  const Slot* find(std::string_view name, size_t hash) const;
  void grow();

  std::string bytes_;
  std::vector<Slot> slots_;  // a power of two of them, or none
  size_t count_ = 0;
};

class ProfileIndex {
 public:
  // Lists the PROFILE directory of the working directory. A missing directory
  // means that nobody has a profile; one that cannot be listed is reported by
  // the first test that needs it, at `at` (the calling tool's location of the
  // listing, as its error log numbers it).
  void load(unsigned at);

  // Whether the member with this ID has a profile file. A directory that
  // exists but could not be listed raises its error at the location given to
  // load().
  bool has_profile(std::string_view id) const;

  // What the listing found, for a look at the board (tierrun --check): no
  // PROFILE directory; why it could not be listed (the error every test then
  // raises), or nothing; how many profiles it holds (names that fold alike
  // counted once).
  bool missing() const { return missing_; }
  const std::optional<RuntimeError>& list_error() const { return list_error_; }
  size_t size() const { return short_count_ + long_stems_.size() + unreachable_stems_.size(); }

 private:
  // Keeps the stem of an entry named "<stem>.PRF" whatever its case, folded.
  void add_entry(std::string_view name);
  void add_stem(std::string_view stem);
  // The table of short stems: made empty with room for this many; a stem
  // kept (the table first made twice as large when it is full); a stem looked up.
  void size_short_table(size_t stems);
  void keep_short(uint64_t folded);
  [[gnu::noinline]] void grow_short_table(uint64_t then_keep);
  bool has_short(uint64_t folded) const;
  // The answers away from the fast path: a directory not listed; an ID that
  // is empty, holds a double-byte character or a NUL, or is longer than eight
  // bytes. Never inlined: the fast path then saves no registers.
  [[gnu::noinline]] bool has_profile_unlisted(std::string_view id) const;
  [[gnu::noinline]] bool has_profile_folded(std::string_view id) const;

  bool listed_ = false;                     // the listing is complete: has_profile answers from the stems
  bool missing_ = false;                    // there is no PROFILE directory: nobody has a profile
  std::optional<RuntimeError> list_error_;  // why the directory could not be listed

  // The folded stems that are looked up, every one free of '/', '\\' and NUL,
  // so that no ID that would leave the directory can match one. A stem of up to eight bytes is
  // one word, its bytes from the lowest up (byte i at bits 8i), the rest zero
  // (with no NUL in it the word tells its length), in an open-addressed table
  // (linear probing, at most half full, short_mask_ + 1 slots, a power of
  // two, the search for a stem starting at the top 64 - short_shift_ bits of
  // its hash, a free slot holding a word that no stem gives); the longer ones
  // are in a name set. Those that hold a separator are only counted.
  std::unique_ptr<uint64_t[]> short_stems_;
  size_t short_mask_ = 0;
  unsigned short_shift_ = 64;
  size_t short_count_ = 0;
  size_t short_room_ = 0;  // how many the table takes: half its slots
  NameSet long_stems_;
  NameSet unreachable_stems_;
  mutable char key_[256];  // the folded name looked up or listed last
};

}  // namespace tier
