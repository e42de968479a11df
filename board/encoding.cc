#include "board/encoding.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <utility>

namespace tier {

TermEncoding encoding_from_codeset(std::string_view codeset) {
  std::string name;
  for (char c : codeset) {
    if (c == '-' || c == '_') continue;
    name.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  if (name == "SHIFTJIS" || name == "SJIS" || name == "CP932" || name == "WINDOWS31J" || name == "MSKANJI" ||
      name == "IBM943")
    return TermEncoding::sjis;
  if (name == "EUCJP" || name == "EUCJPMS" || name == "UJIS" || name == "EUCJPWIN" || name == "EUCJPOPEN")
    return TermEncoding::eucjp;
  return TermEncoding::utf8;
}

TermEncoding locale_encoding() {
  // The environment is the process's own and does not change under it.
  static const TermEncoding encoding = [] {
    std::setlocale(LC_CTYPE, "");
    return encoding_from_codeset(nl_langinfo(CODESET));
  }();
  return encoding;
}

const char* terminal_codeset(TermEncoding encoding) {
  switch (encoding) {
    case TermEncoding::sjis:
      return "CP932";
    case TermEncoding::eucjp:
      return "EUC-JP-MS";
    case TermEncoding::utf8:
      break;
  }
  return "UTF-8";
}

bool ends_in_lone_lead(std::string_view text) {
  if (text.empty() || !is_lead_byte(static_cast<unsigned char>(text.back()))) return false;
  size_t i = 0;
  while (i + 1 < text.size()) i += char_length(text, i, LeadRule::needs_trail);
  return i + 1 == text.size();
}

ConverterMissing::ConverterMissing(const char* to, const char* from)
    : std::runtime_error(std::string("the C library cannot convert ") + from + " to " + to +
                         " (its character conversion modules are missing: install the package that ships "
                         "them with the C library, such as libc6 on Debian or glibc-gconv-extra on Fedora)") {
}

namespace {

const auto failed = reinterpret_cast<iconv_t>(-1);

}  // namespace

Iconv::Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {
  if (cd_ == failed) throw ConverterMissing(to, from);
}

std::optional<Iconv> Iconv::try_open(const char* to, const char* from) {
  const iconv_t cd = iconv_open(to, from);
  if (cd == failed) return std::nullopt;
  return Iconv(cd);
}

Iconv::Iconv(Iconv&& other) noexcept : cd_(other.cd_) { other.cd_ = failed; }

Iconv& Iconv::operator=(Iconv&& other) noexcept {
  std::swap(cd_, other.cd_);  // the old descriptor is closed with other
  return *this;
}

Iconv::~Iconv() {
  if (cd_ != failed) iconv_close(cd_);
}

std::optional<std::string> Iconv::whole(std::string_view in) {
  iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  // No encoding used here takes more than four bytes for one byte of another.
  // One character (the terminal's table fills one at a time) converts on the
  // stack, a longer text into room of its own.
  char small[64];
  std::string room;
  const size_t size = 4 * in.size() + 16;
  if (size > sizeof small) room.resize(size);
  char* const start = size > sizeof small ? room.data() : small;
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = start;
  size_t dst_left = size;
  if (iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) || src_left != 0)
    return std::nullopt;
  // Back to the initial shift state; the encodings used here have none, but be exact.
  if (iconv(cd_, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1)) return std::nullopt;
  return std::string(start, static_cast<size_t>(dst - start));
}

std::string Iconv::with_placeholders(std::string_view in) {
  iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  while (src_left > 0) {
    if (iconv(cd_, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) break;  // E2BIG cannot happen with the room reserved above
    // Skip one byte of input and put a placeholder in its place.
    ++src;
    --src_left;
    if (dst_left > 0) {
      *dst++ = placeholder;
      --dst_left;
    }
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(out.size() - dst_left);
  return out;
}

// Each way's descriptor is opened at the first call and kept (one per
// thread: a descriptor holds the state of the text it converts), so that a
// text costs its conversion, not the opening of one.
std::string cp932(std::string_view utf8) {
  thread_local Iconv to_cp932("CP932", "UTF-8");
  return to_cp932.with_placeholders(utf8);
}

std::string cp932_to_utf8(std::string_view sjis) {
  thread_local Iconv to_utf8("UTF-8", "CP932");
  return to_utf8.with_placeholders(sjis);
}

}  // namespace tier
