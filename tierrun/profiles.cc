#include "tierrun/profiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/cp932.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/paths.h"

namespace tier::run {

void ProfileIndex::load() {
  const std::string dir = find_entry(".", "PROFILE");
  int fd;
  try {
    // Listed under the link rule of every file the tools open.
    fd = open_board_file(dir, O_RDONLY | O_DIRECTORY, loc::open_profile);
  } catch (const RuntimeError& e) {
    missing_ = e.number() == err_not_found;
    if (!missing_) list_error_ = e;
    return;
  }
  DIR* d = fdopendir(fd);
  if (!d) {
    list_error_ = RuntimeError(error_from_errno(errno), loc::open_profile, dir, errno_words(errno));
    ::close(fd);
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
        list_error_ = RuntimeError(error_from_errno(errno), loc::open_profile, dir, errno_words(errno));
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
  for (const char c : id)
    if (c == '/' || c == '\\' || c == '\0') return false;
  if (missing_) return false;
  if (list_error_) throw *list_error_;

  // One buffer for every member's key: a hot path, run once per member tested.
  key_.clear();
  dos_fold_append(key_, id);
  key_.append(".PRF");
  return folded_.count(key_) > 0;
}

}  // namespace tier::run
