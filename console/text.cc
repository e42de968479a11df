#include "console/text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace tier {

namespace {

// Converts one complete character; nothing when it does not convert whole, or to nothing.
std::optional<std::string> convert_one(Iconv& converter, std::string_view in) {
  if (in.empty()) return std::nullopt;
  std::optional<std::string> out = converter.whole(in);
  if (out && out->empty()) return std::nullopt;
  return out;
}

// The codeset to fall back on when the C library has no tables for
// terminal_codeset's: EUC-JP without the vendor's characters.
const char* plain_codeset(TermEncoding encoding) {
  return encoding == TermEncoding::eucjp ? "EUC-JP" : "UTF-8";
}

// CP932 to the terminal's encoding.
Iconv open_to_terminal(TermEncoding encoding) {
  if (std::optional<Iconv> to = Iconv::try_open(terminal_codeset(encoding), "CP932")) return std::move(*to);
  if (std::optional<Iconv> to = Iconv::try_open(plain_codeset(encoding), "CP932")) return std::move(*to);
  throw ConverterMissing(terminal_codeset(encoding), "CP932");
}

// The terminal's encoding to CP932, for typed characters; none for a CP932
// terminal (its characters are CP932 already), nor when the C library has none.
std::optional<Iconv> open_from_terminal(TermEncoding encoding) {
  if (encoding == TermEncoding::sjis) return std::nullopt;
  std::optional<Iconv> from = Iconv::try_open("CP932", terminal_codeset(encoding));
  return from ? std::move(from) : Iconv::try_open("CP932", plain_codeset(encoding));
}

}  // namespace

