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

// The running program's path, from the kernel (never from the environment
// or the arguments), and its owner; nothing when the kernel does not say.
struct Program {
  std::string path;
  uid_t owner;
};

std::optional<Program> running_program() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::nullopt;
  exe[n] = '\0';
  struct stat program;
  if (::stat(exe, &program) != 0) return std::nullopt;
  return Program{std::string(exe, static_cast<size_t>(n)), program.st_uid};
}

// The ownership rule of a catalogue found beside the program: path is a
// directory (not a link) of the program's owner or of root that no one else
// may write. Then whoever can change it can change the program itself, and a
// catalogue can only change which words are shown (fill() reads nothing but
// its arguments).
bool owned_like_the_program(const std::string& path, uid_t owner) {
  struct stat dir;
  if (::lstat(path.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
  if (dir.st_uid != 0 && dir.st_uid != owner) return false;
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// locale/ beside the running program (a build tree), under the ownership rule.
std::string catalogue_beside_program(const Program& program) {
  const std::string path = program.path.substr(0, program.path.rfind('/') + 1) + "locale";
  return owned_like_the_program(path, program.owner) ? path : std::string();
}

// share/locale/ of an install, found from the program's directory
// (../share/locale: bin/ and share/ under one prefix), so that an install to
// another prefix than the configured one reads its own catalogue. Both
// share/ and share/locale/ are held to the ownership rule; the prefix itself
// holds the program's directory too.
std::string catalogue_of_install(const Program& program) {
  const size_t bin = program.path.rfind('/');
  const size_t prefix = bin == 0 || bin == std::string::npos ? bin : program.path.rfind('/', bin - 1);
  if (prefix == std::string::npos) return {};  // a program in the root directory has no prefix
  const std::string share = program.path.substr(0, prefix) + "/share";
  const std::string locale = share + "/locale";
  return owned_like_the_program(share, program.owner) && owned_like_the_program(locale, program.owner)
             ? locale
             : std::string();
}

// Where the catalogue is read from: the build tree's beside the program, else
// the install's found from the program, else the configured locale directory.
std::string catalogue_directory() {
  if (const std::optional<Program> program = running_program()) {
    if (std::string path = catalogue_beside_program(*program); !path.empty()) return path;
    if (std::string path = catalogue_of_install(*program); !path.empty()) return path;
  }
  return TIER_LOCALEDIR;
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
  m.directory = catalogue_directory();
  ::bindtextdomain(text_domain, m.directory.c_str());
  // The translations come as the catalogue holds them, in UTF-8, and are
  // converted here as the terminal's text is, whatever tables the locale's
  // own conversion would use for characters such as the wave dash.
  ::bind_textdomain_codeset(text_domain, "UTF-8");
  // Without the conversion the texts stay English, which needs none; a
  // UTF-8 terminal takes them as they are.
  if (output != TermEncoding::utf8 && !Iconv::try_open(terminal_codeset(output), "UTF-8")) return;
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
