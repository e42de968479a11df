// The history, OTHERS\TIERRUN.HIS: one UTF-8 line per change of a member's
// grade, its fields separated by tabs. This is the one place that knows the
// line: its writer (History) and its reader (parse_history_line) share the
// fields, their order, the separator, the direction words and the undo's
// reason, so that a new field is laid out here once for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "board/numeric.h"

namespace tier {

extern const char* const history_path;  // "OTHERS\TIERRUN.HIS"

// The line: fields in this order, each but the last followed by the separator.
namespace history_field {
constexpr size_t when = 0;       // time_text() of the run's start (of the undo's, for an undo's line)
constexpr size_t record = 1;     // 1..9999, in decimal
constexpr size_t id = 2;         // the member ID
constexpr size_t from = 3;       // grade_text() of the grade before
constexpr size_t to = 4;         // grade_text() of the grade after
constexpr size_t direction = 5;  // one of history_word
constexpr size_t reason = 6;     // why the climb stopped, or undo_reason(); tabs and all when read
constexpr size_t count = 7;
constexpr size_t count_before_reasons = 6;  // lines written before the reason was kept
constexpr char separator = '\t';
}  // namespace history_field

// The direction of a change: the new grade's order above, below or equal to the old one's.
namespace history_word {
inline constexpr std::string_view up = "up";
inline constexpr std::string_view down = "down";
inline constexpr std::string_view same = "same";
}  // namespace history_word

// "2026-12-21 04:30:02", local time: the form of a time in the history's
// lines, and so in every line of the tools that names a run.
std::string time_text(std::time_t when);
// The same of a broken-down time.
std::string time_text(const std::tm& when);

// True when day is a day of the calendar written as the history's times
// begin, YYYY-MM-DD ("2026-12-21"; not "2026-02-29", "2026-1-5" or "20261221").
bool is_calendar_day(std::string_view day);

// The reason of an undo's line: "undo of the run of " and the time_text() of
// the run undone. Its words stay English in every language: it is data.
std::string undo_reason(std::string_view run_started);

// How a CP932 text becomes the UTF-8 a history line holds: each character
// in UTF-8, each control byte, DEL, lead byte without its second byte or byte
// without a character one '?', so that a field never holds a tab and a line
// never breaks early. The character table that does it is the console's
// today, so the writer is handed one.
class HistoryTextTable {
 public:
  virtual ~HistoryTextTable() = default;
  // Writes the text at d, which has history_text_room(cp932_text.size())
  // bytes, and returns the end. Printable ASCII (0x20..0x7E) stays as it is,
  // as in every terminal encoding: the writer copies an ID of such bytes
  // itself. Called once per line: keep it cheap.
  virtual char* convert_to(char* d, std::string_view cp932_text) const = 0;
};
constexpr size_t history_text_room(size_t cp932_bytes) { return 3 * cp932_bytes + 4; }

// One line of the history, its fields as written (UTF-8), pointing into the line read.
struct HistoryEntry {
  std::string_view when;       // "2026-12-21 04:30:02"
  uint32_t record = 0;         // 1..9999
  std::string_view id;         // the member ID
  std::string_view from, to;   // "3 常連": grade number, a blank, the name
  std::string_view direction;  // one of history_word
  std::string_view reason;     // why the climb stopped, or the undo's run; empty in a 6-field line
};

// Splits one line (without its line end) into entry, whose fields point into
// line. False when it is not a history line of 6 or 7 fields (a line cut short
// and ended by a later run, say). A 7th field keeps any tab after it.
bool parse_history_line(std::string_view line, HistoryEntry& entry);

// The lines of a run or an undo, kept until its end and then appended to the
// history in one write, at the cost of what is added whatever the file holds;
// a last line cut short by a killed writer is ended first, so no two lines
// are ever joined.
class History {
 public:
  // Lines whose CP932 texts go through table (which must outlive the
  // writer); commit's failures at location.
  History(const HistoryTextTable& table, unsigned location) : table_(table), location_(location) {}

