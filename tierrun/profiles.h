// The profile test: does "PROFILE\" + ID + ".PRF" exist? The PROFILE directory
// is listed once per run into a lookup table (names matched as the path
// mapping matches them: exact, then without regard to ASCII case, as CP932 or
// UTF-8); a member's file is then opened without blocking, by the name found
// in the listing, so an ID can never lead the open out of the directory.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tier::run {

constexpr unsigned at_open_profile = 129;

class ProfileIndex {
 public:
  ProfileIndex() = default;
  ~ProfileIndex();
  ProfileIndex(const ProfileIndex&) = delete;
  ProfileIndex& operator=(const ProfileIndex&) = delete;

  // Lists the PROFILE directory of the working directory. A missing directory
  // means that nobody has a profile; one that cannot be listed is reported by
  // the first test that needs it.
  void load();

  // Whether the member with this ID has a profile file. A failure other than
  // "not found" raises its error at 129.
  bool has_profile(std::string_view id) const;

 private:
  int dir_fd_ = -1;
  int list_errno_ = 0;  // why the directory could not be listed, 0 when it could
  std::unordered_set<std::string> names_;              // entry names as they are
  std::unordered_map<std::string, std::string> folded_;  // folded CP932 name -> entry name
};

}  // namespace tier::run
