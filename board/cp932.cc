#include "board/cp932.h"

#include <iconv.h>

#include <cerrno>

namespace tier {

ConverterMissing::ConverterMissing(const char* to, const char* from)
    : std::runtime_error(std::string("the C library cannot convert ") + from + " to " + to +
                         " (its character conversion modules are missing: install the package that ships "
                         "them with the C library, such as libc6 on Debian or glibc-gconv-extra on Fedora)") {
}

namespace {

// One-shot iconv conversion; an input sequence that does not convert becomes '?'.
std::string convert(const char* to, const char* from, std::string_view in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw ConverterMissing(to, from);
  std::string out;
  out.resize(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  while (src_left > 0) {
    if (iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1)) break;
    if (errno == EILSEQ || errno == EINVAL) {
      // Skip one byte of input and put a placeholder in its place.
      ++src;
      --src_left;
      if (dst_left > 0) {
        *dst++ = '?';
        --dst_left;
      }
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      break;  // E2BIG cannot happen with the room reserved above
    }
  }
  out.resize(out.size() - dst_left);
  iconv_close(cd);
  return out;
}

}  // namespace

std::string cp932(std::string_view utf8) { return convert("CP932", "UTF-8", utf8); }

std::string cp932_to_utf8(std::string_view sjis) { return convert("UTF-8", "CP932", sjis); }

}  // namespace tier
