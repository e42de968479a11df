// The CP932 byte rules the data rules rely on (which bytes start and end a
// double-byte character) and the conversion between CP932 and UTF-8 for the
// program's own literals and for file names. Nothing here knows the terminal.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tier {

// The C library cannot convert between CP932 and another encoding (its
// conversion modules are missing): no tool can work without it.
class ConverterMissing : public std::runtime_error {
 public:
  ConverterMissing(const char* to, const char* from);
};

// Converts UTF-8 text (the program's own literals) to CP932. Characters without
// a CP932 form become '?'.
std::string cp932(std::string_view utf8);

// Converts CP932 text to UTF-8; bytes that do not convert become '?'.
std::string cp932_to_utf8(std::string_view sjis);

// True when the text holds a byte above ASCII (a double-byte character, katakana, or UTF-8).
inline bool has_high_bytes(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// True when b is a lead byte of a CP932 double-byte character.
inline bool is_lead_byte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// True when b can follow a lead byte as the second byte of a double-byte character.
inline bool is_trail_byte(unsigned char b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }

}  // namespace tier
