#include "board/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "board/cp932.h"

namespace tier {

std::string dos_fold(std::string_view name) {
  std::string out(name.size(), '\0');
  dos_fold_to(out.data(), name);
  return out;
}

void dos_fold_to(char* d, std::string_view name) {
  const size_t n = name.size();
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  size_t i = 0;
  // Eight ASCII bytes at a time: a byte from 'a' up gets its high bit set by
  // adding 0x1F, one above 'z' by adding 5 (no sum carries into the next byte),
  // and a lower-case letter loses 0x20.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & high) break;
    const uint64_t lower = (w + 0x1F * ones) & ~(w + 5 * ones) & high;
    w ^= lower >> 2;
    std::memcpy(d + i, &w, 8);
  }
  for (; i < n; ++i) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      d[i] = static_cast<char>(b >= 'a' && b <= 'z' ? b - 'a' + 'A' : b);
    } else {
      d[i] = static_cast<char>(b);
      if (is_lead_byte(b) && i + 1 < n) {  // its second byte as it is
        ++i;
        d[i] = static_cast<char>(p[i]);
      }
    }
  }
}

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The UTF-8 form of a name is folded the same way: ASCII letters only.
std::string fold_ascii(std::string_view name) {
  std::string out(name);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::string find_entry(const std::string& dir, std::string_view name) {
  const std::string given(name);
  const std::string prefix = dir == "." ? "" : dir + "/";
  if (exists(prefix + given)) return given;
  const bool high = has_high_bytes(name);
  const std::string utf8 = high ? cp932_to_utf8(name) : std::string();
  if (high && exists(prefix + utf8)) return utf8;

  DIR* d = opendir(dir.c_str());
  if (!d) return given;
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
  std::string dir = ".";
  std::string out;
  size_t start = 0;
  while (start <= dos_path.size()) {
    size_t end = dos_path.find('\\', start);
    if (end == std::string_view::npos) end = dos_path.size();
    const std::string_view comp = dos_path.substr(start, end - start);
    if (!comp.empty()) {
      const std::string found = find_entry(dir, comp);
      out = out.empty() ? found : out + "/" + found;
      dir = out;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace tier