  // One line; grade names, ID and reason are CP932 text, direction one of history_word.
  void add(const std::tm& when, uint32_t record, std::string_view id, int old_grade,
           std::string_view old_name, int new_grade, std::string_view new_name, std::string_view direction,
           std::string_view reason);
  // A text that many of a run's lines hold, as the history holds it, kept
  // by the writer in room that lets a line copy it in whole words: made
  // once, then given to add_line() for every line that holds it.
  struct Piece {
    uint32_t at = 0;  // in pieces_
    uint32_t size = 0;
  };
  // The grades and the direction of a change (fields 4 to 6, each followed
  // by the separator), from grade_text()s and one of history_word.
  Piece grades_piece(std::string_view old_grade, std::string_view new_grade, std::string_view direction);
  // A CP932 text of the reason (the words before or after a value) as the line holds it.
  Piece reason_piece(std::string_view cp932_text);
  // The time of the lines add_line() keeps: a run gives every line the same
  // one, whose text is made here once.
  void set_time(const std::tm& when);
  // A value's text in room of its own, which a line copies whole: the first
  // size bytes of text.
  struct ValueText {
    char text[32];
    size_t size = 0;
  };
  // A run's line from its pieces: the record, the ID (converted here; one
  // of eight printable ASCII bytes copied as it is), the grades_piece() of
  // the change, and the reason: its words before the value, the value's
  // text, the words after; at the time of set_time().
  // requires: set_time() called, the pieces made by this writer.
  void add_line(uint32_t record, std::string_view id, Piece grades, Piece reason_before,
                const ValueText& value, Piece reason_after);
  // The text of the line add() would keep, without its line end.
  std::string line(const std::tm& when, uint32_t record, std::string_view id, int old_grade,
                   std::string_view old_name, int new_grade, std::string_view new_name,
                   std::string_view direction, std::string_view reason) const;
  // A CP932 text as a history line holds it.
  std::string text(std::string_view cp932_text) const;
  // "3 常連": a grade's number and name as a history line holds them.
  std::string grade_text(int grade, std::string_view cp932_name) const;
  // Appends the lines kept so far (the file created when missing, never
  // through a link). Errors at the location.
  void commit();
  // The same, unless the file already ends with exactly these lines (those
  // of an undo killed after its append and now finished, whose lines are the
  // same to the byte): then nothing is written. Errors at the location.
  void commit_unless_there();

 private:
  // The pieces of one line: the ID in CP932, the rest as the line holds them.
  struct Fields {
    std::string_view stamp;
    uint32_t record;
    std::string_view id, old_grade, new_grade, direction;
    std::initializer_list<std::string_view> reason;
  };
  // Bytes enough for the line of f (without its line end).
  static size_t line_room(const Fields& f);
  // Writes the line of f (without its line end) at d, which has line_room(f) bytes; returns its end.
  char* write_line(char* d, const Fields& f) const;
  // Room for bytes more at the end of the lines kept.
  char* pending_room(size_t bytes) {
    return pending_size_ + bytes <= pending_room_ ? pending_.get() + pending_size_ : more_room(bytes);
  }
  char* more_room(size_t bytes);
  Piece keep_piece(std::string_view text);
  // Copies the piece to d in words of piece_word bytes: d has room for its
  // size and a word more.
  char* put_piece(char* d, Piece p) const;
  static constexpr size_t piece_word = 48;
  size_t longest_piece_ = 0;

  const HistoryTextTable& table_;
  unsigned location_;
  // Bytes 0..pending_size_-1 of pending_ are whole lines, each ended by a
  // line feed, in room for pending_room_ bytes. The room is taken as it is,
  // never filled: what is not written is never touched.
  std::unique_ptr<char[]> pending_;
  size_t pending_size_ = 0;
  size_t pending_room_ = 0;
  // The pieces, one after another, and after the last one a word of zeros
  // (the last word of a piece is copied whole).
  std::string pieces_ = std::string(piece_word, '\0');
  // The text of set_time()'s time and the separator, in room for stamp_room
  // bytes that a line copies whole (what it does not use is overwritten next).
  static constexpr size_t stamp_room = 32;
  char stamp_[stamp_room] = {};
  size_t stamp_size_ = 0;
};

}  // namespace tier
