// The profile test: does "PROFILE\" + ID + ".PRF" exist? The PROFILE directory
// is listed once per run into a lookup table (names matched as the path
// mapping matches them: exact, then without regard to ASCII case, as CP932 or
// UTF-8), and a member's answer comes from the table. Only existence counts,
// so nothing is opened: a FIFO or an unreadable file counts as a profile, and
// an ID can never lead anything out of the directory.
#pragma once

#include <cstddef>
#include <cstdint>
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
  size_t size() const { return stems_.size(); }

 private:
  bool missing_ = false;                    // there is no PROFILE directory: nobody has a profile
  std::optional<RuntimeError> list_error_;  // why the directory could not be listed
  // Folds an entry name and keeps its stem when it is a profile's name.
  void add_entry(std::string_view name);

  NameSet stems_;          // "<ID>" of every entry that folds to "<ID>.PRF", as CP932
  mutable char key_[256];  // the folded name looked up or listed last
};

}  // namespace tier
