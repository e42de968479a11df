#include "board/i18n.h"

#include <libintl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <optional>

#include "board/encoding.h"

#ifndef TIER_LOCALEDIR
#define TIER_LOCALEDIR "/usr/local/share/locale"
#endif

namespace tier {

namespace {

struct Messages {
  bool bound = false;
  std::string directory;
  TermEncoding output = TermEncoding::utf8;  // of the lines on stdout and stderr
};

Messages& messages() {
  static Messages m;
  return m;
}

// locale/ beside the running program, when it is a directory of the
// program's owner or root that no one else may write: then whoever can change
// it can change the program itself, and a catalogue can only change which
// words are shown (fill() reads nothing but its arguments). The path of the
// program comes from the kernel, not from the environment or the arguments.
std::string catalogue_beside_program() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = '\0';
  struct stat program, dir;
  if (::stat(exe, &program) != 0) return {};
  std::string path(exe, static_cast<size_t>(n));
  path.erase(path.rfind('/') + 1);
  path += "locale";
  if (::lstat(path.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return {};
  if (dir.st_uid != 0 && dir.st_uid != program.st_uid) return {};
  if (dir.st_mode & (S_IWGRP | S_IWOTH)) return {};
  return path;
}

// A translation in the output encoding; english when it does not convert whole.
std::string to_output(const char* text, const char* english) {
  const TermEncoding output = messages().output;
  if (text == english || output == TermEncoding::utf8) return text;
  std::optional<std::string> out = message_in(text, output);
  return out ? std::move(*out) : std::string(english);
}

}  // namespace

void bind_messages() {
  Messages& m = messages();
  if (m.bound) return;
  // Only the messages and the character type (which locale_encoding takes):
  // the numbers the tools print keep the C locale's form.
  std::setlocale(LC_MESSAGES, "");
  const TermEncoding output = locale_encoding();
  m.directory = catalogue_beside_program();
  if (m.directory.empty()) m.directory = TIER_LOCALEDIR;
  ::bindtextdomain(text_domain, m.directory.c_str());
  // The translations come as the catalogue holds them, in UTF-8, and are
  // converted here as the terminal's text is, whatever tables the locale's
  // own conversion would use for characters such as the wave dash.
  ::bind_textdomain_codeset(text_domain, "UTF-8");
  // Without the conversion the texts stay English, which needs none.
  if (!Iconv::try_open(terminal_codeset(output), "UTF-8")) return;
  m.output = output;
  m.bound = true;
  // The header entry: reading it loads the catalogue now.
  (void)::dgettext(text_domain, "");
}

std::optional<std::string> message_in(std::string_view utf8, TermEncoding encoding) {
  std::optional<Iconv> to = Iconv::try_open(terminal_codeset(encoding), "UTF-8");
  return to ? to->whole(utf8) : std::nullopt;
}

std::string message_to_cp932(std::string_view message) {
  const TermEncoding output = messages().output;
  if (output == TermEncoding::sjis) return std::string(message);
  if (output == TermEncoding::utf8) return cp932(message);
  // Another output encoding: through UTF-8, as the program's own texts go.
  std::optional<Iconv> from = Iconv::try_open("UTF-8", terminal_codeset(output));
  std::optional<std::string> utf8 = from ? from->whole(message) : std::nullopt;
  return cp932(utf8 ? *utf8 : message);
}

const std::string& messages_directory() { return messages().directory; }

std::string tr(const char* english) {
  if (!messages().bound) return english;
  return to_output(::dgettext(text_domain, english), english);
}

std::string tr_plural(const char* singular, const char* plural, unsigned long n) {
  const char* english = n == 1 ? singular : plural;
  if (!messages().bound) return english;
  const char* text = ::dngettext(text_domain, singular, plural, n);
  return to_output(text, text == singular || text == plural ? text : english);
}

std::string tr_cp932(const char* english) {
  if (!messages().bound) return english;
  const char* text = ::dgettext(text_domain, english);
  return text == english ? std::string(english) : cp932(text);
}

std::string fill(std::string_view text, std::initializer_list<MessageArg> args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // "%N$" names the argument; otherwise the next one.
    size_t j = i + 1, place = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9' && place < 100)
      place = place * 10 + static_cast<size_t>(text[j++] - '0');
    const bool positional = j > i + 1 && j < text.size() && text[j] == '$';
    if (positional) ++j;
    const size_t index = positional ? place - 1 : next;
    const bool known = j < text.size() && (text[j] == 's' || text[j] == 'd' || text[j] == 'u') &&
                       (positional ? place >= 1 : j == i + 1) && index < args.size();
    if (!known) {
      out += '%';
      continue;
    }
    out += (args.begin() + index)->text();
    if (!positional) ++next;
    i = j;
  }
  return out;
}

}  // namespace tier
