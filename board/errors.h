// Runtime errors: the error numbers, their messages, the mapping from errno,
// the exit statuses and the text of the error log line.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace tier {

// Error numbers the tools can meet.
enum ErrorNumber : int {
  err_illegal_call = 5,  // a value outside the range of an operation
  err_overflow = 6,      // a real outside -32768..32767 made into an integer
  err_subscript = 9,     // an index outside a table
  err_division_by_zero = 11,
  err_type_mismatch = 13,    // a value of the wrong type for a field of a formatted print
  err_string_too_long = 15,  // joining texts beyond 255 bytes
  err_too_many_files = 52,
  err_not_found = 53,
  err_no_data = 55,
  err_write_protected = 61,
  err_io = 64,
  err_disk_full = 68,
  err_access_denied = 83,
  err_sharing = 84,
};

// A failing operation: the error number and the location number of the place
// that failed, and for the operator the file it concerns and why in words
// (both may be empty; the log line carries only the two numbers).
class RuntimeError : public std::exception {
 public:
  RuntimeError(int number, unsigned location, std::string path = {}, std::string reason = {})
      : number_(number), location_(location), path_(std::move(path)), reason_(std::move(reason)) {}
  int number() const { return number_; }
  unsigned location() const { return location_; }
  const std::string& path() const { return path_; }
  // The reason in words: the one given when raised, else the error number's.
  std::string reason() const;
  const char* what() const noexcept override { return "runtime error"; }

 private:
  int number_;
  unsigned location_;
  std::string path_;
  std::string reason_;
};

// The break key (CTRL+C, SIGINT, SIGTERM, SIGHUP, or the terminal going away)
// noticed at a step; location is the step's number for the break display.
class BreakRequest : public std::exception {
 public:
  explicit BreakRequest(unsigned location) : location_(location) {}
  unsigned location() const { return location_; }
  const char* what() const noexcept override { return "break"; }

 private:
  unsigned location_;
};

[[noreturn]] void raise_error(int number, unsigned location, std::string path = {}, std::string reason = {});

// The number-to-text rule for a whole number: "-" or a blank, then the
// digits. Here, below every room that raises, because the log line and the
// displays write their numbers so; numeric's number_to_text writes a whole
// real through it.
std::string whole_number_text(long v);

// Raises the error number that the system failure errno stands for, with the
// system's reason in words.
[[noreturn]] void raise_errno(int errno_value, unsigned location, std::string path = {});

// The words for a system failure ("no such file", "permission denied", ...).
std::string errno_words(int errno_value);

// The words for an error number when nothing more is known.
std::string error_words(int number);

// The line a failure gets on stderr: "tool: path: reason (error n at l)", the
// path left out when there is none; " (as bbs)" at the end when the tool
// works with another user's rights. Path and reason may carry any byte of a
// name on the board: the whole line is cleaned where it goes out to stderr.
std::string failure_line(std::string_view program, const RuntimeError& error);

// The one table from errno to error numbers.
int error_from_errno(int errno_value);

// The message of an error number as CP932 text ("利用者定義エラー" when it has none).
const std::string& error_message(int number);

// Exit statuses of all three tools.
enum ExitStatus : int {
  exit_ok = 0,       // normal end
  exit_logged = 1,   // a trapped error was written to the log
  exit_usage = 2,    // bad argument, or an editor without a usable terminal
  exit_fatal = 3,    // the fatal error display was shown: the log itself could not be written
  exit_system = 4,   // the system lacks what the tool needs (the CP932 converter), or an unexpected failure
  exit_report = 5,   // the batch was done, but its report could not be written in full
  exit_break = 130,  // break key, SIGINT, SIGTERM, SIGHUP
};

// "ERR n l  YY/MM/DD HH:MM:SS" followed by CR LF; the location is taken as an unsigned 16-bit value.
std::string log_line(int number, unsigned location, const std::tm& now);

// The first line of the fatal error display, without its line end:
// "ERROR " + number in three places + " :" + message + " in " + location padded to 10.
std::string fatal_line(int number, unsigned location);

// " in " followed by the location, blank-filled on the right to 10 characters.
std::string location_suffix(unsigned location);

}  // namespace tier
