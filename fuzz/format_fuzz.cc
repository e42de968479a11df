// Fuzz target: the formatted print, and the terminal form of what it prints.
//
// Mode 0 builds a format from the input (literal bytes and double-byte
// characters, text fields "&  &", number fields "##.##") with values of the
// right types. Invariants:
// - a text field alone shows the value cut or padded to its width;
// - a number field alone shows exactly its width, right-aligned, or "%" and a
//   text wider than the field; the text is a "-" exactly for a negative value,
//   digits without leading zeros, the field's decimals; at most six
//   significant digits; and its digits are the value's six-significant-digit
//   form rounded to the decimals, a half going away from zero;
// - two rounds of values give the two single rounds one after the other, and
//   fewer values give a prefix of a full round.
// Mode 1 takes raw format bytes and any values: the only errors are a value
// of the wrong type (13) and values for a format without fields (5).
// Both modes: the output, converted for each terminal encoding, holds no
// control byte, and its UTF-8 form is valid UTF-8 without C1 controls.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "board/errors.h"
#include "console/format.h"
#include "console/text.h"
#include "fuzz/check.h"

namespace {

using tier::FormatValue;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string text(size_t max) {
    const size_t n = byte() % (max + 1);
    std::string t;
    for (size_t i = 0; i < n && !empty(); ++i) t.push_back(static_cast<char>(byte()));
    return t;
  }
  float number() {
    const uint8_t how = byte();
    const int16_t whole = static_cast<int16_t>(byte() | byte() << 8);
    switch (how % 4) {
      case 0:
        return whole;
      case 1:
        return static_cast<float>(whole) / 100.0f;
      case 2:
        return static_cast<float>(whole) / 1000.0f;
      default: {
        uint32_t bits = static_cast<uint32_t>(static_cast<uint16_t>(whole)) |
                        static_cast<uint32_t>(byte()) << 16 | static_cast<uint32_t>(byte()) << 24;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return std::isfinite(f) ? f : static_cast<float>(whole);
      }
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// format_using takes a braced list; this spreads a run of values into one.
std::string call(std::string_view f, const std::vector<FormatValue>& v) {
  switch (v.size()) {
    case 0:
      return tier::format_using(f, {});
    case 1:
      return tier::format_using(f, {v[0]});
    case 2:
      return tier::format_using(f, {v[0], v[1]});
    case 3:
      return tier::format_using(f, {v[0], v[1], v[2]});
    case 4:
      return tier::format_using(f, {v[0], v[1], v[2], v[3]});
    case 5:
      return tier::format_using(f, {v[0], v[1], v[2], v[3], v[4]});
    case 6:
      return tier::format_using(f, {v[0], v[1], v[2], v[3], v[4], v[5]});
    case 7:
      return tier::format_using(f, {v[0], v[1], v[2], v[3], v[4], v[5], v[6]});
    case 8:
      return tier::format_using(f, {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]});
    default:
      std::abort();
  }
}

bool valid_utf8_without_controls(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    char32_t c;
    if (b < 0x80) {
      n = 1;
      c = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      c = b & 0x07;
    } else
      return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = c << 6 | (t & 0x3F);
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    i += n;
  }
  return true;
}

void check_terminal_form(std::string_view cp932_text) {
  for (auto enc : {tier::TermEncoding::utf8, tier::TermEncoding::sjis, tier::TermEncoding::eucjp}) {
    const std::string out = tier::TerminalText::get(enc).convert(cp932_text);
    for (char c : out) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    if (enc == tier::TermEncoding::utf8) FUZZ_CHECK(valid_utf8_without_controls(out));
    // Character by character, as the screen prints: every byte taken once, one
    // cell per byte taken, no control byte sent.
    std::string sent;
    for (size_t pos = 0; pos < cp932_text.size();) {
      const tier::Glyph g = tier::TerminalText::get(enc).glyph(cp932_text, pos);
      FUZZ_CHECK(g.consumed == 1 || g.consumed == 2);
      FUZZ_CHECK(g.cells == g.consumed);
      FUZZ_CHECK(!g.bytes.empty());
      for (char c : g.bytes) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
      sent.append(g.bytes);
      pos += g.consumed;
      FUZZ_CHECK(pos <= cp932_text.size());
    }
    FUZZ_CHECK(sent == out);
  }
}

void check_text_field(size_t blanks, const std::string& value) {
  const std::string f = "&" + std::string(blanks, ' ') + "&";
  const std::string out = tier::format_using(f, {value});
  const size_t width = blanks + 2;
  std::string expected = value.substr(0, width);
  expected.append(width - expected.size(), ' ');
  FUZZ_CHECK(out == expected);
}

void check_number_field(int places, bool point, int decimals, float value) {
  std::string f(static_cast<size_t>(places), '#');
  if (point)
    f += "." + std::string(static_cast<size_t>(decimals), '#');
  else
    decimals = 0;
  const std::string out = tier::format_using(f, {value});
  const size_t width = f.size();

  std::string body;
  FUZZ_CHECK(!out.empty());
  if (out[0] == '%') {
    body = out.substr(1);
    FUZZ_CHECK(body.size() > width);
  } else {
    FUZZ_CHECK(out.size() == width);
    body =
        out.substr(out.find_first_not_of(' ') == std::string::npos ? out.size() : out.find_first_not_of(' '));
  }
  FUZZ_CHECK(!body.empty());

  // Shape: "-" for a negative value, digits, the point and exactly the decimals.
  size_t i = 0;
  const bool minus = body[0] == '-';
  if (minus) ++i;
  FUZZ_CHECK(minus == (value < 0));
  const size_t int_start = i;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
  const size_t int_len = i - int_start;
  FUZZ_CHECK(int_len >= 1);
  FUZZ_CHECK(int_len == 1 || body[int_start] != '0');
  if (point) {
    FUZZ_CHECK(i < body.size() && body[i] == '.');
    ++i;
    const size_t dec_start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    FUZZ_CHECK(i - dec_start == static_cast<size_t>(decimals));
  }
  FUZZ_CHECK(i == body.size());

  // At most six significant digits.
  std::string digits;
  for (char c : body)
    if (c >= '0' && c <= '9') digits.push_back(c);
  const size_t nz = digits.find_first_not_of('0');
  if (nz != std::string::npos)
    for (size_t k = nz + 6; k < digits.size(); ++k) FUZZ_CHECK(digits[k] == '0');

  // The digits are the value's six-significant-digit form rounded to the
  // decimals, a half going away from zero. With value = M x 10^(E-5), M of
  // six digits, the shown digits as a whole number are M x 10^(E-5+d) rounded.
  if (digits.size() > 36) return;
  __int128 shown = 0;
  for (char c : digits) shown = shown * 10 + (c - '0');
  __int128 expected = 0;
  if (value != 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.5e", std::fabs(static_cast<double>(value)));
    long m = buf[0] - '0';
    for (int k = 2; k <= 6; ++k) m = m * 10 + (buf[k] - '0');
    const int shift = std::atoi(buf + 8) - 5 + decimals;
    if (shift > 25) return;
    if (shift >= 0) {
      expected = m;
      for (int k = 0; k < shift; ++k) expected *= 10;
    } else if (shift >= -18) {
      long p = 1;
      for (int k = 0; k < -shift; ++k) p *= 10;
      expected = m / p + (2 * (m % p) >= p ? 1 : 0);
    }
  }
  FUZZ_CHECK(shown == expected);
}

struct Built {
  std::string format;
  std::vector<bool> text_fields;  // per field: text (true) or number
};

Built build_format(Reader& in) {
  Built b;
  const size_t tokens = in.byte() % 10;
  for (size_t t = 0; t < tokens && b.text_fields.size() < 4; ++t) {
    const uint8_t kind = in.byte();
    switch (kind % 4) {
      case 0: {  // literal byte: none that could start or extend a field
        uint8_t c = in.byte();
        if (c == '&' || c == '#' || c == '.') c = '=';
        if (tier::is_lead_byte(c)) {
          b.format.push_back(static_cast<char>(c));
          uint8_t trail = in.byte();
          if (!tier::is_trail_byte(trail)) trail = 0x40;
          b.format.push_back(static_cast<char>(trail));
        } else {
          b.format.push_back(static_cast<char>(c));
        }
        break;
      }
      case 1:
        b.format += "&" + std::string(kind / 4 % 16, ' ') + "&";
        b.text_fields.push_back(true);
        break;
      default: {
        // Two number fields in a row would read as one: keep them apart.
        if (!b.format.empty() && (b.format.back() == '#' || b.format.back() == '.')) b.format.push_back(' ');
        b.format += std::string(1 + kind / 4 % 8, '#');
        if (kind & 0x80) b.format += "." + std::string(kind / 32 % 4, '#');
        b.text_fields.push_back(false);
        break;
      }
    }
  }
  return b;
}

std::vector<FormatValue> values_for(const Built& b, Reader& in, std::vector<std::string>& texts) {
  std::vector<FormatValue> v;
  for (bool is_text : b.text_fields) {
    if (is_text) {
      texts.push_back(in.text(20));
      v.emplace_back(std::string_view(texts.back()));
    } else {
      v.emplace_back(in.number());
    }
  }
  return v;
}

void structured(Reader& in) {
  // Single fields first.
  check_text_field(in.byte() % 16, in.text(24));
  {
    const uint8_t shape = in.byte();
    check_number_field(1 + shape % 8, shape & 0x80, shape / 8 % 5, in.number());
  }

  const Built b = build_format(in);
  std::vector<std::string> texts;
  texts.reserve(16);  // the values point into these texts
  const std::vector<FormatValue> first = values_for(b, in, texts);
  const std::vector<FormatValue> second = values_for(b, in, texts);
  const std::string r1 = call(b.format, first);
  check_terminal_form(r1);
  if (b.text_fields.empty()) {
    FUZZ_CHECK(r1 == b.format);
    return;
  }
  const std::string r2 = call(b.format, second);
  std::vector<FormatValue> both = first;
  both.insert(both.end(), second.begin(), second.end());
  FUZZ_CHECK(call(b.format, both) == r1 + r2);
  for (size_t n = 0; n < first.size(); ++n) {
    const std::vector<FormatValue> part(first.begin(), first.begin() + static_cast<long>(n));
    const std::string p = call(b.format, part);
    FUZZ_CHECK(r1.compare(0, p.size(), p) == 0);
  }
}

void raw(Reader& in) {
  const std::string format = in.text(80);
  std::vector<std::string> texts;
  texts.reserve(8);
  std::vector<FormatValue> values;
  const size_t count = in.byte() % 5;
  for (size_t i = 0; i < count; ++i) {
    if (in.byte() & 1) {
      texts.push_back(in.text(20));
      values.emplace_back(std::string_view(texts.back()));
    } else {
      values.emplace_back(in.number());
    }
  }
  try {
    check_terminal_form(call(format, values));
  } catch (const tier::RuntimeError& e) {
    FUZZ_CHECK(e.number() == 13 || (e.number() == tier::err_illegal_call && !values.empty()));
  }
  check_terminal_form(format);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Reader in(data + 1, size - 1);
  if (data[0] & 1)
    raw(in);
  else
    structured(in);
  return 0;
}
