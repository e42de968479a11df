#include "board/historyline.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "board/coding.h"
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
  LineWriter(char* d, Cp932ToHistoryText convert) : d_(d), convert_(convert) {}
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
  void text(std::string_view cp932_text) { d_ = convert_(d_, cp932_text); }
  char* end() const { return d_; }

 private:
  char* d_;
  Cp932ToHistoryText convert_;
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

void History::append_line(std::string& out, std::string_view stamp, uint32_t record, std::string_view id,
                          std::string_view old_grade, std::string_view new_grade, std::string_view direction,
                          std::initializer_list<std::string_view> reason) const {
  size_t converted = stamp.size() + old_grade.size() + new_grade.size() + direction.size();
  for (const std::string_view piece : reason) converted += piece.size();
  const size_t room = LineWriter::room(converted, id.size());
  char small[512];
  std::string large;
  char* const start = room <= sizeof small ? small : (large.resize(room), large.data());
  LineWriter w(start, convert_);
  // In the order of history_field.
  w.put(stamp);
  w.put(history_field::separator);
  w.number(record);
  w.put(history_field::separator);
  w.text(id);
  w.put(history_field::separator);
  w.put(old_grade);
  w.put(history_field::separator);
  w.put(new_grade);
  w.put(history_field::separator);
  w.put(direction);
  w.put(history_field::separator);
  for (const std::string_view piece : reason) w.put(piece);
  out.append(start, static_cast<size_t>(w.end() - start));
}

std::string History::text(std::string_view cp932_text) const {
  std::string out(history_text_room(cp932_text.size()), '\0');
  out.resize(static_cast<size_t>(convert_(out.data(), cp932_text) - out.data()));
  return out;
}

std::string History::grade_text(int grade, std::string_view cp932_name) const {
  return std::to_string(grade) + ' ' + text(cp932_name);
}

std::string History::line(const std::tm& when, uint32_t record, std::string_view id, int old_grade,
                          std::string_view old_name, int new_grade, std::string_view new_name,
                          std::string_view direction, std::string_view reason) const {
  char stamp[32];
  stamp_text(when, stamp);
  std::string line;
  append_line(line, stamp, record, id, grade_text(old_grade, old_name), grade_text(new_grade, new_name),
              direction, {text(reason)});
  return line;
}

void History::set_stamp(const std::tm& when) {
  // A run gives every line the same time: its text is made once.
  if (stamp_.empty() || when.tm_sec != stamp_of_.tm_sec || when.tm_min != stamp_of_.tm_min ||
      when.tm_hour != stamp_of_.tm_hour || when.tm_mday != stamp_of_.tm_mday ||
      when.tm_mon != stamp_of_.tm_mon || when.tm_year != stamp_of_.tm_year) {
    stamp_ = time_text(when);
    stamp_of_ = when;
  }
}

void History::add(const std::tm& when, uint32_t record, std::string_view id, int old_grade,
                  std::string_view old_name, int new_grade, std::string_view new_name,
                  std::string_view direction, std::string_view reason) {
  add_converted(when, record, id, grade_text(old_grade, old_name), grade_text(new_grade, new_name), direction,
                {text(reason)});
}

void History::add_converted(const std::tm& when, uint32_t record, std::string_view id,
                            std::string_view old_grade, std::string_view new_grade,
                            std::string_view direction, std::initializer_list<std::string_view> reason) {
  set_stamp(when);
  // Room for a line of the usual length for every record a run can write,
  // taken at once: the lines are never copied as they grow, and what is not
  // written is never touched.
  if (pending_.empty()) pending_.reserve(size_t{max_members} * 128);
  append_line(pending_, stamp_, record, id, old_grade, new_grade, direction, reason);
  pending_ += '\n';
}

void History::commit() {
  const std::string text = std::move(pending_);
  pending_.clear();
  append_lines(map_path(history_path), text, {location_, location_, location_});
}

void History::commit_unless_there() {
  if (!pending_.empty() && file_ends_with(map_path(history_path), pending_, location_)) {
    pending_.clear();
    return;
  }
  commit();
}

}  // namespace tier
