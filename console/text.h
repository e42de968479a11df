// The terminal side of the text: CP932 text as the terminal's own encoding
// shows it (UTF-8, Shift_JIS or EUC-JP), the width terminals give each
// character, and typed characters back into CP932. Only the console uses it;
// the encodings, the character rules and the conversions are board/encoding.h's.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/encoding.h"

namespace tier {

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
  // The same, written at d, which has room_for(text.size()) bytes; returns its end.
  char* convert_to(char* d, std::string_view text) const;
  static size_t room_for(size_t cp932_bytes) { return 3 * cp932_bytes + 4; }
  // A field of a report line: the text cut to `width` bytes and filled with
  // blanks up to them, converted at d, which has field_room(width) bytes;
  // returns its end. The same bytes as convert_to() of the cut text followed
  // by the blanks.
  char* convert_field_to(char* d, std::string_view text, size_t width) const;
  static constexpr size_t field_room(size_t width) { return 3 * width + 16; }

  // One typed character in the terminal encoding as CP932 bytes; nothing when it has no CP932 form.
  std::optional<std::string> to_cp932(std::string_view typed) const;
  // A whole text in the terminal encoding (an argument on the command line) as
  // CP932 bytes, character by character; nothing when one has no CP932 form.
  std::optional<std::string> text_to_cp932(std::string_view text) const;

  TermEncoding encoding() const { return encoding_; }

 private:
  explicit TerminalText(TermEncoding encoding);

  // What one character becomes: its bytes for the terminal (a placeholder
  // for each cell when it has none), and how many CP932 bytes it takes.
  struct Entry {
    char bytes[4] = {};
    uint8_t length = 0;    // bytes used
    uint8_t consumed = 0;  // 1 or 2; 0 while not filled
    bool known = false;    // filled yet (pairs are filled on first use)
    bool uncertain = false;
  };
  // The entry of the character at p, with `left` bytes of text from p on (at least 1).
  const Entry& entry(const unsigned char* p, size_t left) const;
  const Entry& new_entry(const unsigned char* p, size_t left) const;  // one met for the first time
  // Converts text at d up to its first printable ASCII byte, or up to
  // `stop` bytes; p[k + 1] must be there for each k before stop. Returns the
  // bytes of text taken.
  size_t convert_others(char*& d, const unsigned char* p, size_t stop) const;
  // The rest of a field from p to end the general way (a character met for
  // the first time, a last byte alone), then `blanks` blanks.
  char* convert_field_rest(char* d, const unsigned char* p, const unsigned char* end, size_t blanks) const;
  void fill(Entry& e, std::string_view in) const;
  // The one character of CP932 text in, from its form shown in the terminal's
  // encoding; nothing when in is not exactly one character.
  std::optional<char32_t> code_point(std::string_view in, std::string_view shown) const;

  TermEncoding encoding_;
  // Open for the process: CP932 to the terminal's encoding; to UTF-32 for the
  // widths, opened at the first character met when the terminal's encoding is
  // not UTF-8 (a UTF-8 form tells the character at once); the terminal's
  // encoding to CP932 for typed text, once tried (from_term_opened_), when it
  // is not CP932 and the C library has it.
  mutable Iconv to_term_;
  mutable std::optional<Iconv> to_ucs_;
  mutable std::optional<Iconv> from_term_;
  mutable bool from_term_opened_ = false;
  // The tables fill as characters are met; they are kept for the process.
  // A character is found by its first two bytes at once (pairs_, indexed by
  // the two bytes as one number): a double-byte character, or a single byte
  // other than printable ASCII with the byte after it, which repeats the
  // single byte's own entry.
  struct FreeEntries {
    void operator()(Entry* entries) const { std::free(entries); }
  };
  mutable Entry single_[256];
  Entry lone_lead_ = {{placeholder}, 1, 1, true, false};  // a lead byte that ends the text
  std::unique_ptr<Entry[], FreeEntries> pairs_;           // 65536 entries, all unknown at first
};

// Where the first line of a text (in the encoding's bytes) ends when a line
// may take `room` cells (each character counted as the screen counts it: two
// cells for every character above ASCII but half-width katakana, as for a
// double-byte one of CP932), and where the next line begins.
//
// A line ends after a word: before a blank (the run of blanks goes) or after
// a Japanese comma or full stop (、。), which stays. When the last such place
// leaves the line less than half full, or there is none, a Japanese text
// breaks at the end of a phrase (a particle or a common ending before a
// kanji or a katakana: "実行や|取り消し"), and failing that too between any two characters where
// no blank is, as Japanese may be written (never inside an ASCII word or an
// option name); a line of none of these kinds at least half full takes the
// latest place of any. Either way a break
// is moved back so that no line starts with a character Japanese never
// starts a line with (small kana, ん, ー, 、, 。, closing brackets and the
// like) and none ends with an opening bracket, and a short group in
// parentheses ("(error 83 at 160)") is never broken. A text without such a
// place within the room (a long path) ends at its first place past it.
struct LineBreak {
  size_t end;   // the first line is text[0, end)
  size_t next;  // the next line starts at text[next]; text.size() when there is none
};
LineBreak first_line(std::string_view text, TermEncoding encoding, int room);

// A line of a message (in the encoding's bytes: a line for stderr, or CP932
// text as sjis) broken into lines of at most `columns` cells by first_line's
// rule. Every line after the first is indented by two blanks, which tells a
// reader (or a script joining them again) that it goes on the line above. A
// word wider than a whole line is left whole on a line of its own, so that a
// long path stays one piece that can be copied.
std::vector<std::string> wrap_message(std::string_view line, TermEncoding encoding, int columns);

// The cells a text (in the encoding's bytes) takes on the screen, counted as wrap_message counts them.
int text_cells(std::string_view text, TermEncoding encoding);

// Text in the terminal's own encoding (a line for stderr, made in the
// locale's) as it may be sent to the terminal: every whole character of the
// encoding kept as it is, and each control character (C0, DEL, and C1:
// U+0080..U+009F) and each byte that is no part of a whole character one
// placeholder, as the report shows them. So a name or a link target inside
// the text can neither command the terminal nor start a line of its own.
std::string safe_for_terminal(std::string_view text, TermEncoding encoding);

// True when a terminal may draw the Unicode character one or two cells wide
// depending on its settings (anything outside the East Asian wide blocks).
bool uncertain_width(char32_t c);

}  // namespace tier
