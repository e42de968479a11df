#include "tierrun/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "board/cp932.h"
#include "board/errors.h"
#include "board/files.h"
#include "board/i18n.h"
#include "board/paths.h"
#include "console/console.h"
#include "tierrun/journal.h"
#include "tierrun/locations.h"

namespace tier::run {

namespace {

// Far more than a history line ever holds; a longer one is passed on empty.
constexpr size_t max_history_line = 64 * 1024;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "2026-12-21 04:30:02": digits where digits go, the separators where they go.
bool is_time_stamp(std::string_view s) {
  static constexpr std::string_view shape = "0000-00-00 00:00:00";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (shape[i] == '0' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  return true;
}

// "3 常連": a grade number 0..16 (16: none), a blank, the name.
bool is_grade(std::string_view s) {
  const size_t blank = s.find(' ');
  return blank != std::string_view::npos && blank <= 2 && all_digits(s.substr(0, blank)) &&
         std::stoi(std::string(s.substr(0, blank))) <= 16;
}

// A rotated file of the history: its number and whether it is compressed.
struct Rotated {
  unsigned number;
  bool compressed;
  std::string name;
};

// The rotated file that the directory entry is, when it is one: the history's
// name (as folded, so that a board copied in lower case is read too), a dot
// and a number, and ".gz" when logrotate compressed it.
std::optional<Rotated> rotated_file(const std::string& folded_stem, const char* entry) {
  std::string rest = dos_fold(entry);
  if (!rest.starts_with(folded_stem)) return std::nullopt;
  rest.erase(0, folded_stem.size());
  const bool compressed = rest.ends_with(".GZ");
  if (compressed) rest.resize(rest.size() - 3);
  if (!all_digits(rest) || rest.size() > 6) return std::nullopt;
  const auto number = static_cast<unsigned>(std::stoul(rest));
  if (number == 0) return std::nullopt;
  return Rotated{number, compressed, entry};
}

[[noreturn]] void raise_unzip_error(gzFile gz, const std::string& path) {
  int code = Z_OK;
  const char* words = gzerror(gz, &code);
  if (code == Z_ERRNO) raise_errno(errno != 0 ? errno : EIO, loc::read_history, path);
  if (code == Z_BUF_ERROR)
    raise_error(err_no_data, loc::read_history, path, tr("was cut: its compressed data ends early"));
  raise_error(err_io, loc::read_history, path, fill(tr("does not uncompress (%s)"), {words}));
}

// The arrow's colour, as the report gives it: yellow up, red down, white otherwise.
Colour direction_colour(std::string_view direction) {
  return direction == "up" ? Colour::yellow : direction == "down" ? Colour::red : Colour::white;
}

void print_entry(Console& console, const HistoryEntry& e) {
  console.print_using("&                 &  (#####)  &      &  &         &",
                      {e.when, static_cast<Real>(e.record), cp932(e.id), cp932(e.from)});
  console.set_colour(direction_colour(e.direction));
  console.print(cp932("→") + cp932(e.to));
  console.set_colour(Colour::white);
  console.print("", true);
  console.print(
      e.reason.empty() ? tr_cp932("  (written before the history kept reasons)") : "  " + cp932(e.reason),
      true);
}

}  // namespace

bool parse_history_line(std::string_view line, HistoryEntry& e) {
  std::string_view fields[7];
  size_t count = 0;
  while (count < 6) {
    const size_t tab = line.find('\t');
    fields[count++] = line.substr(0, tab);
    if (tab == std::string_view::npos) {
      line = {};
      break;
    }
    line.remove_prefix(tab + 1);
    if (count == 6) {
      fields[count++] = line;  // the reason, tabs and all
    }
  }
  if (count < 6) return false;
  if (!is_time_stamp(fields[0]) || !all_digits(fields[1]) || fields[1].size() > 4 || !is_grade(fields[3]) ||
      !is_grade(fields[4]) || (fields[5] != "up" && fields[5] != "down" && fields[5] != "same"))
    return false;
  e.when = fields[0];
  e.record = static_cast<uint32_t>(std::stoul(std::string(fields[1])));
  if (e.record == 0) return false;
  e.id = fields[2];
  e.from = fields[3];
  e.to = fields[4];
  e.direction = fields[5];
  e.reason = count == 7 ? fields[6] : std::string_view();
  return true;
}

std::vector<std::string> history_files() {
  const std::string current = map_path(history_path);
  const size_t slash = current.rfind('/');
  const std::string dir = current.substr(0, slash);
  const std::string folded = dos_fold(current.substr(slash + 1));
  const int fd = open_board_file(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK, loc::read_history);
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int e = errno;
    ::close(fd);
    raise_errno(e, loc::read_history, dir);
  }
  std::vector<Rotated> rotated;
  bool has_current = false;
  while (const dirent* entry = ::readdir(listing)) {
    if (dos_fold(entry->d_name) == folded) has_current = true;
    if (auto r = rotated_file(folded + ".", entry->d_name)) rotated.push_back(*r);
  }
  ::closedir(listing);
  // Oldest first; of one number, the plain file before the compressed one.
  std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
    return a.number != b.number ? a.number > b.number : !a.compressed && b.compressed;
  });
  std::vector<std::string> files;
  for (size_t i = 0; i < rotated.size(); ++i)
    if (i == 0 || rotated[i].number != rotated[i - 1].number) files.push_back(dir + "/" + rotated[i].name);
  if (has_current) files.push_back(current);
  if (files.empty()) raise_error(err_not_found, loc::read_history, current);
  return files;
}

