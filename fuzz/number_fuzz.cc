// Fuzz target: the text-to-number rule for typed values.
//
// The input is the typed text. Invariants:
// - the result is a finite real (beyond the real range, the largest one of its
//   sign); no text raises an error;
// - leading blanks change nothing;
// - the first character that cannot continue a number ends it: whatever
//   follows an "X" is ignored;
// - for a decimal number (no "&"), the blanks inside it change nothing, and a
//   "-" in front negates it;
// - a plain run of up to seven digits gives exactly its value.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/numeric.h"
#include "fuzz/check.h"

namespace {

// The value, which is always a finite real.
float value_of(std::string_view text) {
  const float v = tier::text_to_number(text);
  FUZZ_CHECK(std::isfinite(v));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 300) return 0;  // typed values are at most 255 bytes
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto v = value_of(text);

  FUZZ_CHECK(value_of("  " + text) == v);
  FUZZ_CHECK(value_of(text + "X" + text) == v);

  const size_t first = text.find_first_not_of(' ');
  const bool decimal = text.find('&') == std::string::npos;
  if (decimal) {
    std::string packed;
    for (char c : text)
      if (c != ' ') packed.push_back(c);
    FUZZ_CHECK(value_of(packed) == v);
    // "-" before a text that starts with a digit or a point negates it.
    if (first != std::string::npos &&
        (std::isdigit(static_cast<unsigned char>(text[first])) || text[first] == '.')) {
      FUZZ_CHECK(value_of("-" + text.substr(first)) == -v);
    }
  }

  if (size >= 1 && size <= 7 && text.find_first_not_of("0123456789") == std::string::npos) {
    FUZZ_CHECK(v == static_cast<float>(std::stol(text)));
  }
  return 0;
}
