// The profile test: does "PROFILE\" + ID + ".PRF" exist? The PROFILE directory
// is listed once per run into a lookup table (names matched as the path
// mapping matches them: exact, then without regard to ASCII case, as CP932 or
// UTF-8), and a member's answer comes from the table. Only existence counts,
// so nothing is opened: a FIFO or an unreadable file counts as a profile, and
// an ID can never lead anything out of the directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/errors.h"
#include "tierrun/locations.h"

namespace tier::run {

class ProfileIndex {
 public:
  // Lists the PROFILE directory of the working directory. A missing directory
  // means that nobody has a profile; one that cannot be listed is reported by
  // the first test that needs it.
  void load();

  // Whether the member with this ID has a profile file. A directory that
  // exists but could not be listed raises its error at 129.
  bool has_profile(std::string_view id) const;

 private:
  bool missing_ = false;                    // there is no PROFILE directory: nobody has a profile
  std::optional<RuntimeError> list_error_;  // why the directory could not be listed
  std::unordered_set<std::string> folded_;  // every entry name, folded, as CP932
  mutable std::string key_;                 // the folded name looked up last
};

}  // namespace tier::run
