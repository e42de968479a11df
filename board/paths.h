// Mapping of the tools' DOS-style relative paths ("OTHERS\USER.DAT") onto the
// Linux file system under the board directory (the working directory).
//
// Each component is first looked up under its exact name. When that does not
// exist it is matched without regard to the case of ASCII letters (a board
// copied from a DOS disk may carry "others/user.dat"); a name that holds
// double-byte characters is compared as its CP932 bytes and, failing that, as
// its UTF-8 form. A component found nowhere keeps the name as given, so a file
// the tools create gets the upper-case name they use.
//
// Names are looked up in directories held by descriptor. Once the board's
// directories are held (files: hold_board_directories), the board directory
// and OTHERS are the descriptors held, never their names again: a path mapped
// and then opened lies in the directory that was held, whatever has been
// renamed or swapped in under the name since. Before that (a unit test, the
// sample board writer) the board directory is the working directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "board/errors.h"

namespace tier {

// The '/' path, relative to the board directory, that dos_path names.
std::string map_path(std::string_view dos_path);

// Looks up one component in the directory held by dir (AT_FDCWD for the
// working directory): the entry name that matches name under the rule above,
// or name itself when none does or the directory cannot be listed.
std::string find_entry(int dir, std::string_view name);

// A directory of the board held under its DOS name: the name it was found
// under in the board directory and either its descriptor (an O_PATH one, with
// the number of links followed to reach it) or the failure that opening it
// met, which every path below it meets again (it is never looked for anew).
struct HeldDirectory {
  std::string name;
  int fd = -1;
  int hops = 0;
  std::optional<RuntimeError> failure;
};

// Holds fd (taken over) as the board directory, from which every relative
// path starts from now on.
void hold_board_directory(int fd);

// Holds held (its descriptor taken over) as the directory dos_name
// ("OTHERS") of the board directory held.
void hold_board_subdirectory(std::string_view dos_name, HeldDirectory held);

// Where a relative path, as map_path makes it, starts: the directory held for
// its first component, with the part of the path below it (the component
// itself is never looked up again), or else the board directory with the
// whole path. dir is AT_FDCWD while nothing is held.
struct PathStart {
  int dir;
  std::string_view rest;
  const HeldDirectory* held;  // the directory held for the first component, or null
};
PathStart path_start(std::string_view path);

// Closes and forgets every directory held, back to the working directory (for a test).
void release_board_directories();

// The key under which two names match: ASCII letters upper-cased, double-byte
// characters left alone.
std::string dos_fold(std::string_view cp932_name);
// The same key written to out, which has room for cp932_name.size() bytes.
void dos_fold_to(char* out, std::string_view cp932_name);

// The same key of eight ASCII bytes in one word, byte by byte (no byte carries
// into another, so the order of the bytes in the word does not matter).
// Requires: no byte of the word has its high bit set.
constexpr uint64_t dos_fold_ascii_word(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  // A byte from 'a' up gets its high bit set by adding 0x1F, one above 'z' by
  // adding 5, and a lower-case letter loses 0x20.
  const uint64_t lower = (w + 0x1F * ones) & ~(w + 5 * ones) & high;
  return w ^ (lower >> 2);
}

}  // namespace tier
