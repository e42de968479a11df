#include "tierrun/profiles.h"

#include <dirent.h>

#include <cerrno>

#include "common/errors.h"
#include "common/paths.h"
#include "common/text.h"

namespace tier::run {

void ProfileIndex::load() {
  const std::string dir = find_entry(".", "PROFILE");
  DIR* d = opendir(dir.c_str());
  if (!d) {
    list_errno_ = errno;
    return;
  }
  // Only existence counts, so names that fold alike need not be told apart.
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d);
    if (!e) {
      // A listing cut short by a read failure must not pass for a complete one:
      // the members whose profiles were not listed would lose their grade.
      if (errno != 0) {
        list_errno_ = errno;
        folded_.clear();
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    folded_.insert(dos_fold(name));
    if (has_high_bytes(name)) {
      // A disk mounted with UTF-8 names: the name also counts by its CP932 form.
      const std::string sjis = cp932(name);
      if (sjis.find('?') == std::string::npos) folded_.insert(dos_fold(sjis));
    }
  }
  closedir(d);
}

bool ProfileIndex::has_profile(std::string_view id) const {
  // An ID that would name another directory never becomes part of a path.
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (list_errno_ == ENOENT || list_errno_ == ENOTDIR) return false;
  if (list_errno_ != 0) raise_errno(list_errno_, at_open_profile);

  std::string wanted;
  wanted.reserve(id.size() + 4);
  wanted.append(id);
  wanted.append(".PRF");
  return folded_.count(dos_fold(wanted)) > 0;
}

}  // namespace tier::run
