#include "board/historyline.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "board/coding.h"
#include "board/encoding.h"
#include "board/files.h"
#include "board/memberfile.h"
#include "board/paths.h"

namespace tier {

const char* const history_path = "OTHERS\\TIERRUN.HIS";

namespace {

// A line is written into room made for it: the texts already converted are
// copied, the CP932 ones converted in place, the numbers written as digits.
class LineWriter {
 public:
  LineWriter(char* d, const HistoryTextTable& table) : d_(d), table_(table) {}
  // Room for a line of these many bytes of converted text and a CP932 ID:
  // the ID converted, the record's digits and the separators.
  static size_t room(size_t converted_bytes, size_t id_bytes) {
    return converted_bytes + history_text_room(id_bytes) + 2 * 16 + 8;
  }
  void put(std::string_view s) {
    copy_short(d_, s.data(), s.size());
    d_ += s.size();
  }
  void put(char c) { *d_++ = c; }
  void number(long v) { d_ = std::to_chars(d_, d_ + 16, v).ptr; }
  void text(std::string_view cp932_text) { d_ = table_.convert_to(d_, cp932_text); }
  char* end() const { return d_; }

 private:
  char* d_;
  const HistoryTextTable& table_;
};

void stamp_text(const std::tm& when, char (&stamp)[32]) {
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &when) == 0) stamp[0] = 0;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits where shape has a '0', its other characters where it has them.
bool has_shape(std::string_view s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (shape[i] == '0' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  return true;
}

// "2026-12-21 04:30:02".
bool is_time_stamp(std::string_view s) { return has_shape(s, "0000-00-00 00:00:00"); }

// The whole number written by the digits s[at..at+n-1].
int digits_value(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// "3 常連": a grade number 0..16 (16: none), a blank, the name.
bool is_grade(std::string_view s) {
  const size_t blank = s.find(' ');
  return blank != std::string_view::npos && blank <= 2 && all_digits(s.substr(0, blank)) &&
         std::stoi(std::string(s.substr(0, blank))) <= 16;
}

bool is_direction(std::string_view s) {
  return s == history_word::up || s == history_word::down || s == history_word::same;
}

// The fields of a line: the first six split at the separator, the rest of
// the line the seventh. The count found (fewer than six: no history line).
size_t split_fields(std::string_view line, std::string_view (&fields)[history_field::count]) {
  size_t count = 0;
  while (count < history_field::reason) {
    const size_t tab = line.find(history_field::separator);
    fields[count++] = line.substr(0, tab);
    if (tab == std::string_view::npos) return count;
    line.remove_prefix(tab + 1);
  }
  fields[count++] = line;  // the reason, tabs and all
  return count;
}

}  // namespace

std::string time_text(std::time_t when) {
  std::tm t{};
  localtime_r(&when, &t);
  return time_text(t);
}

std::string time_text(const std::tm& when) {
  char stamp[32];
  stamp_text(when, stamp);
  return stamp;
}

bool is_calendar_day(std::string_view day) {
  if (!has_shape(day, "0000-00-00")) return false;
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = digits_value(day, 0, 4), month = digits_value(day, 5, 2), d = digits_value(day, 8, 2);
  if (month < 1 || month > 12 || d < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return d <= month_days[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::string undo_reason(std::string_view run_started) {
  std::string reason = "undo of the run of ";
  reason += run_started;
  return reason;
}

bool parse_history_line(std::string_view line, HistoryEntry& e) {
  namespace f = history_field;
  std::string_view fields[f::count];
  const size_t count = split_fields(line, fields);
  if (count < f::count_before_reasons) return false;
  if (!is_time_stamp(fields[f::when]) || !all_digits(fields[f::record]) || fields[f::record].size() > 4 ||
      !is_grade(fields[f::from]) || !is_grade(fields[f::to]) || !is_direction(fields[f::direction]))
    return false;
  e.when = fields[f::when];
  e.record = static_cast<uint32_t>(std::stoul(std::string(fields[f::record])));
  if (e.record == 0) return false;
  e.id = fields[f::id];
  e.from = fields[f::from];
  e.to = fields[f::to];
  e.direction = fields[f::direction];
  e.reason = count == f::count ? fields[f::reason] : std::string_view();
  return true;
}

size_t History::line_room(const Fields& f) {
  size_t converted = f.stamp.size() + f.old_grade.size() + f.new_grade.size() + f.direction.size();
  for (const std::string_view piece : f.reason) converted += piece.size();
  return LineWriter::room(converted, f.id.size());
}

char* History::write_line(char* d, const Fields& f) const {
  LineWriter w(d, table_);
  // In the order of history_field.
  w.put(f.stamp);
  w.put(history_field::separator);
  w.number(f.record);
  w.put(history_field::separator);
  w.text(f.id);
  w.put(history_field::separator);
  w.put(f.old_grade);
  w.put(history_field::separator);
  w.put(f.new_grade);
  w.put(history_field::separator);
  w.put(f.direction);
  w.put(history_field::separator);
  for (const std::string_view piece : f.reason) w.put(piece);
  return w.end();
}

char* History::more_room(size_t bytes) {
  // Room for a line of the usual length for every record a run can write,
  // taken at the first line: the lines are never copied as they grow
  // unless they are longer than that.
  const size_t room = std::max({size_t{max_members} * 128, 2 * pending_room_, pending_size_ + bytes});
  std::unique_ptr<char[]> more(new char[room]);
  if (pending_size_ > 0) std::memcpy(more.get(), pending_.get(), pending_size_);
  pending_ = std::move(more);
  pending_room_ = room;
  return pending_.get() + pending_size_;
}

std::string History::text(std::string_view cp932_text) const {
  std::string out(history_text_room(cp932_text.size()), '\0');
  out.resize(static_cast<size_t>(table_.convert_to(out.data(), cp932_text) - out.data()));
  return out;
}

std::string History::grade_text(int grade, std::string_view cp932_name) const {
  return std::to_string(grade) + ' ' + text(cp932_name);
}

std::string History::line(const std::tm& when, uint32_t record, std::string_view id, int old_grade,
                          std::string_view old_name, int new_grade, std::string_view new_name,
                          std::string_view direction, std::string_view reason) const {
  const std::string stamp = time_text(when), from = grade_text(old_grade, old_name),
                    to = grade_text(new_grade, new_name), why = text(reason);
  const Fields f{stamp, record, id, from, to, direction, {why}};
  std::string line(line_room(f), '\0');
  line.resize(static_cast<size_t>(write_line(line.data(), f) - line.data()));
  return line;
}

void History::add(const std::tm& when, uint32_t record, std::string_view id, int old_grade,
                  std::string_view old_name, int new_grade, std::string_view new_name,
                  std::string_view direction, std::string_view reason) {
  const std::string stamp = time_text(when), from = grade_text(old_grade, old_name),
                    to = grade_text(new_grade, new_name), why = text(reason);
  const Fields f{stamp, record, id, from, to, direction, {why}};
  char* const end = write_line(pending_room(line_room(f) + 1), f);
  *end = '\n';
  pending_size_ = static_cast<size_t>(end + 1 - pending_.get());
}

History::Piece History::keep_piece(std::string_view text) {
  // In place of the word of zeros after the last piece, and a word of zeros after it.
  const Piece p{static_cast<uint32_t>(pieces_.size() - piece_word), static_cast<uint32_t>(text.size())};
  pieces_.resize(p.at);
  pieces_.append(text);
  pieces_.append(piece_word, '\0');
  // A piece's copy takes its size rounded up to whole words, at least one.
  longest_piece_ =
      std::max(longest_piece_, std::max<size_t>(1, (text.size() + piece_word - 1) / piece_word) * piece_word);
  return p;
}

char* History::put_piece(char* d, Piece p) const {
  const char* s = pieces_.data() + p.at;
  std::memcpy(d, s, piece_word);  // the word of zeros after the last piece is read by an empty one
  for (size_t i = piece_word; i < p.size; i += piece_word) std::memcpy(d + i, s + i, piece_word);
  return d + p.size;
}

History::Piece History::grades_piece(std::string_view old_grade, std::string_view new_grade,
                                     std::string_view direction) {
  std::string fields;
  for (const std::string_view field : {old_grade, new_grade, direction}) {
    fields += field;
    fields += history_field::separator;
  }
  return keep_piece(fields);
}

History::Piece History::reason_piece(std::string_view cp932_text) { return keep_piece(text(cp932_text)); }

void History::set_time(const std::tm& when) {
  char text[32];
  stamp_text(when, text);
  stamp_size_ = std::min(std::strlen(text), stamp_room - 1);
  std::memcpy(stamp_, text, stamp_size_);
  stamp_[stamp_size_++] = history_field::separator;
}

void History::add_line(uint32_t record, std::string_view id, Piece grades, Piece reason_before,
                       const ValueText& value, Piece reason_after) {
  // The stamp, the record's digits and the pieces are copied in words of a
  // fixed size, for which the room allows.
  const size_t room =
      stamp_room + 16 + history_text_room(id.size()) + sizeof value.text + 3 * longest_piece_ + 3;
  char* d = pending_room(room);
  // In the order of history_field.
  std::memcpy(d, stamp_, stamp_room);
  d += stamp_size_;
  d = record < 1000000 ? write_small_whole(d, record) : std::to_chars(d, d + 16, record).ptr;
  *d++ = history_field::separator;
  uint64_t word = 0;
  if (id.size() == 8) std::memcpy(&word, id.data(), 8);
  if (id.size() == 8 && printable_ascii_word(word)) {
    std::memcpy(d, &word, 8);
    d += 8;
  } else {
    d = table_.convert_to(d, id);
  }
  *d++ = history_field::separator;
  d = put_piece(d, grades);
  d = put_piece(d, reason_before);
  std::memcpy(d, value.text, sizeof value.text);
  d = put_piece(d + value.size, reason_after);
  *d = '\n';
  pending_size_ = static_cast<size_t>(d + 1 - pending_.get());
}

void History::commit() {
  // The lines go whether or not the append succeeds: none is written twice.
  const std::string_view lines(pending_.get(), pending_size_);
  pending_size_ = 0;
  append_lines(map_path(history_path), lines, {location_, location_, location_});
}

void History::commit_unless_there() {
  if (pending_size_ > 0 &&
      file_ends_with(map_path(history_path), std::string_view(pending_.get(), pending_size_), location_)) {
    pending_size_ = 0;
    return;
  }
  commit();
}

}  // namespace tier