bool uncertain_width(char32_t c) {
  // The East Asian wide and full-width blocks that CP932 reaches; every terminal
  // draws these two cells wide. Everything else (Greek, Cyrillic, arrows,
  // box drawing, circled numbers, the private use area ...) is ambiguous.
  const bool wide = (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
                    (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                    (c >= 0xFFE0 && c <= 0xFFE6);
  return !wide;
}

TerminalText::TerminalText(TermEncoding encoding)
    : encoding_(encoding),
      to_term_(open_to_terminal(encoding)),
      // Zeroed memory is every entry unknown, and the pages of the pairs
      // never met are never touched.
      pairs_(static_cast<Entry*>(std::calloc(size_t{1} << 16, sizeof(Entry)))) {
  if (!pairs_) throw std::bad_alloc();
  // Single bytes: printable ASCII as it is, half-width katakana converted on
  // first use, everything else (controls, DEL, bytes without a character) a
  // placeholder. A lead byte's entry stays unknown: it sends entry() on to
  // the pair table.
  for (int b = 0; b < 256; ++b) {
    Entry& e = single_[b];
    e.known = !is_half_width_katakana(static_cast<unsigned char>(b)) &&
              !is_lead_byte(static_cast<unsigned char>(b));
    e.consumed = 1;
    e.length = 1;
    e.bytes[0] = b >= 0x20 && b < 0x7F ? static_cast<char>(b) : placeholder;
  }
}

// Converts one CP932 character into its table entry; the descriptors stay open
// for the process, so a report converts each distinct character once.
void TerminalText::fill(Entry& e, std::string_view in) const {
  e.known = true;
  e.uncertain = false;
  if (char_length(in, 0, LeadRule::needs_trail) < in.size()) {
    // A lead byte cut from its second byte: one placeholder, and the byte
    // after it is a character of its own.
    e.consumed = 1;
    e.length = 1;
    e.bytes[0] = placeholder;
    return;
  }
  e.consumed = static_cast<uint8_t>(in.size());
  const auto out = convert_one(to_term_, in);
  const std::optional<char32_t> c = out ? code_point(in, *out) : std::nullopt;
  // At most three bytes for each CP932 byte, which convert_append relies on.
  if (!c || out->size() > sizeof e.bytes || out->size() > 3 * in.size()) {
    e.length = e.consumed;  // one placeholder cell for each byte
    std::memset(e.bytes, placeholder, e.length);
    return;
  }
  // A CP932 terminal gets the character's own bytes.
  const std::string_view shown = encoding_ == TermEncoding::sjis ? in : std::string_view(*out);
  e.length = static_cast<uint8_t>(shown.size());
  std::memcpy(e.bytes, shown.data(), shown.size());
  e.uncertain = in.size() == 2 && uncertain_width(*c);
}

std::optional<char32_t> TerminalText::code_point(std::string_view in, std::string_view shown) const {
  if (encoding_ == TermEncoding::utf8) {
    // One character's UTF-8 form, its length told by its first byte.
    const auto* u = reinterpret_cast<const unsigned char*>(shown.data());
    const size_t length = shown.empty()       ? 0
                          : u[0] < 0x80       ? 1
                          : (u[0] >> 5) == 6  ? 2
                          : (u[0] >> 4) == 14 ? 3
                          : (u[0] >> 3) == 30 ? 4
                                              : 0;
    if (length == 0 || length != shown.size()) return std::nullopt;
    if (length == 1) return u[0];
    char32_t c = u[0] & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
      if ((u[i] & 0xC0) != 0x80) return std::nullopt;
      c = c << 6 | (u[i] & 0x3F);
    }
    return c;
  }
  if (!to_ucs_) to_ucs_.emplace("UTF-32LE", "CP932");
  const auto ucs = convert_one(*to_ucs_, in);
  if (!ucs || ucs->size() != 4) return std::nullopt;
  const auto* u = reinterpret_cast<const unsigned char*>(ucs->data());
  return static_cast<char32_t>(u[0]) | (static_cast<char32_t>(u[1]) << 8) |
         (static_cast<char32_t>(u[2]) << 16) | (static_cast<char32_t>(u[3]) << 24);
}

namespace {

inline bool printable_ascii(unsigned char b) { return b - 0x20u < 0x5Fu; }

// The two bytes at p as the one number that indexes the pair table (in the
// machine's own order: one load).
inline size_t pair_index(const unsigned char* p) {
  uint16_t pair;
  std::memcpy(&pair, p, 2);
  return pair;
}

// The printable ASCII bytes that begin the word at p, 0 to 7 (stops: its
// flags, one at least).
inline size_t ascii_run(uint64_t stops, const unsigned char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(stops) / 8);
  } else {
    size_t run = 0;
    while (printable_ascii(p[run])) ++run;
    return run;
  }
}

}  // namespace

// A character met before: its entry at once. Every single byte but a lead
// byte (and half-width katakana until first met) is known in single_.
inline const TerminalText::Entry& TerminalText::entry(const unsigned char* p, size_t left) const {
  if (const Entry& single = single_[p[0]]; single.known) return single;
  if (left >= 2) {
    if (const Entry& pair = pairs_[pair_index(p)]; pair.known) return pair;
  }
  return new_entry(p, left);
}

const TerminalText::Entry& TerminalText::new_entry(const unsigned char* p, size_t left) const {
  const std::string_view text(reinterpret_cast<const char*>(p), left);
  if (!is_lead_byte(p[0])) {
    Entry& single = single_[p[0]];
    if (!single.known) fill(single, text.substr(0, 1));
    // The pair table finds it next time with whatever byte follows it; a
    // printable ASCII byte is never in it (convert_field_to relies on that).
    if (left >= 2 && !printable_ascii(p[0])) pairs_[pair_index(p)] = single;
    return single;
  }
  if (left < 2) return lone_lead_;
  Entry& e = pairs_[pair_index(p)];
  fill(e, text.substr(0, 2));
  return e;
}

