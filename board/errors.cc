/*
 * Turns failures into error numbers, wording and finished lines of text. A system failure enters
 * at raise_errno, which picks the number and the words from two separate switches and throws them
 * as one RuntimeError through raise_error. failure_line formats a caught error for the operator,
 * while log_line and fatal_line work from the bare number and location. Locations are cut to 16
 * bits in all three lines, so one failure shows the same location in each.
 */
#include "board/errors.h"

#include <locale.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "board/encoding.h"
#include "board/i18n.h"
#include "board/owner.h"

namespace tier {

std::string whole_number_text(long v) {
  // Zero takes the blank too: 5 gives " 5", 0 gives " 0" and -3 gives "-3". log_line and
  // location_suffix rely on this blank as their separator.
  std::string s(v < 0 ? 0 : 1, ' ');  // the blank that stands for a plus sign
  s += std::to_string(v);
  return s;
}

namespace {

// The log line's date "YY/MM/DD" and time of day "HH:MM:SS".
std::string date_text(const std::tm& t) {
  // tm_year counts from 1900, so 2024 arrives as 124 and becomes 24, while 1999 arrives as 99 and
  // stays.
  const int year = t.tm_year >= 100 ? t.tm_year - 100 : t.tm_year;
  char buf[16];
  // tm_mon starts at 0, hence the + 1. The remainders hold each field to two characters, so the
  // text always fits buf.
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d", year % 100, (t.tm_mon + 1) % 100, t.tm_mday % 100);
  return buf;
}

std::string time_of_day_text(const std::tm& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour % 100, t.tm_min % 100, t.tm_sec % 100);
  return buf;
}

}  // namespace

void raise_error(int number, unsigned location, std::string path, std::string reason) {
  throw RuntimeError(number, location, std::move(path), std::move(reason));
}

// The number is coarser than the words: EISDIR is raised as err_io but still reads "is a
// directory", and EDQUOT shares err_disk_full with ENOSPC while keeping its own wording.
void raise_errno(int errno_value, unsigned location, std::string path) {
  raise_error(error_from_errno(errno_value), location, std::move(path), errno_words(errno_value));
}

std::string errno_words(int e) {
  switch (e) {
    case ENOENT:
      return tr("no such file");
    case ENOTDIR:
      return tr("a directory of the path is missing or not a directory");
    case EACCES:
    case EPERM:
      return tr("permission denied");
    case EROFS:
      return tr("read-only file system");
    case ENOSPC:
      return tr("no space left on the disk");
    case EDQUOT:
      return tr("disk quota exceeded");
    case EMFILE:
    case ENFILE:
      return tr("too many open files");
    case EIO:
      return tr("input/output error");
    case EISDIR:
      return tr("is a directory");
    case ELOOP:
      return tr("too many levels of links");
    default: {
      // The C library's own words, in English whatever the locale (the case
      // folding below is for ASCII text only).
      static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
      // The locale object is made once and kept for the life of the process. If newlocale fails it
      // is null, which must not reach strerror_l, so the plain word "error" stands in.
      std::string s = c_locale != locale_t{} ? ::strerror_l(e, c_locale) : "error";
      for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return s;
    }
  }
}

std::string error_words(int number) {
  switch (number) {
    case err_illegal_call:
      return tr("a value outside the range of the operation");
    case err_overflow:
      return tr("a value outside -32768..32767");
    case err_subscript:
      return tr("an index outside a table (a kind-0 grade of negative order in the grade table?)");
    case err_division_by_zero:
      return tr("a division by zero");
    case err_string_too_long:
      return tr("a text longer than 255 bytes");
    case err_too_many_files:
      return tr("too many open files");
    case err_not_found:
      return tr("no such file");
    case err_no_data:
      return tr("the file ends too soon");
    case err_write_protected:
      return tr("write-protected");
    case err_io:
      return tr("input/output error");
    case err_disk_full:
      return tr("disk full");
    case err_access_denied:
      return tr("access denied");
    case err_sharing:
      return tr("in use by another program");
    default:
      return fill(tr("error %d"), {number});
  }
}

