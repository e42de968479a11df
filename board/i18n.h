// The tools' own messages (--help, usage errors, the lines on stderr, the
// undo's texts) in the user's language, from the gettext catalogue of the
// text domain "tierboard". The English text is the key: without a catalogue
// for the locale, in the C locale or before the domain is bound, every text
// is its English self. The screens, the error log, the report and the history
// are not messages: they never pass through here.
//
// A message with numbers, paths or other texts in it is a template filled by
// fill(): "%s" and "%d" take the arguments in turn, "%2$s" names one by its
// place, so that a translation can put them in its own order. Only those
// directives exist; a translation can never make a fill read anything but
// its arguments.
#pragma once

#include <concepts>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "board/encoding.h"

// Marks an English text for the catalogue where it is only stored (a table,
// a struct); it is translated by tr() where it is printed.
#define N_(english) english

namespace tier {

inline constexpr const char* text_domain = "tierboard";

// Binds the text domain, once, at the start of a tool, before any board file
// is opened and before the tool gives up root: LC_MESSAGES and LC_CTYPE from
// the environment; the catalogue from locale/ beside the running program when
// there is one that its owner (or root) owns and no one else may write (a
// build tree), else from ../share/locale beside the program's directory when
// share/ and share/locale/ pass that same rule (an install, to whatever
// prefix), else from the configured locale directory; and the catalogue
// read at once, while the caller's rights still reach it. The lines on
// stdout and stderr are written in the locale's encoding (locale_encoding),
// the terminal's.
void bind_messages();

// The directory the catalogue is read from; empty before bind_messages.
const std::string& messages_directory();

// The translation of english in the output encoding; english itself when
// there is none, before bind_messages, or when it does not convert whole.
std::string tr(const char* english);

// The same for a text that has a plural: singular or plural as n asks in English.
std::string tr_plural(const char* singular, const char* plural, unsigned long n);

// The translation of english as CP932 text, for what the console prints.
std::string tr_cp932(const char* english);

// A message as tr() gave it (in the output encoding: errno_words(), a
// failure's line) as CP932 text, for a line the console prints; '?' for a
// character with no CP932 form.
std::string message_to_cp932(std::string_view message);

// A translation (UTF-8, as the catalogue holds it) in the encoding,
// converted as the terminal's text is (the CP932 and EUC-JP-MS tables, so
// that a wave dash or a minus sign comes out as the screens show it);
// nothing when a character has no form there.
std::optional<std::string> message_in(std::string_view utf8, TermEncoding encoding);

// One argument of a message: a text as it is (a path's bytes, a translated
// reason) or a number in decimal.
class MessageArg {
 public:
  MessageArg(std::string_view text) : text_(text) {}
  MessageArg(const char* text) : text_(text) {}
  MessageArg(const std::string& text) : text_(text) {}
  template <std::integral N>
  MessageArg(N number) : text_(std::to_string(number)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The template with its directives replaced by the arguments: "%s", "%d" and
// "%u" take the next one, "%N$s" (and $d, $u) the Nth, "%%" is a percent
// sign. A directive without its argument, or any other, is kept as it stands.
std::string fill(std::string_view text, std::initializer_list<MessageArg> args);

}  // namespace tier
