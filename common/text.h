// Conversion between the tools' internal text (CP932 bytes) and other encodings.
// All conversion of the system goes through this module.
#pragma once

#include <cstdint>
#include <optional>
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

// The character encodings a terminal can use.
enum class TermEncoding { utf8, sjis, eucjp };

// The terminal encoding for a codeset name as nl_langinfo(CODESET) gives it:
// Shift_JIS and CP932 names, EUC-JP names, and UTF-8 for everything else.
TermEncoding encoding_from_codeset(std::string_view codeset);

// The encoding of the user's locale (LC_CTYPE taken from the environment).
TermEncoding locale_encoding();

// One character of CP932 text as the terminal gets it.
struct Glyph {
  std::string_view bytes;  // what to send to the terminal
  uint8_t consumed;        // CP932 bytes taken from the text: 1 or 2
  uint8_t cells;           // cells on the 80-column screen; always equal to consumed
  bool uncertain;          // a double-byte character that terminals may draw one or two cells wide
};

// The table-based converter from CP932 to one terminal encoding, built once per
// encoding. Control bytes (0x00-0x1F, 0x7F), a lead byte without its second
// byte and bytes that do not convert all become one placeholder cell each, so
// that the text never moves the terminal's cursor by itself.
class TerminalText {
 public:
  static const TerminalText& get(TermEncoding encoding);

  // The glyph of the character starting at text[pos] (pos < text.size()).
  Glyph glyph(std::string_view text, size_t pos) const;

  // The whole text in the terminal encoding, placeholders included (no positioning).
  std::string convert(std::string_view text) const;
  // The same, appended to out.
  void convert_append(std::string& out, std::string_view text) const;

  // One typed character in the terminal encoding as CP932 bytes; nothing when it has no CP932 form.
  std::optional<std::string> to_cp932(std::string_view typed) const;

  TermEncoding encoding() const { return encoding_; }

  // The one-cell stand-in for bytes that cannot be shown.
  static constexpr char placeholder = '?';

 private:
  explicit TerminalText(TermEncoding encoding);

  struct Entry {
    bool known = false;  // converted yet (double-byte entries are filled on first use)
    uint8_t length = 0;  // 0: no form in the terminal encoding
    bool uncertain = false;
    char bytes[4] = {};
  };
  static size_t double_index(unsigned char lead, unsigned char trail);
  void fill(Entry& e, std::string_view in) const;

  TermEncoding encoding_;
  void* to_term_;  // iconv descriptors, open for the process
  void* to_ucs_;
  Entry single_[256];
  Entry* double_;  // lead bytes x second bytes, allocated once and kept for the process
};

// True when a terminal may draw the Unicode character one or two cells wide
// depending on its settings (anything outside the East Asian wide blocks).
bool uncertain_width(char32_t c);

}  // namespace tier
