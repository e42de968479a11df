#include "common/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/cp932.h"
#include "common/errors.h"

namespace tier {

namespace {

// One field of a format and the literal text in front of it.
struct Field {
  std::string literal_before;
  bool is_text = false;
  size_t width = 0;  // text field: bytes; number field: places before the point
  bool has_point = false;
  int decimals = 0;
};

struct ParsedFormat {
  std::vector<Field> fields;
  std::string tail;  // literal text after the last field
};

ParsedFormat parse(std::string_view f) {
  ParsedFormat p;
  std::string literal;
  size_t i = 0;
  while (i < f.size()) {
    const auto b = static_cast<unsigned char>(f[i]);
    if (is_lead_byte(b) && i + 1 < f.size()) {  // a double-byte character is literal, both bytes
      literal.append(f.substr(i, 2));
      i += 2;
      continue;
    }
    if (b == '&') {
      size_t j = i + 1;
      while (j < f.size() && f[j] == ' ') ++j;
      if (j < f.size() && f[j] == '&') {
        Field fld;
        fld.literal_before = std::move(literal);
        literal.clear();
        fld.is_text = true;
        fld.width = j - i + 1;
        p.fields.push_back(std::move(fld));
        i = j + 1;
        continue;
      }
    } else if (b == '#') {
      Field fld;
      fld.literal_before = std::move(literal);
      literal.clear();
      size_t j = i;
      while (j < f.size() && f[j] == '#') ++j;
      fld.width = j - i;
      if (j < f.size() && f[j] == '.') {
        fld.has_point = true;
        ++j;
        while (j < f.size() && f[j] == '#') {
          ++fld.decimals;
          ++j;
        }
      }
      p.fields.push_back(std::move(fld));
      i = j;
      continue;
    }
    literal.push_back(f[i]);
    ++i;
  }
  p.tail = std::move(literal);
  return p;
}

// The text of a number for a field with the given decimals: its six significant
// digits, rounded to the decimals with a half going away from zero.
std::string number_text(Real value, bool has_point, int decimals) {
  const double v = value;
  const bool negative = v < 0;
  // A whole number of at most six digits is its own six-significant-digit form.
  if (v == std::floor(v) && std::fabs(v) < 1e6) {
    std::string out = std::to_string(static_cast<long>(v));
    if (has_point) {
      out.push_back('.');
      out.append(static_cast<size_t>(decimals), '0');
    }
    return out;
  }
  std::string digits;  // significant digits
  int exponent = 0;    // value = 0.digits x 10^exponent
  if (v != 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.5e", std::fabs(v));  // d.ddddde+XX: six significant digits
    digits.push_back(buf[0]);
    digits.append(buf + 2, 5);
    exponent = std::atoi(buf + 8) + 1;
  }
  // Digits kept: those before the point plus the decimals.
  const int kept = exponent + decimals;
  std::string whole;  // all kept digits, as an integer count of 10^-decimals
  if (kept > 0) {
    for (int k = 0; k < kept; ++k)
      whole.push_back(k < static_cast<int>(digits.size()) ? digits[static_cast<size_t>(k)] : '0');
  }
  const bool round_up =
      kept >= 0 && kept < static_cast<int>(digits.size()) && digits[static_cast<size_t>(kept)] >= '5';
  if (round_up) {
    int k = static_cast<int>(whole.size()) - 1;
    for (; k >= 0; --k) {
      if (whole[static_cast<size_t>(k)] == '9') {
        whole[static_cast<size_t>(k)] = '0';
      } else {
        ++whole[static_cast<size_t>(k)];
        break;
      }
    }
    if (k < 0) whole.insert(whole.begin(), '1');
  }
  // Split into the part before the point and the decimals.
  if (whole.size() < static_cast<size_t>(decimals) + 1)
    whole.insert(0, static_cast<size_t>(decimals) + 1 - whole.size(), '0');
  const size_t int_len = whole.size() - static_cast<size_t>(decimals);
  std::string out = negative ? "-" : "";
  size_t first = 0;
  while (first + 1 < int_len && whole[first] == '0') ++first;
  out.append(whole, first, int_len - first);
  if (has_point) {
    out.push_back('.');
    out.append(whole, int_len, std::string::npos);
  }
  return out;
}

void put_value(std::string& out, const Field& f, const FormatValue& v) {
  if (f.is_text) {
    if (!v.is_text) raise_error(err_type_mismatch, 0);  // a number for a text field
    std::string_view t = v.text.substr(0, f.width);     // cut byte by byte
    out.append(t);
    out.append(f.width - t.size(), ' ');
    return;
  }
  if (v.is_text) raise_error(err_type_mismatch, 0);  // a text for a number field
  const Real n = v.number;
  // The range test comes first: converting a real beyond the range of int is undefined.
  if (!f.has_point && n > -1e6f && n < 1e6f && n == static_cast<Real>(static_cast<int>(n))) {
    // A whole number in a field without decimals: its digits as they stand.
    char buf[16];
    const auto ulen =
        static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, static_cast<int>(n)).ptr - buf);
    if (ulen > f.width)
      out.push_back('%');
    else
      out.append(f.width - ulen, ' ');
    out.append(buf, ulen);
    return;
  }
  const std::string s = number_text(v.number, f.has_point, f.decimals);
  const size_t width = f.width + (f.has_point ? 1 + static_cast<size_t>(f.decimals) : 0);
  if (s.size() > width) {
    out.push_back('%');
    out.append(s);
  } else {
    out.append(width - s.size(), ' ');
    out.append(s);
  }
}

// The formats last used, parsed: a report prints the same two formats for every member.
const ParsedFormat& parsed(std::string_view format) {
  static std::string keys[2];
  static ParsedFormat values[2];
  static int next = 0;
  for (int i = 0; i < 2; ++i)
    if (keys[i] == format && !values[i].fields.empty()) return values[i];
  const int i = next;
  next = 1 - next;
  keys[i] = std::string(format);
  values[i] = parse(format);
  return values[i];
}

}  // namespace

std::string format_using(std::string_view format, std::initializer_list<FormatValue> values) {
  const ParsedFormat& p = parsed(format);
  std::string out;
  out.reserve(format.size() + 16 * values.size());  // one allocation for a line of the report
  if (p.fields.empty()) {
    if (values.size() > 0) raise_error(err_illegal_call, 0);  // values but no field to take them
    out = p.tail;
    return out;
  }
  size_t field = 0;
  for (const FormatValue& v : values) {
    const Field& f = p.fields[field];
    out.append(f.literal_before);
    put_value(out, f, v);
    field = (field + 1) % p.fields.size();
    if (field == 0) out.append(p.tail);
  }
  // After the last value: the literal text up to the next field or the end.
  if (field != 0)
    out.append(p.fields[field].literal_before);
  else if (values.size() == 0)
    out.append(p.fields[0].literal_before);
  return out;
}

}  // namespace tier
