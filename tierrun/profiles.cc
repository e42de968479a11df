#include "tierrun/profiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"
#include "common/paths.h"
#include "common/text.h"

namespace tier::run {

namespace {

bool has_high_bytes(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// Keeps the first name in byte order for a key, so the choice does not depend on the listing order.
void add_key(std::unordered_map<std::string, std::string>& map, std::string key, const std::string& name) {
  auto [it, inserted] = map.emplace(std::move(key), name);
  if (!inserted && name < it->second) it->second = name;
}

}  // namespace

ProfileIndex::~ProfileIndex() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void ProfileIndex::load() {
  const std::string dir = find_entry(".", "PROFILE");
  dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) {
    list_errno_ = errno;
    return;
  }
  const int list_fd = ::dup(dir_fd_);
  DIR* d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
  if (!d) {
    list_errno_ = errno;
    if (list_fd >= 0) ::close(list_fd);
    return;
  }
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names_.insert(name);
    add_key(folded_, dos_fold(name), name);
    // A disk mounted with UTF-8 names: key the name by its CP932 form as well.
    if (has_high_bytes(name)) {
      const std::string sjis = cp932(name);
      if (sjis.find('?') == std::string::npos) add_key(folded_, dos_fold(sjis), name);
    }
  }
  closedir(d);
}

bool ProfileIndex::has_profile(std::string_view id) const {
  // An ID that would name another directory never becomes part of a path.
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (list_errno_ == ENOENT || list_errno_ == ENOTDIR) return false;
  if (list_errno_ != 0) raise_errno(list_errno_, at_open_profile);

  const std::string wanted = std::string(id) + ".PRF";
  const std::string* entry = nullptr;
  std::string utf8;
  if (names_.count(wanted)) {
    entry = &wanted;
  } else if (has_high_bytes(wanted) && names_.count(utf8 = cp932_to_utf8(wanted))) {
    entry = &utf8;
  } else {
    const auto it = folded_.find(dos_fold(wanted));
    if (it == folded_.end()) return false;
    entry = &it->second;
  }
  // Opening for reading is the test; O_NONBLOCK so that a FIFO does not hang the run.
  int fd;
  do {
    fd = ::openat(dir_fd_, entry->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    raise_errno(errno, at_open_profile);
  }
  ::close(fd);
  return true;
}

}  // namespace tier::run