size_t TerminalText::convert_others(char*& d, const unsigned char* p, size_t stop) const {
  // The table's place is taken once: a store through d may be any byte, so
  // the member would be read again after each character.
  const Entry* const pairs = pairs_.get();
  size_t i = 0;
  while (i < stop && !printable_ascii(p[i])) {
    const Entry* e = &pairs[pair_index(p + i)];
    if (!e->known) e = &new_entry(p + i, 2);
    std::memcpy(d, e->bytes, sizeof e->bytes);
    d += e->length;
    i += e->consumed;
  }
  return i;
}

const TerminalText& TerminalText::get(TermEncoding encoding) {
  // Built on first use and kept for the process (the tables are small and never change).
  static std::once_flag once[encoding_count];
  static const TerminalText* tables[encoding_count];
  const auto i = static_cast<size_t>(encoding);
  std::call_once(once[i], [&] { tables[i] = new TerminalText(encoding); });
  return *tables[i];
}

Glyph TerminalText::glyph(std::string_view text, size_t pos) const {
  const Entry& e = entry(reinterpret_cast<const unsigned char*>(text.data()) + pos, text.size() - pos);
  return {std::string_view(e.bytes, e.length), e.consumed, e.consumed, e.uncertain};
}

std::string TerminalText::convert(std::string_view text) const {
  std::string out;
  convert_append(out, text);
  return out;
}

void TerminalText::convert_append(std::string& out, std::string_view text) const {
  const size_t start = out.size();
  out.resize(start + room_for(text.size()));
  out.resize(static_cast<size_t>(convert_to(out.data() + start, text) - out.data()));
}

namespace {

// n blanks at d, sixteen bytes at a time (the room has the bytes past them).
inline char* put_blanks(char* d, size_t n) {
  constexpr char blanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                               ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  for (size_t k = 0; k < n; k += sizeof blanks) std::memcpy(d + k, blanks, sizeof blanks);
  return d + n;
}

}  // namespace

char* TerminalText::convert_field_to(char* d, std::string_view text, size_t width) const {
  // As convert_to: the characters through the pair table while a byte
  // follows them, runs of printable ASCII a word at a time. A pair that
  // starts with printable ASCII is never in the table, so that one look at
  // an entry tells both that it is there and that no ASCII run begins. A
  // character met for the first time and a last byte alone (a lead byte cut
  // from its second byte is one placeholder) send the rest of the field to
  // convert_field_rest, so that this way calls nothing and saves nothing.
  const size_t n = std::min(text.size(), width);
  if (n == 0) return put_blanks(d, width);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + n;
  const unsigned char* const last = end - 1;
  const Entry* const pairs = pairs_.get();  // taken once: a store through d may be any byte
  while (p < end) {
    while (p < last) {
      const Entry& e = pairs[pair_index(p)];
      if (e.consumed == 0) {
        if (printable_ascii(*p)) break;
        return convert_field_rest(d, p, end, width - n);
      }
      std::memcpy(d, e.bytes, sizeof e.bytes);
      d += e.length;
      p += e.consumed;
    }
    if (p >= end) break;
    if (!printable_ascii(*p)) return convert_field_rest(d, p, end, width - n);
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t stops = ascii_stops(w);
      std::memcpy(d, &w, 8);
      const size_t run = stops == 0 ? 8 : ascii_run(stops, p);
      d += run;
      p += run;
    } else {
      while (p < end && printable_ascii(*p)) *d++ = static_cast<char>(*p++);
    }
  }
  return put_blanks(d, width - n);
}

char* TerminalText::convert_field_rest(char* d, const unsigned char* p, const unsigned char* end,
                                       size_t blanks) const {
  d = convert_to(d, std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)));
  return put_blanks(d, blanks);
}

