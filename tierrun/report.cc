#include "tierrun/report.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "board/encoding.h"

namespace tier::run {

namespace {

using Kind = ReportField::Kind;

// How many fields of the kind come before field `at` of the member layout:
// which of the line's values of that kind the field takes.
constexpr size_t fields_before(Kind kind, size_t at) {
  size_t n = 0;
  for (size_t i = 0; i < at; ++i) n += report_layout::member[i].kind == kind ? 1 : 0;
  return n;
}

// The fields whose bytes are known before the line is made: literals, and
// numbers, whose places are blanks until the digits go in.
constexpr bool fixed(Kind kind) { return kind == Kind::literal || kind == Kind::number; }

// Whether field `at` of the member layout begins a run of fixed fields.
constexpr bool run_starts(size_t at) {
  return fixed(report_layout::member[at].kind) && (at == 0 || !fixed(report_layout::member[at - 1].kind));
}

// The bytes of the run of fixed fields that begins at field `first`, with
// blanks after them up to a multiple of eight bytes: copied in whole words,
// and what is past the run is overwritten by the fields after it.
template <size_t first>
constexpr auto run_bytes() {
  constexpr size_t last = [] {
    size_t i = first;
    while (i < std::size(report_layout::member) && fixed(report_layout::member[i].kind)) ++i;
    return i;
  }();
  constexpr size_t size = [] {
    size_t n = 0;
    for (size_t i = first; i < last; ++i) n += report_layout::member[i].width;
    return n;
  }();
  std::array<char, (size + 7) / 8 * 8> bytes{};
  bytes.fill(' ');
  size_t at = 0;
  for (size_t i = first; i < last; ++i) {
    const ReportField& f = report_layout::member[i];
    for (size_t k = 0; k < f.width; ++k) bytes[at++] = f.kind == Kind::literal ? f.literal[k] : ' ';
  }
  return bytes;
}

// Where the member layout has its one grade name.
constexpr size_t grade_field = [] {
  for (size_t i = 0; i < std::size(report_layout::member); ++i)
    if (report_layout::member[i].kind == Kind::grade_name) return i;
  return std::size(report_layout::member);
}();

// What the fast way relies on: the member layout's literals are ASCII, the
// same bytes in every terminal encoding; its values are those of Values;
// its numbers fit an int; and the arrow layout holds nothing that
// differs from member to member, so it is made once per grade.
constexpr bool member_layout_fits() {
  for (const ReportField& f : report_layout::member) {
    if (f.kind == Kind::number && (f.width < 1 || f.width > 9)) return false;  // the places of an int
    for (const char c : f.literal)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return fields_before(Kind::number, std::size(report_layout::member)) == 3 &&
         fields_before(Kind::member_text, std::size(report_layout::member)) == 2 &&
         fields_before(Kind::grade_name, std::size(report_layout::member)) == 1;
}
static_assert(member_layout_fits());
static_assert(std::ranges::all_of(report_layout::arrow, [](const ReportField& f) {
  return f.kind == Kind::literal || f.kind == Kind::grade_name;
}));

// 10 to the power n.
constexpr int power_of_ten(size_t n) { return n == 0 ? 1 : 10 * power_of_ten(n - 1); }

// The four places of every whole number below 10000 as the line shows it:
// right-aligned, blanks before its first digit.
constexpr auto four_places = [] {
  std::array<std::array<char, 4>, 10000> places{};
  for (unsigned n = 0; n < places.size(); ++n) {
    unsigned u = n;
    for (size_t k = 4; k-- > 0; u /= 10)
      places[n][k] = k == 3 || u != 0 ? static_cast<char>('0' + u % 10) : ' ';
  }
  return places;
}();

// The digits of a whole number written leftwards so that they end at end, in
// at most `places` places (a minus sign included), which hold blanks; false
// when they need more. The range is looked at once, so no digit needs a look
// of its own.
template <size_t places>
bool put_digits(char* end, int value) {
  if (value >= power_of_ten(places) || value <= -power_of_ten(places - 1)) return false;
  auto u = static_cast<unsigned>(value < 0 ? -value : value);
  if constexpr (places > 4) {
    if (value >= 10000) {
      // Its last four places from the table, each blank there a zero.
      uint32_t four;
      std::memcpy(&four, four_places[u % 10000].data(), 4);
      four |= 0x10101010u;  // a blank (0x20) to '0' (0x30); a digit has the bit already
      std::memcpy(end - 4, &four, 4);
      end -= 4;
      u /= 10000;
    }
  }
  do {
    *--end = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (value < 0) *--end = '-';
  return true;
}

// The same, a number from 0 to 9999 at once from the table: the line's
// numbers nearly always are.
template <size_t places>
bool put_number(char* end, int value) {
  if (places >= 4 && static_cast<unsigned>(value) < 10000) {
    std::memcpy(end - 4, four_places[static_cast<unsigned>(value)].data(), 4);
    return true;
  }
  return put_digits<places>(end, value);
}

}  // namespace

Colour arrow_colour(Move move) {
  return move == Move::up ? Colour::yellow : move == Move::down ? Colour::red : Colour::white;
}

ReportLine::ReportLine(const TerminalText& text, const Grades& grades) : text_(text) {
  // The arrow layout's literals in the terminal's encoding, converted once
  // for all the grades (a whole character converts alike wherever it stands).
  std::array<std::string, std::size(report_layout::arrow)> literals;
  for (size_t i = 0; i < literals.size(); ++i)
    if (report_layout::arrow[i].kind == Kind::literal)
      literals[i] = text.convert(cp932(report_layout::arrow[i].literal));
  for (size_t g = 0; g < name_.size(); ++g) {
    name_[g] = piece({&report_layout::member[grade_field], 1}, {}, grades.names[g]);
    arrow_[g] = piece(report_layout::arrow, literals, grades.names[g]);
  }
}

ReportLine::Piece ReportLine::piece(std::span<const ReportField> fields,
                                    std::span<const std::string> literals, std::string_view name) const {
  std::string converted;
  for (size_t i = 0; i < fields.size(); ++i) {
    const ReportField& f = fields[i];
    if (f.kind == Kind::literal) {
      converted += literals[i];
      continue;
    }
    const std::string_view cut = name.substr(0, f.width);
    text_.convert_append(converted, cut);
    converted.append(f.width - cut.size(), ' ');
  }
  Piece p{};
  std::memset(p.bytes, ' ', sizeof p.bytes);
  p.size = std::min(converted.size(), sizeof p.bytes);  // 30 bytes at most
  std::memcpy(p.bytes, converted.data(), p.size);
  return p;
}

template <size_t width>
char* ReportLine::put_text(char* d, std::string_view cp932_text) const {
  // An ID fills its eight bytes with printable ASCII (the same bytes in every
  // terminal encoding): copied as one word. Anything else is converted.
  if constexpr (width == 8) {
    if (cp932_text.size() == 8) {
      uint64_t w;
      std::memcpy(&w, cp932_text.data(), 8);
      if (printable_ascii_word(w)) {
        std::memcpy(d, &w, 8);
        return d + 8;
      }
    }
  }
  return text_.convert_field_to(d, cp932_text, width);
}

template <size_t I>
bool ReportLine::put_field(char*& d, const Values& v) const {
  constexpr ReportField f = report_layout::member[I];
  if constexpr (fixed(f.kind)) {
    // A run of literals and numbers is copied whole at its first field, its
    // numbers' places blank; each number then goes into its places.
    if constexpr (run_starts(I)) {
      constexpr auto bytes = run_bytes<I>();
      std::memcpy(d, bytes.data(), bytes.size());
    }
    if constexpr (f.kind == Kind::number)
      if (!put_number<f.width>(d + f.width, v.number_at(fields_before(Kind::number, I)))) return false;
    d += f.width;
  } else if constexpr (f.kind == Kind::member_text) {
    d = put_text<f.width>(d, v.text_at(fields_before(Kind::member_text, I)));
  } else {
    const Piece& now = name_[static_cast<size_t>(v.grade)];
    std::memcpy(d, now.bytes, sizeof now.bytes);
    d += now.size;
  }
  return true;
}

template <size_t... I>
bool ReportLine::put_fields(char*& d, const Values& v, std::index_sequence<I...>) const {
  return (put_field<I>(d, v) && ...);
}

char* ReportLine::write(char* d, uint32_t number, const Member& m, int current_grade, int new_grade) const {
  const Values values{number, m, current_grade};
  if (!put_fields(d, values, std::make_index_sequence<std::size(report_layout::member)>())) return nullptr;
  if (new_grade < 0) return d;
  const Piece& next = arrow_[static_cast<size_t>(new_grade)];
  std::memcpy(d, next.bytes, sizeof next.bytes);
  return d + next.size;
}

}  // namespace tier::run
