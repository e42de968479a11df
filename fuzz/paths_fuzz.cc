// Fuzz target: the mapping of DOS-style paths onto the file system.
//
// A small scratch tree is made in a fresh temporary directory (under $TMPDIR
// or /tmp), which becomes the working directory; it holds names in several
// cases, a CP932 name and a name stored in its UTF-8 form. The mapping only looks at entries (lstat,
// readdir). The input is a DOS path whose components never contain "/" or NUL and are never
// "." or "..", so nothing outside the scratch tree is looked at. Invariants:
// - the result has as many components as the path has non-empty ones, and
//   stays relative;
// - each component is the given name when that exists or nothing matches;
//   otherwise an existing entry whose folded name equals the folded given
//   name (or its UTF-8 form's);
// - mapping the result again gives the result (an existing name maps to itself);
// - folding keeps the length, is idempotent, and changes only ASCII lower-case
//   letters outside double-byte characters.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "board/encoding.h"
#include "board/paths.h"
#include "fuzz/check.h"

namespace {

std::string scratch;

void remove_tree(const std::string& path) {
  if (DIR* d = opendir(path.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat st;
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        remove_tree(child);
      else
        unlink(child.c_str());
    }
    closedir(d);
  }
  rmdir(path.c_str());
}

void touch(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd >= 0) close(fd);
}

// The names of the scratch tree, as the seeds and the mutations use them.
const char* const sjis_name = "\x83\x65\x83\x58\x83\x67.PRF";  // three katakana, CP932

void make_tree() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tier-paths-fuzz-XXXXXX";
  if (!mkdtemp(templ.data())) std::abort();
  scratch = templ;
  if (chdir(scratch.c_str()) != 0) std::abort();
  std::atexit([] {
    if (chdir("/") == 0) remove_tree(scratch);
  });
  mkdir("OTHERS", 0755);
  mkdir("others", 0755);
  mkdir("Profile", 0755);
  mkdir("ÄÖ", 0755);  // UTF-8 bytes that are not letters to fold
  touch("OTHERS/USER.DAT");
  touch("OTHERS/flags.txt");
  touch("OTHERS/Flags.TXT");
  touch("others/tierrun.dat");
  touch("Profile/pcs00001.prf");
  touch("Profile/PCS00002.PRF");
  touch(std::string("Profile/") + sjis_name);
  touch("Profile/" + tier::cp932_to_utf8("\x83\x5e\x83\x8d\x83\x45.prf"));  // UTF-8 on disk
}

bool exists_in(const std::string& dir, const std::string& name) {
  struct stat st;
  return lstat((dir == "." ? name : dir + "/" + name).c_str(), &st) == 0;
}

std::string utf8_fold(const std::string& name) {
  std::string out = name;
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void check_fold(std::string_view name) {
  const std::string f = tier::dos_fold(name);
  FUZZ_CHECK(f.size() == name.size());
  FUZZ_CHECK(tier::dos_fold(f) == f);
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (tier::is_lead_byte(b) && i + 1 < name.size()) {
      FUZZ_CHECK(f[i] == name[i] && f[i + 1] == name[i + 1]);
      ++i;
    } else if (b >= 'a' && b <= 'z') {
      FUZZ_CHECK(f[i] == static_cast<char>(b - 32));
    } else {
      FUZZ_CHECK(f[i] == name[i]);
    }
  }
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  std::string path(reinterpret_cast<const char*>(data), size);
  for (char& c : path)
    if (c == '/' || c == '\0') c = '_';
  std::vector<std::string> given;
  for (const std::string& comp : split(path, '\\')) {
    if (comp == "." || comp == "..") return 0;
    if (!comp.empty()) given.push_back(comp);
  }

  const std::string mapped = tier::map_path(path);
  FUZZ_CHECK(mapped.empty() == given.empty());
  if (given.empty()) return 0;
  FUZZ_CHECK(mapped[0] != '/');
  const std::vector<std::string> found = split(mapped, '/');
  FUZZ_CHECK(found.size() == given.size());

  std::string dir = ".";
  for (size_t i = 0; i < given.size(); ++i) {
    const std::string& g = given[i];
    const std::string& f = found[i];
    check_fold(g);
    FUZZ_CHECK(f != "." && f != "..");
    if (exists_in(dir, g)) {
      FUZZ_CHECK(f == g);
    } else if (f != g) {
      FUZZ_CHECK(exists_in(dir, f));
      const bool folded = tier::dos_fold(f) == tier::dos_fold(g);
      const std::string u = tier::cp932_to_utf8(g);
      const bool as_utf8 = f == u || utf8_fold(f) == utf8_fold(u);
      FUZZ_CHECK(folded || as_utf8);
    } else if (DIR* d = opendir(dir.c_str())) {
      // Kept as given: then no entry matches it when folded.
      const std::string key = tier::dos_fold(g);
      while (const dirent* e = readdir(d)) FUZZ_CHECK(tier::dos_fold(e->d_name) != key);
      closedir(d);
    }
    dir = dir == "." ? f : dir + "/" + f;
  }

  std::string again = mapped;
  for (char& c : again)
    if (c == '/') c = '\\';
  FUZZ_CHECK(tier::map_path(again) == mapped);
  return 0;
}