std::string RuntimeError::reason() const { return reason_.empty() ? error_words(number_) : reason_; }

std::string failure_line(std::string_view program, const RuntimeError& error) {
  const std::string& path = error.path();
  // Only the low 16 bits are shown: 0x12345 becomes 0x2345, printed as 9029.
  const unsigned location = error.location() & 0xFFFFu;
  // The placeholders are numbered so that a translation can reorder them. The path shifts the
  // later ones by one, so the error number is %3 without a path and %4 with one.
  std::string line = path.empty() ? fill(tr("%1$s: %2$s (error %3$d at %4$u)"),
                                         {program, error.reason(), error.number(), location})
                                  : fill(tr("%1$s: %2$s: %3$s (error %4$d at %5$u)"),
                                         {program, path, error.reason(), error.number(), location});
  line += working_user_note();
  return line;
}

int error_from_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return err_not_found;
    case EMFILE:
    case ENFILE:
      return err_too_many_files;
    case EROFS:
      return err_write_protected;
    case ENOSPC:
    case EDQUOT:
      return err_disk_full;
    case EACCES:
    case EPERM:
      return err_access_denied;
    case EAGAIN:
    case ETXTBSY:
      return err_sharing;
    default:
      return err_io;
  }
}

const std::string& error_message(int number) {
  // Built on the first call, since cp932 has to convert each text. If it throws ConverterMissing,
  // the exception leaves this function and the next call tries again. The returned reference
  // points into these statics, so callers need no copy.
  static const std::map<int, std::string> messages = {
      {err_illegal_call, cp932("関数の呼び出しが間違っている")},
      {err_overflow, cp932("数値の桁あふれ")},
      {err_subscript, cp932("添字の誤り")},
      {err_division_by_zero, cp932("0 で除算した")},
      {err_string_too_long, cp932("文字列が長すぎる")},
      {err_too_many_files, cp932("オープン可能ファイル数が不足")},
      {err_not_found, cp932("ファイルが見つからない")},
      {err_no_data, cp932("入力データがない")},
      {err_write_protected, cp932("ディスクは書き込み禁止")},
      {err_io, cp932("ディスク入出力エラー")},
      {err_disk_full, cp932("ディスク領域が不足")},
      {err_access_denied, cp932("ファイルはアクセス禁止")},
      {err_sharing, cp932("共用モード違反")},
  };
  static const std::string user_defined = cp932("利用者定義エラー");
  const auto it = messages.find(number);
  return it == messages.end() ? user_defined : it->second;
}

// Number 53 at location 1200 gives "ERR 53 1200  24/03/05 07:08:09" and CR LF. All of it is ASCII,
// so no character conversion is needed to write the log.
std::string log_line(int number, unsigned location, const std::tm& now) {
  std::string line = "ERR";
  line += whole_number_text(number);
  line += whole_number_text(location & 0xFFFFu);
  line += "  ";
  line += date_text(now);
  line += " ";
  line += time_of_day_text(now);
  line += "\r\n";
  return line;
}

std::string location_suffix(unsigned location) {
  std::string s = " in";
  s += whole_number_text(location & 0xFFFFu);
  // Location 1200 gives " in 1200", eight characters, and gets two blanks. The longest, " in
  // 65535", has nine, so at least one blank always follows.
  if (s.size() < 10) s.append(10 - s.size(), ' ');
  return s;
}

std::string fatal_line(int number, unsigned location) {
  std::string num = std::to_string(number);
  // Right-aligned without a sign blank, unlike the log line: 5 gives "ERROR   5 :". A number of
  // four digits is kept whole.
  if (num.size() < 3) num.insert(0, 3 - num.size(), ' ');
  std::string line = "ERROR ";
  line += num;
  line += " :";
  // This part is CP932 and the rest ASCII, so the line as a whole is CP932 text.
  line += error_message(number);
  line += location_suffix(location);
  return line;
}

}  // namespace tier
