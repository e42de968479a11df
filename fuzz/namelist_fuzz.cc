// Fuzz target: the grade name list reader.
//
// The input is the content of a name list file. Invariants:
// - the reader yields at most 16 items of at most 255 bytes each, the grades
//   without an item stay empty, and the only error is "no data" at the given
//   location;
// - every item is made of bytes of the file (no byte invented);
// - the name after the marker is exactly what follows the first ">" of the item;
// - the items that read back as themselves, written as the editor writes the
//   list (16 lines, CR LF each, a final 0x1A), read back unchanged, on their
//   own lines, whatever the other lines hold;
// - the 16 texts cut from the input, when each reads back as itself, survive
//   the same write and read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/errors.h"
#include "board/namelist.h"
#include "fuzz/check.h"

namespace {

constexpr unsigned read_location = 22;

std::string written_form(const tier::NameLines& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  out += '\x1a';
  return out;
}

// Lines that read back as themselves keep their place; the others are
// blanked, so that the written list as a whole must read back exactly.
tier::NameLines keep_readable(const tier::NameLines& lines) {
  tier::NameLines out;
  for (size_t i = 0; i < lines.size(); ++i)
    if (tier::reads_back_as_itself(lines[i])) out[i] = lines[i];
  return out;
}

void check_round_trip(const tier::NameLines& lines) {
  const tier::NameLines readable = keep_readable(lines);
  const tier::NameList back = tier::parse_name_list(written_form(readable), read_location);
  FUZZ_CHECK(back.count == 16);
  for (size_t i = 0; i < 16; ++i) FUZZ_CHECK(back.lines[i] == readable[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  tier::NameList list;
  bool parsed = false;
  try {
    list = tier::parse_name_list(input, read_location);
    parsed = true;
  } catch (const tier::RuntimeError& e) {
    FUZZ_CHECK(e.number() == tier::err_no_data);
    FUZZ_CHECK(e.location() == read_location);
  }

  if (parsed) {
    FUZZ_CHECK(list.count <= 16);
    for (size_t i = 0; i < 16; ++i) {
      const std::string& item = list.lines[i];
      FUZZ_CHECK(item.size() <= 255);
      if (i >= list.count) FUZZ_CHECK(item.empty());
      for (char c : item) FUZZ_CHECK(input.find(c) != std::string_view::npos);

      const std::string name = tier::name_after_marker(item);
      const size_t gt = item.find('>');
      if (gt == std::string::npos) {
        FUZZ_CHECK(name.empty());
      } else {
        FUZZ_CHECK(name == item.substr(gt + 1));
      }
    }
    // An empty input, or one of a lone final 0x1A, holds no item at all.
    if (input.empty() || input == "\x1a") FUZZ_CHECK(list.count == 0);
    check_round_trip(list.lines);
  }

  // The input cut into 16 texts, written and read back.
  tier::NameLines texts;
  for (size_t i = 0; i < 16; ++i) {
    const size_t from = size * i / 16, to = size * (i + 1) / 16;
    texts[i] = std::string(input.substr(from, to - from));
  }
  check_round_trip(texts);
  return 0;
}