char* TerminalText::convert_to(char* d, std::string_view text) const {
  // No character takes more than three bytes in a terminal encoding for each
  // of its CP932 bytes, which the room allows for; an entry is copied four
  // bytes at once (what it does not use is overwritten next).
  const size_t n = text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < n;) {
    // Runs of printable ASCII are the same in every terminal encoding. Eight
    // bytes at a time: the word is copied whole and the run goes on up to its
    // first control byte, DEL or byte above ASCII.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      const uint64_t stops = ascii_stops(w);
      std::memcpy(d, &w, 8);
      if (stops != 0) {
        const size_t run = ascii_run(stops, p + i);
        d += run;
        i += run;
        break;
      }
      d += 8;
      i += 8;
    }
    while (i < n && printable_ascii(p[i])) *d++ = static_cast<char>(p[i++]);
    // Then the characters up to the next printable ASCII byte, one by one:
    // by their first two bytes while a byte follows, the last byte alone.
    if (i + 1 < n) i += convert_others(d, p + i, n - 1 - i);
    if (i + 1 == n && !printable_ascii(p[i])) {
      const Entry& e = entry(p + i, 1);
      std::memcpy(d, e.bytes, sizeof e.bytes);
      d += e.length;
      ++i;
    }
  }
  return d;
}

std::optional<std::string> TerminalText::to_cp932(std::string_view typed) const {
  if (typed.empty()) return std::nullopt;
  if (encoding_ == TermEncoding::sjis) {
    // The terminal already speaks CP932: accept a character the table knows.
    const Glyph g = glyph(typed, 0);
    if (g.consumed != typed.size() || g.bytes.empty() || g.bytes[0] == placeholder) return std::nullopt;
    return std::string(typed);
  }
  // Opened on the first character typed (a batch run never types one);
  // without the conversion no typed character has a CP932 form.
  if (!from_term_opened_) {
    from_term_ = open_from_terminal(encoding_);
    from_term_opened_ = true;
  }
  auto out = from_term_ ? convert_one(*from_term_, typed) : std::nullopt;
  if (!out) return std::nullopt;
  // Only printable characters: a single byte must be ASCII or half-width katakana.
  const auto b0 = static_cast<unsigned char>((*out)[0]);
  if (out->size() == 1 && (b0 < 0x20 || b0 == 0x7F || (b0 >= 0x80 && !is_half_width_katakana(b0))))
    return std::nullopt;
  if (out->size() > 2) return std::nullopt;
  return out;
}

