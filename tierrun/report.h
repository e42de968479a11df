// A member's report line made in the terminal's encoding at once, for plain
// output: the grade names (and the arrow before the new one) converted once
// per run, the ID and the handle converted as the line is made, the numbers
// in ASCII, which every terminal encoding shares. The bytes are those that
// printing the line's CP932 text through report_format and arrow_format
// gives, so the report reads the same whichever way a line takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/memberfile.h"
#include "console/text.h"
#include "tierrun/grades.h"

namespace tier::run {

class ReportLine {
 public:
  ReportLine(const TerminalText& text, const Grades& grades);

  // The most bytes write() puts at d, overshoot included.
  static constexpr size_t room = 256;

  // The member's line at d (room bytes): number, ID, handle, accesses, posts
  // and the grade now, then "→" and the new grade when new_grade is one (0..16).
  // Returns the line's end, or nullptr when a number needs more places than
  // its field has (the long way then writes it, with its "%").
  char* write(char* d, uint32_t number, const Member& member, int current_grade, int new_grade = -1) const;

 private:
  char* put_text(char* d, std::string_view cp932_text, size_t width) const;

  // A converted field, copied whole (its size is at most 3 bytes for each of
  // its at most 10 CP932 bytes) and then taken up to its size.
  struct Piece {
    char bytes[32];
    size_t size;
  };
  static Piece piece(const std::string& converted);

  const TerminalText& text_;
  std::array<Piece, grades + 1> name_;   // the grade now: name in its field
  std::array<Piece, grades + 1> arrow_;  // "→" and the name in its field
};

}  // namespace tier::run
