#include "tierrun/report.h"

#include <algorithm>
#include <cstring>

#include "board/encoding.h"

namespace tier::run {

namespace {

// The fields of the report's line (report_format, arrow_format): their widths
// in CP932 bytes, cut byte by byte and filled with blanks.
constexpr size_t id_width = 8, handle_width = 16, name_width = 8, number_places = 5;

constexpr char blanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// The digits of a whole number written leftwards so that they end at end, in
// at most `places` places (a minus sign included); false when they need more.
bool put_number(char* end, int value, size_t places) {
  auto u = static_cast<unsigned>(value < 0 ? -value : value);
  char* d = end;
  do {
    if (static_cast<size_t>(end - d) >= places) return false;
    *--d = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (value < 0) {
    if (static_cast<size_t>(end - d) >= places) return false;
    *--d = '-';
  }
  return true;
}

}  // namespace

ReportLine::ReportLine(const TerminalText& text, const Grades& grades) : text_(text) {
  static const std::string arrow = cp932("→");
  for (size_t g = 0; g < name_.size(); ++g) {
    const std::string_view name = std::string_view(grades.names[g]).substr(0, name_width);
    const std::string padding(name_width - name.size(), ' ');
    name_[g] = piece(text.convert(name) + padding);
    arrow_[g] = piece(text.convert(arrow + std::string(name)) + padding);
  }
}

ReportLine::Piece ReportLine::piece(const std::string& converted) {
  Piece p{};
  std::memset(p.bytes, ' ', sizeof p.bytes);
  p.size = std::min(converted.size(), sizeof p.bytes);  // 30 bytes at most
  std::memcpy(p.bytes, converted.data(), p.size);
  return p;
}

char* ReportLine::put_text(char* d, std::string_view cp932_text, size_t width) const {
  // A lead byte cut from its second byte ends the text: converted alone it
  // is the placeholder that the blank after it in the line makes of it.
  const std::string_view cut = cp932_text.substr(0, width);
  d = text_.convert_to(d, cut);
  std::memcpy(d, blanks, sizeof blanks);
  return d + (width - cut.size());
}

char* ReportLine::write(char* d, uint32_t number, const Member& m, int current_grade, int new_grade) const {
  // "(#####)  &      &  &              &  #####Acc /#####Post  &      &" "→&      &"
  std::memcpy(d, "(     )  ", 9);
  if (!put_number(d + 1 + number_places, static_cast<int>(number), number_places)) return nullptr;
  d = put_text(d + 9, m.id, id_width);
  std::memcpy(d, "  ", 2);
  d = put_text(d + 2, m.handle, handle_width);
  std::memcpy(d, "       Acc /     Post  ", 23);
  if (!put_number(d + 2 + number_places, m.acc, number_places) ||
      !put_number(d + 12 + number_places, m.post, number_places))
    return nullptr;
  d += 23;
  const Piece& now = name_[static_cast<size_t>(current_grade)];
  std::memcpy(d, now.bytes, sizeof now.bytes);
  d += now.size;
  if (new_grade >= 0) {
    const Piece& next = arrow_[static_cast<size_t>(new_grade)];
    std::memcpy(d, next.bytes, sizeof next.bytes);
    d += next.size;
  }
  return d;
}

}  // namespace tier::run