namespace {

// The bytes of the character that starts at text[i] in the encoding (at least one).
size_t typed_char_length(TermEncoding encoding, std::string_view text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  size_t n = 1;
  if (b >= 0x80) {
    switch (encoding) {
      case TermEncoding::sjis:
        n = char_length(text, i, LeadRule::takes_next);
        break;
      case TermEncoding::eucjp:
        n = b == 0x8F ? 3 : 2;  // 0x8E: half-width katakana, two bytes like the rest
        break;
      case TermEncoding::utf8:
        n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        break;
    }
  }
  return std::min(n, text.size() - i);
}

// The cells the character text (one whole character in the encoding) takes:
// two for everything above ASCII but half-width katakana, as on the screen.
int char_cells(TermEncoding encoding, std::string_view text) {
  const auto b = static_cast<unsigned char>(text[0]);
  if (b < 0x80) return 1;
  switch (encoding) {
    case TermEncoding::sjis:
      return static_cast<int>(text.size());  // a single byte above ASCII is half-width katakana
    case TermEncoding::eucjp:
      return b == 0x8E ? 1 : 2;  // 0x8E: half-width katakana
    case TermEncoding::utf8:
      break;
  }
  // U+FF61..U+FF9F, half-width katakana: EF BD A1..EF BE 9F.
  const bool half_width =
      text.size() == 3 && b == 0xEF &&
      ((static_cast<unsigned char>(text[1]) == 0xBD && static_cast<unsigned char>(text[2]) >= 0xA1) ||
       static_cast<unsigned char>(text[1]) == 0xBE);
  return half_width ? 1 : 2;
}

// True when text (one whole character) is a hiragana (U+3041..U+309F).
bool is_hiragana(TermEncoding encoding, std::string_view text) {
  if (text.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(text[0]), b1 = static_cast<unsigned char>(text[1]);
  switch (encoding) {
    case TermEncoding::sjis:
      return b0 == 0x82 && b1 >= 0x9F && b1 <= 0xF1;
    case TermEncoding::eucjp:
      return b0 == 0xA4 && b1 >= 0xA1 && b1 <= 0xF3;
    case TermEncoding::utf8:
      break;
  }
  return text.size() == 3 && b0 == 0xE3 &&
         ((b1 == 0x81 && static_cast<unsigned char>(text[2]) >= 0x81) ||
          (b1 == 0x82 && static_cast<unsigned char>(text[2]) <= 0x9F));
}

// The hiragana that close a phrase: the one-character particles and the
// commonest verb endings. Another hiragana before a kanji is more often the
// middle of a word ("取り消し", "書き込み").
constexpr std::string_view phrase_ends_utf8 = "をはがにでとのもやへてるた";

// True when text (one whole character) is one of phrase_ends_utf8.
bool ends_phrase(TermEncoding encoding, std::string_view text) {
  static std::once_flag once[encoding_count];
  static std::vector<std::string> tables[encoding_count];
  const auto i = static_cast<size_t>(encoding);
  std::call_once(once[i], [&] {
    for (size_t at = 0; at < phrase_ends_utf8.size(); at += 3) {
      const std::string_view c = phrase_ends_utf8.substr(at, 3);  // each a hiragana: three bytes in UTF-8
      tables[i].push_back(encoding == TermEncoding::utf8 ? std::string(c)
                                                         : TerminalText::get(encoding).convert(cp932(c)));
    }
  });
  return std::find(tables[i].begin(), tables[i].end(), text) != tables[i].end();
}

// True when text (one whole character) is the Japanese comma or full stop, after which a line may break.
bool is_clause_end(TermEncoding encoding, std::string_view text) {
  switch (encoding) {
    case TermEncoding::sjis:
      return text == "\x81\x41" || text == "\x81\x42";
    case TermEncoding::eucjp:
      return text == "\xA1\xA2" || text == "\xA1\xA3";
    case TermEncoding::utf8:
      break;
  }
  return text == "\xE3\x80\x81" || text == "\xE3\x80\x82";
}

}  // namespace

int text_cells(std::string_view text, TermEncoding encoding) {
  int cells = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = typed_char_length(encoding, text, i);
    cells += char_cells(encoding, text.substr(i, n));
    i += n;
  }
  return cells;
}

namespace {

// Where a short group in parentheses that opens at text[open] ends (the
// byte after its ")"), or open when it is no short group: "(error 83 at
// 160)" and "(as bbs)" stay whole on a line, so that the error's numbers
// are read (and found) together; a longer aside breaks as any text does.
size_t short_group_end(std::string_view text, size_t open) {
  constexpr size_t longest = 32;  // bytes: "(エラー 83、位置 185)" (26 in UTF-8) fits
  const size_t close = text.find(')', open);
  return close != std::string_view::npos && close - open < longest ? close + 1 : open;
}

}  // namespace

