// A member's report line, and the one description of its layout that both
// ways of making it follow: the formats the console prints it through (on a
// screen, or when a number needs more places than its field), and the line
// made in the terminal's encoding at once for plain output, with the grade
// names (and the arrow before the new one) converted once per run, the ID and
// the handle converted as the line is made, and the numbers in ASCII, which
// every terminal encoding shares. Either way the report reads the same.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "board/memberfile.h"
#include "console/display.h"
#include "console/text.h"
#include "grading/evaluate.h"
#include "grading/grades.h"

namespace tier::run {

// One field of the line: text as it stands, a number right-aligned in its
// places, or a CP932 text cut to its width in bytes and filled with blanks,
// either the member's own (converted as the line is made) or a grade's name
// (converted once per run).
struct ReportField {
  enum class Kind { literal, number, member_text, grade_name };
  Kind kind;
  std::string_view literal;  // a literal's bytes (UTF-8 in the source, as the format has them)
  size_t width = 0;          // a number's places, a text's bytes
};

namespace report_layout {

constexpr ReportField literal(std::string_view text) {
  return {ReportField::Kind::literal, text, text.size()};
}
constexpr ReportField number(size_t places) { return {ReportField::Kind::number, {}, places}; }
constexpr ReportField member_text(size_t width) { return {ReportField::Kind::member_text, {}, width}; }
constexpr ReportField grade_name(size_t width) { return {ReportField::Kind::grade_name, {}, width}; }

// The member's line, columns 0..65, field by field.
inline constexpr ReportField member[] = {
    literal("("),    number(5),         literal(")  "),  // the member's number
    member_text(8),  literal("  "),                      // the ID
    member_text(16), literal("  "),                      // the handle
    number(5),       literal("Acc /"),                   // accesses
    number(5),       literal("Post  "),                  // posts
    grade_name(8),                                       // the grade now
};
// What follows for a managed member, columns 66..75, in the colour of the
// move: the arrow and the new grade.
inline constexpr ReportField arrow[] = {literal("→"), grade_name(8)};

// The format text of a layout: a literal as it stands, "#" for each place of
// a number, "&" and blanks and "&" over a text's width.
template <const auto& fields>
constexpr auto format_text() {
  constexpr size_t size = [] {
    size_t n = 0;
    for (const ReportField& f : fields) n += f.width;
    return n;
  }();
  std::array<char, size + 1> text{};
  size_t at = 0;
  for (const ReportField& f : fields) {
    for (size_t i = 0; i < f.width; ++i) {
      const bool edge = i == 0 || i + 1 == f.width;
      text[at++] = f.kind == ReportField::Kind::literal  ? f.literal[i]
                   : f.kind == ReportField::Kind::number ? '#'
                   : edge                                ? '&'
                                                         : ' ';
    }
  }
  return text;
}

inline constexpr auto member_format = format_text<member>();
inline constexpr auto arrow_format = format_text<arrow>();

}  // namespace report_layout

// The formats of the line, made from its layout (the arrow's in UTF-8, like
// the source: converted where it is parsed).
inline constexpr const char* report_format = report_layout::member_format.data();
inline constexpr const char* arrow_format = report_layout::arrow_format.data();

// The colour of the report's arrow for a move: yellow up, red down, white for
// another grade of the same order (and for the line of a member who is not
// managed, which has no arrow). The --history listing colours its arrows the same.
Colour arrow_colour(Move move);

class ReportLine {
 public:
  // The grade names' parts of the line made for this terminal encoding, once
  // per run; text outlives the line.
  ReportLine(const TerminalText& text, const Grades& grades);

  // The most bytes write() puts at d, overshoot included.
  static constexpr size_t room = 256;

  // The member's line at d (room bytes): the member layout, then the arrow
  // layout when new_grade is a grade (0..16). Returns the line's end, or
  // nullptr when a number needs more places than its field has (the long way
  // then writes it, with its "%").
  char* write(char* d, uint32_t number, const Member& member, int current_grade, int new_grade = -1) const;

 private:
  // The line's values: the k-th number and the k-th member text are those of
  // the k-th number and member text fields of the member layout.
  struct Values {
    uint32_t number;
    const Member& member;
    int grade;  // the grade now
    int number_at(size_t k) const {
      return k == 0 ? static_cast<int>(number) : k == 1 ? member.acc : member.post;
    }
    std::string_view text_at(size_t k) const { return k == 0 ? member.id : member.handle; }
  };
  // A part of the line made once per run, copied whole (its size is at most
  // 3 bytes for each of its CP932 bytes) and then taken up to its size.
  struct Piece {
    char bytes[32];
    size_t size;
  };

  // Field I of the member layout at d, d moved past it; false when it is a
  // number that does not fit its places. put_fields writes them all, in
  // order, up to such a number.
  template <size_t I>
  bool put_field(char*& d, const Values& values) const;
  template <size_t... I>
  bool put_fields(char*& d, const Values& values, std::index_sequence<I...>) const;
  // A member text in its field: converted, then blanks up to width bytes.
  template <size_t width>
  char* put_text(char* d, std::string_view cp932_text) const;
  // Fields all known once the names are (literals, given converted at the
  // same index, and grade names), for the grade of this name, converted.
  Piece piece(std::span<const ReportField> fields, std::span<const std::string> literals,
              std::string_view name) const;

  const TerminalText& text_;
  std::array<Piece, grades + 1> name_;   // the grade now: name in its field
  std::array<Piece, grades + 1> arrow_;  // the arrow layout: "→" and the name in its field
};

}  // namespace tier::run
