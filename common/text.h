// Conversion between the tools' internal text (CP932 bytes) and other encodings.
// All conversion of the system goes through this module.
#pragma once

#include <string>
#include <string_view>

namespace tier {

// Converts UTF-8 text (the program's own literals) to CP932. Characters without
// a CP932 form become '?'.
std::string cp932(std::string_view utf8);

// Converts CP932 text to UTF-8; bytes that do not convert become '?'.
std::string cp932_to_utf8(std::string_view sjis);

// True when b is a lead byte of a CP932 double-byte character.
inline bool is_lead_byte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

}  // namespace tier
