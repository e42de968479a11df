// What a real run keeps so that it can be looked up and undone: the journal
// of every record it wrote (the mask before and after, the member's ID), and
// the history, one text line per member whose grade it changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "tierrun/locations.h"

namespace tier::run {

extern const char* const journal_path;  // "OTHERS\TIERRUN.JNL"
extern const char* const history_path;  // "OTHERS\TIERRUN.HIS"

// One record a run wrote.
struct JournalEntry {
  uint32_t record = 0;
  uint16_t old_mask = 0;
  uint16_t new_mask = 0;
  char id[8] = {};  // the member's ID, zero-filled
};

// The journal of the last run, OTHERS\TIERRUN.JNL: a header naming the member
// file it belongs to (device and inode) and one entry per record written.
// The file is mapped into memory and each entry is in it before its record is
// written, so that a run killed at any moment leaves every write it made in
// the journal. Only the last run is kept.
class Journal {
 public:
  enum State : uint32_t { running = 1, ended = 2, undone = 3 };

  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Starts the journal of a new run (created, or the last one's file used
  // again with its header cleared first; never through a link), so that the
  // last run's journal is gone before anything else of this run is done.
  // Errors at 150.
  void start(std::time_t when);
  // Names the member file the run writes (device and inode), before its first write.
  void set_member_file(dev_t dev, ino_t ino);
  // False for a run that never reached the member file: it wrote nothing.
  bool has_member_file() const;
  // Opens the journal of the last run (read-only when write is false): error
  // 53 at 150 when there is none, 55 at 150 when it is damaged. False for the
  // journal of a run killed while it was beginning it, before it could write
  // any record.
  bool open(bool write);

  // Puts an entry in before its record is written.
  void add(uint32_t record, std::string_view id, uint16_t old_mask, uint16_t new_mask);
  void set_state(State state);

  bool belongs_to(dev_t dev, ino_t ino) const;
  State state() const;
  uint32_t size() const;
  JournalEntry entry(uint32_t i) const;
  std::time_t when() const;

 private:
  void map(int fd, bool write, size_t bytes);
  unsigned char* base_ = nullptr;
  size_t bytes_ = 0;
};

// The history, OTHERS\TIERRUN.HIS: tab-separated UTF-8 lines of date and time,
// record number, member ID, old grade, new grade and the direction. The lines
// of a run are kept until its end and then added to the file all at once
// (the file is replaced, never written in place), so it only ever holds whole
// lines: a killed run adds none, and its changes are in the journal.
class History {
 public:
  // One line; grade names and ID are CP932 text, direction "up", "down" or "same".
  void add(const std::tm& when, uint32_t record, std::string_view id, int old_grade,
           std::string_view old_name, int new_grade, std::string_view new_name, std::string_view direction);
  // Adds the lines kept so far to the file (created when missing, never
  // through a link). Errors at 151.
  void commit();

 private:
  std::string pending_;  // whole lines, each ended by a line feed
};

// The text of one history line (without its line end), for the tests.
std::string history_line(const std::tm& when, uint32_t record, std::string_view id, int old_grade,
                         std::string_view old_name, int new_grade, std::string_view new_name,
                         std::string_view direction);

}  // namespace tier::run