namespace {

// The characters Japanese never starts a line with: the small kana, the
// syllabic n and the long-vowel mark, the iteration marks, the comma, the
// full stop and the other punctuation that closes, the closing brackets
// (full-width and half-width forms alike), in UTF-8. The ASCII full stop is
// not among them: it starts paths ("./board", ".hidden").
constexpr std::string_view never_first_utf8 =
    "ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶ"
    "んー"
    "ゝゞヽヾ々"
    "、。，．・：；？！"
    "）」』】〕〉》］｝〟’”～"
    "ｧｨｩｪｫｯｬｭｮｰ｡､｣"
    ")]},:;!?";

// The characters that may not end a line: the opening brackets, which belong to what follows.
constexpr std::string_view never_last_utf8 = "（「『【〔〈《［｛([";

// Both lists in the encoding's bytes, converted once per encoding.
struct LineEdges {
  std::vector<std::string> never_first, never_last;
};

const LineEdges& line_edges(TermEncoding encoding) {
  static std::once_flag once[encoding_count];
  static LineEdges tables[encoding_count];
  const auto i = static_cast<size_t>(encoding);
  std::call_once(once[i], [&] {
    const auto in_encoding = [&](std::string_view c) {
      return encoding == TermEncoding::utf8 ? std::string(c) : TerminalText::get(encoding).convert(cp932(c));
    };
    const auto add_each = [&](std::vector<std::string>& list, std::string_view utf8) {
      for (size_t at = 0; at < utf8.size();) {
        const size_t n = typed_char_length(TermEncoding::utf8, utf8, at);
        list.push_back(in_encoding(utf8.substr(at, n)));
        at += n;
      }
    };
    add_each(tables[i].never_first, never_first_utf8);
    add_each(tables[i].never_last, never_last_utf8);
  });
  return tables[i];
}

// True when c (one whole character) is in the list.
bool listed(const std::vector<std::string>& list, std::string_view c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

// One character of a line being broken, as the break rule looks at it.
struct Piece {
  size_t at;            // its first byte
  std::string_view ch;  // its bytes
  int cells;            // the cells before it, from the line's start
};

}  // namespace

LineBreak first_line(std::string_view text, TermEncoding encoding, int room) {
  // Every character with the cells before it, so that a break's place and what it starts can be seen.
  std::vector<Piece> chars;
  int cells = 0;
  for (size_t i = 0; i < text.size(); i += chars.back().ch.size()) {
    chars.push_back({i, text.substr(i, typed_char_length(encoding, text, i)), cells});
    cells += char_cells(encoding, chars.back().ch);
  }
  if (cells <= room) return {text.size(), text.size()};
  const LineEdges& edges = line_edges(encoding);
  // The last place of each kind where a line of at most room cells may end,
  // the better kinds first: a word's end, a phrase's end in Japanese, any
  // place between two characters of a Japanese run; a place of a better
  // kind is one of every lesser kind too. past: the first place past the room.
  enum Kind { word, phrase, character, kinds };
  struct Place {
    size_t end = std::string_view::npos, next = 0;
    int cells = 0;
  };
  Place last[kinds], past;
  size_t tied_until = 0;  // inside a short group in parentheses, which is never broken
  for (size_t k = 1; k < chars.size(); ++k) {
    const Piece& before = chars[k - 1];
    const Piece& here = chars[k];
    if (before.ch == "(") tied_until = short_group_end(text, before.at);
    if (here.at < tied_until || before.ch == " " || listed(edges.never_last, before.ch)) continue;
    Place place{here.at, here.at, here.cells};
    Kind kind = character;
    if (here.ch == " ") {
      place.next = std::min(text.find_first_not_of(' ', here.at), text.size());  // the blanks go
      kind = word;
    } else if (is_clause_end(encoding, before.ch)) {
      kind = word;
    } else if (ends_phrase(encoding, before.ch) && char_cells(encoding, here.ch) == 2 &&
               !is_hiragana(encoding, here.ch)) {
      kind = phrase;  // a particle or an ending before a kanji or katakana word
    } else if (char_cells(encoding, before.ch) != 2 && char_cells(encoding, here.ch) != 2) {
      continue;  // inside an ASCII word or an option name
    }
    if (place.next >= text.size()) continue;           // blanks at the end: the line is the text
    const size_t starts = k + (place.next - here.at);  // blanks are one byte each
    if (listed(edges.never_first, chars[starts].ch)) continue;
    if (here.cells > room) {
      past = place;
      break;
    }
    for (int lesser = kind; lesser < kinds; ++lesser) last[lesser] = place;
  }
  // The best kind that leaves the line at least half full; else the fullest line there is.
  for (const Place& p : last)
    if (p.end != std::string_view::npos && p.cells * 2 >= room) return {p.end, p.next};
  if (last[character].end != std::string_view::npos) return {last[character].end, last[character].next};
  if (past.end != std::string_view::npos) return {past.end, past.next};
  return {text.size(), text.size()};
}

std::vector<std::string> wrap_message(std::string_view line, TermEncoding encoding, int columns) {
  constexpr std::string_view indent = "  ";
  std::vector<std::string> lines;
  std::string_view rest = line;
  for (;;) {
    const int room = columns - (lines.empty() ? 0 : static_cast<int>(indent.size()));
    const LineBreak at = first_line(rest, encoding, room);
    lines.push_back((lines.empty() ? std::string() : std::string(indent)) +
                    std::string(rest.substr(0, at.end)));
    if (at.next >= rest.size()) return lines;
    rest = rest.substr(at.next);
  }
}

namespace {

// The bytes of the whole character of the encoding that starts at text[i];
// 0 when none does there (a stray byte, or a character cut short).
size_t whole_character(TermEncoding encoding, std::string_view text, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const size_t left = text.size() - i;
  const auto in = [&](size_t k, unsigned lo, unsigned hi) { return k < left && p[k] >= lo && p[k] <= hi; };
  if (p[0] < 0x80) return 1;
  switch (encoding) {
    case TermEncoding::sjis:
      if (is_half_width_katakana(p[0])) return 1;
      return char_length(text, i, LeadRule::needs_trail) == 2 ? 2 : 0;
    case TermEncoding::eucjp:
      if (p[0] == 0x8E) return in(1, 0xA1, 0xDF) ? 2 : 0;                       // half-width katakana
      if (p[0] == 0x8F) return in(1, 0xA1, 0xFE) && in(2, 0xA1, 0xFE) ? 3 : 0;  // JIS X 0212
      return in(0, 0xA1, 0xFE) && in(1, 0xA1, 0xFE) ? 2 : 0;
    case TermEncoding::utf8:
      break;
  }
  // UTF-8's well-formed sequences: no overlong form, no surrogate, nothing past U+10FFFF.
  size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;  // the second byte's range
  if (in(0, 0xC2, 0xDF)) {
    n = 2;
  } else if (in(0, 0xE0, 0xEF)) {
    n = 3;
    lo = p[0] == 0xE0 ? 0xA0 : lo;
    hi = p[0] == 0xED ? 0x9F : hi;
  } else if (in(0, 0xF0, 0xF4)) {
    n = 4;
    lo = p[0] == 0xF0 ? 0x90 : lo;
    hi = p[0] == 0xF4 ? 0x8F : hi;
  }
  if (n == 0 || !in(1, lo, hi)) return 0;
  for (size_t k = 2; k < n; ++k)
    if (!in(k, 0x80, 0xBF)) return 0;
  return n;
}

// True for the whole character c of the encoding when it is a control: C0,
// DEL, or C1, which only UTF-8 writes as a character (C2 80 .. C2 9F).
bool is_control_character(TermEncoding encoding, std::string_view c) {
  const auto b0 = static_cast<unsigned char>(c[0]);
  if (c.size() == 1) return b0 < 0x20 || b0 == 0x7F;
  return encoding == TermEncoding::utf8 && c.size() == 2 && b0 == 0xC2 &&
         static_cast<unsigned char>(c[1]) <= 0x9F;
}

}  // namespace

std::string safe_for_terminal(std::string_view text, TermEncoding encoding) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = whole_character(encoding, text, i);
    if (n > 0 && !is_control_character(encoding, text.substr(i, n)))
      out.append(text.substr(i, n));
    else
      out += placeholder;
    i += n > 0 ? n : 1;
  }
  return out;
}

std::optional<std::string> TerminalText::text_to_cp932(std::string_view text) const {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t n = typed_char_length(encoding_, text, i);
    const auto one = to_cp932(text.substr(i, n));
    if (!one) return std::nullopt;
    out += *one;
    i += n;
  }
  return out;
}

}  // namespace tier
