// Text as the board keeps it and as the user's terminal shows it: the
// encodings a terminal can use, what a CP932 character is (the lead and
// second byte rules, walked by one iterator), the one placeholder, and the
// conversions through the C library's iconv, all of them through one
// wrapper. The locale is read here, once. Nothing here draws on a terminal:
// the widths and the character table of each terminal encoding are the
// console's (console/text.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tier {

// ---- The encodings

// The character encodings a terminal, and so the lines on stdout and stderr,
// can use. The board's own text is always CP932.
enum class TermEncoding { utf8, sjis, eucjp };

// How many encodings there are, for tables with one entry each (eucjp is the last).
inline constexpr size_t encoding_count = static_cast<size_t>(TermEncoding::eucjp) + 1;

// The terminal encoding for a codeset name as nl_langinfo(CODESET) gives it:
// Shift_JIS and CP932 names, EUC-JP names, and UTF-8 for everything else.
TermEncoding encoding_from_codeset(std::string_view codeset);

// The encoding of the user's locale: LC_CTYPE is taken from the environment
// and its codeset read on the first call, and kept for the process.
TermEncoding locale_encoding();

// iconv's name for the encoding, as the terminal text uses it ("UTF-8", "CP932", "EUC-JP-MS").
const char* terminal_codeset(TermEncoding encoding);

// ---- CP932 bytes and characters

// True when the text holds a byte above ASCII (a double-byte character, katakana, or UTF-8).
inline bool has_high_bytes(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// Eight bytes at a time (w as they lie in memory): a flag in the high bit of
// each byte that is a control byte (its subtraction borrows), DEL (its
// addition carries) or a byte above ASCII (the bit itself). The lowest
// flagged byte is always one of those: a false flag needs a borrow or a carry
// from one below it.
constexpr uint64_t ascii_stops(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  return ((w - 0x20 * ones) | (w + ones) | w) & high;
}
// True when each of the eight bytes of w is printable ASCII (0x20..0x7E), the
// same bytes in every terminal encoding.
constexpr bool printable_ascii_word(uint64_t w) { return ascii_stops(w) == 0; }

// True when b is a lead byte of a CP932 double-byte character.
constexpr bool is_lead_byte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// True when b can follow a lead byte as the second byte of a double-byte character.
constexpr bool is_trail_byte(unsigned char b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }

// True when b is a half-width katakana, the one character above ASCII that is a single byte.
constexpr bool is_half_width_katakana(unsigned char b) { return b >= 0xA1 && b <= 0xDF; }

// What a lead byte takes with it. The two rules agree that a lead byte at
// the end of the text is one byte alone (a lone lead byte); they differ on a
// lead byte followed by a byte that cannot be a second byte.
enum class LeadRule {
  // The pair only with a valid second byte; else the lead byte is a lone
  // one and the byte after it a character of its own. For text that is shown
  // or converted: a pair cut by a stray byte never swallows the next character.
  needs_trail,
  // Whatever byte follows. For text that is only walked to find its own
  // single-byte marks (a format's fields, the letters a DOS name folds, the
  // places a line breaks), where the byte after a lead byte is never one of
  // them, or whose pairs were checked as they came in (the line input).
  takes_next,
};

// The bytes of the CP932 character that starts at text[i] (i < text.size()) under the rule: 1 or 2.
constexpr size_t char_length(std::string_view text, size_t i, LeadRule rule) {
  if (!is_lead_byte(static_cast<unsigned char>(text[i])) || i + 1 >= text.size()) return 1;
  return rule == LeadRule::takes_next || is_trail_byte(static_cast<unsigned char>(text[i + 1])) ? 2 : 1;
}

// True when the last character of the text, under needs_trail, is a lone lead byte.
bool ends_in_lone_lead(std::string_view text);

// CP932 text walked character by character under a rule, for a range for:
// each character a view of its one or two bytes.
class Cp932Chars {
 public:
  Cp932Chars(std::string_view text, LeadRule rule) : text_(text), rule_(rule) {}

  class Iterator {
   public:
    Iterator(std::string_view text, size_t at, LeadRule rule)
        : text_(text), at_(at), length_(length_at(text, at, rule)), rule_(rule) {}
    std::string_view operator*() const { return text_.substr(at_, length_); }
    Iterator& operator++() {
      at_ += length_;
      length_ = length_at(text_, at_, rule_);
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    static size_t length_at(std::string_view text, size_t at, LeadRule rule) {
      return at < text.size() ? char_length(text, at, rule) : 0;
    }
    std::string_view text_;
    size_t at_;      // where the character starts
    size_t length_;  // its bytes; 0 at the end
    LeadRule rule_;
  };

  Iterator begin() const { return {text_, 0, rule_}; }
  Iterator end() const { return {text_, text_.size(), rule_}; }

 private:
  std::string_view text_;
  LeadRule rule_;
};

// ---- Conversion

// What a byte or a character that cannot be converted or shown becomes: one
// cell each, in every encoding, so that text never moves a cursor by itself.
inline constexpr char placeholder = '?';

// The C library cannot convert between CP932 and another encoding (its
// conversion modules are missing): no tool can work without it.
class ConverterMissing : public std::runtime_error {
 public:
  ConverterMissing(const char* to, const char* from);
};

// An iconv descriptor from one encoding to another, open for as long as the
// object lives. Every conversion of the tools goes through one.
class Iconv {
 public:
  // Opens the conversion; ConverterMissing when the C library has none.
  Iconv(const char* to, const char* from);
  // The same; nothing when the C library has none (the caller has another way).
  static std::optional<Iconv> try_open(const char* to, const char* from);
  Iconv(Iconv&& other) noexcept;
  Iconv& operator=(Iconv&& other) noexcept;
  Iconv(const Iconv&) = delete;
  ~Iconv();

  // The whole text converted, from and back to the initial shift state;
  // nothing when a byte does not convert or the text ends inside a character.
  std::optional<std::string> whole(std::string_view in);

  // The text converted with each input byte that does not convert (or is
  // the start of a character cut short) a placeholder.
  std::string with_placeholders(std::string_view in);

 private:
  explicit Iconv(void* cd) : cd_(cd) {}
  void* cd_;  // the iconv_t, never the failed one
};

// Converts UTF-8 text (the program's own literals) to CP932. Characters without
// a CP932 form become placeholders.
std::string cp932(std::string_view utf8);

// Converts CP932 text to UTF-8; bytes that do not convert become placeholders.
std::string cp932_to_utf8(std::string_view sjis);

}  // namespace tier