bool read_history_file(const std::string& path, const std::function<void(std::string_view line)>& line) {
  const int fd = open_board_file(path, O_RDONLY | O_NONBLOCK, loc::read_history);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    raise_error(err_access_denied, loc::read_history, path, tr("is not a plain file: not read"));
  }
  gzFile gz = ::gzdopen(fd, "rb");
  if (gz == nullptr) {
    ::close(fd);
    raise_errno(ENOMEM, loc::read_history, path);
  }
  // Closed on every way out, the callback's exceptions included.
  struct Closer {
    gzFile gz;
    ~Closer() { ::gzclose(gz); }
  } closer{gz};
  std::string pending;    // the bytes after the last line end read so far
  bool overlong = false;  // they are the end of a line too long to be a history line
  char piece[65536];
  for (;;) {
    const int got = ::gzread(gz, piece, sizeof piece);
    if (got < 0) raise_unzip_error(gz, path);
    if (got == 0) break;
    pending.append(piece, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view text(pending.data() + start, end - start);
      if (text.ends_with('\r')) text.remove_suffix(1);
      line(overlong ? std::string_view() : text);
      overlong = false;
    }
    pending.erase(0, start);
    // A file of the board's owner may hold anything: a line without end (a
    // compressed one especially) is not kept whole in memory.
    if (pending.size() > max_history_line) {
      pending.clear();
      overlong = true;
    }
  }
  if (overlong) pending = "?";  // a cut last line all the same
  int code = Z_OK;
  ::gzerror(gz, &code);
  if (code != Z_OK) raise_unzip_error(gz, path);
  return pending.empty();
}

void list_history(Console& console, const std::vector<std::string>& ids, HistoryListing& listing) {
  // The IDs as the history holds them, in UTF-8; one with no CP932 form is no member's.
  const TerminalText& text = TerminalText::get(console.encoding());
  std::vector<std::optional<std::string>> wanted;
  for (const std::string& id : ids) {
    const auto bytes = text.text_to_cp932(id);
    wanted.push_back(bytes ? std::optional(cp932_to_utf8(*bytes)) : std::nullopt);
  }
  std::vector<bool> found(ids.size(), false);
  listing.files = history_files();
  // Over the columns of print_entry: date at 0, record at 21, ID at 30, grades at 40 and 53.
  // TRANSLATORS: keep each heading over its column (a double-byte character takes two).
  console.print(tr_cp932("date and time        record   ID        from         to"), true);
  console.print(tr_cp932("  why the climb stopped there (or which run an undo undid)"), true);
  for (const std::string& path : listing.files) {
    unsigned number = 0;
    const auto skip = [&](unsigned at) {
      if (listing.skipped++ == 0) listing.first_skipped = fill(tr("%1$s line %2$u"), {path, at});
    };
    const bool whole = read_history_file(path, [&](std::string_view line) {
      if (console.break_pending()) throw BreakRequest(0);
      ++number;
      HistoryEntry e;
      if (!parse_history_line(line, e)) return skip(number);
      bool asked = wanted.empty();
      for (size_t i = 0; i < wanted.size(); ++i)
        if (wanted[i] && *wanted[i] == e.id) asked = found[i] = true;
      if (!asked) return;
      print_entry(console, e);
      ++listing.shown;
    });
    if (!whole) skip(number + 1);
  }
  for (size_t i = 0; i < ids.size(); ++i)
    if (!found[i]) listing.unknown.push_back(ids[i]);
  listing.done = true;
}

std::string history_summary(const HistoryListing& h) {
  if (!h.done) return {};
  std::string line = fill(tr("tierrun: history: %1$s shown from %2$s"),
                          {fill(tr_plural("%d change", "%d changes", h.shown), {h.shown}),
                           fill(tr_plural("%d file", "%d files", h.files.size()), {h.files.size()})});
  if (!h.unknown.empty()) {
    line += tr("; no change of");
    for (const std::string& id : h.unknown) {
      line += ' ';
      // As typed, but a control byte is not replayed on the terminal.
      for (const char c : id) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    }
  }
  if (h.skipped > 0)
    line +=
        fill(tr_plural("; %1$u line was no whole history line and skipped (the first: %2$s)",
                       "; %1$u lines were no whole history line and skipped (the first: %2$s)", h.skipped),
             {h.skipped, h.first_skipped});
  return line;
}

}  // namespace tier::run
