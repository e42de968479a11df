#include "grading/profiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

void ProfileIndex::add_entry(std::string_view name) {
  // Only a name that folds to "<ID>.PRF" can ever be asked for; its stem is kept.
  if (name.size() < 4 || name.size() > sizeof key_) return;  // no entry name is longer
  dos_fold_to(key_, name);
  const std::string_view folded(key_, name.size());
  if (folded.substr(folded.size() - 4) == ".PRF") stems_.insert(folded.substr(0, folded.size() - 4));
}

void ProfileIndex::load(unsigned at) {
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
  DIR* d = fdopendir(fd);
  if (!d) {
    list_error_ = RuntimeError(error_from_errno(errno), at, dir, errno_words(errno));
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
        list_error_ = RuntimeError(error_from_errno(errno), at, dir, errno_words(errno));
        stems_.clear();
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    add_entry(name);
    if (has_high_bytes(name)) {
      // A disk mounted with UTF-8 names: the name also counts by its CP932 form.
      const std::string sjis = cp932(name);
      if (sjis.find('?') == std::string::npos) add_entry(sjis);
    }
  }
  closedir(d);
}

bool ProfileIndex::has_profile(std::string_view id) const {
  // An ID that would name another directory never becomes part of a path.
  if (leaves_directory(id)) return false;
  if (missing_) return false;
  if (list_error_) throw *list_error_;

  // One buffer for every member's key: a hot path, run once per member tested.
  if (id.size() > sizeof key_) return false;  // longer than any entry name
  dos_fold_to(key_, id);
  return stems_.contains(std::string_view(key_, id.size()));
}

}  // namespace tier
