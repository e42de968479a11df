#include "board/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "board/encoding.h"

namespace tier {

std::string dos_fold(std::string_view name) {
  std::string out(name.size(), '\0');
  dos_fold_to(out.data(), name);
  return out;
}

void dos_fold_to(char* d, std::string_view name) {
  const size_t n = name.size();
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  constexpr uint64_t high = 0x8080808080808080ull;
  size_t i = 0;
  // Eight ASCII bytes at a time; a name of eight bytes or more ends with its
  // last eight, which may overlap the word before (its bytes fold the same
  // again). A byte above ASCII leaves the rest to the loop below.
  if (n >= 8) {
    uint64_t w;
    for (; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      if (w & high) break;
      w = dos_fold_ascii_word(w);
      std::memcpy(d + i, &w, 8);
    }
    if (i < n && i + 8 > n) {
      std::memcpy(&w, p + n - 8, 8);
      if ((w & high) == 0) {
        w = dos_fold_ascii_word(w);
        std::memcpy(d + n - 8, &w, 8);
        return;
      }
    }
  }
  for (; i < n; ++i) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      d[i] = static_cast<char>(b >= 'a' && b <= 'z' ? b - 'a' + 'A' : b);
    } else {
      d[i] = static_cast<char>(b);
      // char_length(name, i, LeadRule::takes_next) == 2, written on the byte in
      // hand: this loop folds every name a look-up compares.
      if (is_lead_byte(b) && i + 1 < n) {  // its second byte as it is
        ++i;
        d[i] = static_cast<char>(p[i]);
      }
    }
  }
}

namespace {

// The board directory and the directories held in it; dir is AT_FDCWD until held.
struct HeldBoard {
  int dir = AT_FDCWD;
  std::vector<std::pair<std::string, HeldDirectory>> subdirectories;  // by the DOS name's folded key
};

HeldBoard& held_board() {
  static HeldBoard board;
  return board;
}

// The directory held under the DOS name whose folded key is key, or null.
const HeldDirectory* held_subdirectory(std::string_view key) {
  for (const auto& [k, held] : held_board().subdirectories)
    if (k == key) return &held;
  return nullptr;
}

bool exists(int dir, const std::string& name) {
  struct stat st;
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The UTF-8 form of a name is folded the same way: ASCII letters only.
std::string fold_ascii(std::string_view name) {
  std::string out(name);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A descriptor of a directory on the way of a mapping, closed when done with
// unless it is one held.
class StepDir {
 public:
  explicit StepDir(int fd, bool own) : fd_(fd), own_(own) {}
  ~StepDir() { reset(-1, false); }
  StepDir(const StepDir&) = delete;
  StepDir& operator=(const StepDir&) = delete;
  int get() const { return fd_; }
  void reset(int fd, bool own) {
    if (own_ && fd_ >= 0) ::close(fd_);
    fd_ = fd;
    own_ = own;
  }

 private:
  int fd_;
  bool own_;
};

}  // namespace

std::string find_entry(int dir, std::string_view name) {
  const std::string given(name);
  if (dir < 0 && dir != AT_FDCWD) return given;
  if (exists(dir, given)) return given;
  const bool high = has_high_bytes(name);
  const std::string utf8 = high ? cp932_to_utf8(name) : std::string();
  if (high && exists(dir, utf8)) return utf8;

  // Listed through a descriptor of its own ("." of dir: the same directory, not its name).
  const int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return given;
  DIR* d = fdopendir(listing);
  if (!d) {
    close(listing);
    return given;
  }
  const std::string key = dos_fold(name);
  const std::string utf8_key = high ? fold_ascii(utf8) : std::string();
  std::vector<std::string> sjis_hits, utf8_hits;
  while (const dirent* e = readdir(d)) {
    const std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (dos_fold(entry) == key)
      sjis_hits.emplace_back(entry);
    else if (high && fold_ascii(entry) == utf8_key)
      utf8_hits.emplace_back(entry);
  }
  closedir(d);
  // Several candidates ("Flags.txt" and "flags.txt"): take the first in byte order, so the choice is stable.
  if (!sjis_hits.empty()) return *std::min_element(sjis_hits.begin(), sjis_hits.end());
  if (!utf8_hits.empty()) return *std::min_element(utf8_hits.begin(), utf8_hits.end());
  return given;
}

std::string map_path(std::string_view dos_path) {
  StepDir dir(held_board().dir, false);
  std::string out;
  size_t start = 0;
  while (start <= dos_path.size()) {
    size_t end = dos_path.find('\\', start);
    if (end == std::string_view::npos) end = dos_path.size();
    const std::string_view comp = dos_path.substr(start, end - start);
    start = end + 1;
    if (comp.empty()) continue;
    const HeldDirectory* held = out.empty() ? held_subdirectory(dos_fold(comp)) : nullptr;
    const std::string found = held ? held->name : find_entry(dir.get(), comp);
    out = out.empty() ? found : out + "/" + found;
    if (start > dos_path.size()) break;  // the last component: nothing to look up in it
    if (held)
      dir.reset(held->fd, false);
    else  // a directory below: its names are only looked up, so the kernel's walk is enough
      dir.reset(dir.get() >= 0 || dir.get() == AT_FDCWD
                    ? openat(dir.get(), found.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                    : -1,
                true);
  }
  return out;
}

void hold_board_directory(int fd) {
  release_board_directories();
  held_board().dir = fd;
}

void hold_board_subdirectory(std::string_view dos_name, HeldDirectory held) {
  held_board().subdirectories.emplace_back(dos_fold(dos_name), std::move(held));
}

PathStart path_start(std::string_view path) {
  const size_t slash = path.find('/');
  const std::string_view first = path.substr(0, slash);
  for (const auto& [key, held] : held_board().subdirectories) {
    if (held.name == first)
      return {held.fd, slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1), &held};
  }
  return {held_board().dir, path, nullptr};
}

void release_board_directories() {
  HeldBoard& board = held_board();
  for (const auto& [key, held] : board.subdirectories)
    if (held.fd >= 0) close(held.fd);
  board.subdirectories.clear();
  if (board.dir >= 0) close(board.dir);
  board.dir = AT_FDCWD;
}

}  // namespace tier
