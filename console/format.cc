#include "console/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/coding.h"
#include "board/encoding.h"
#include "board/errors.h"

namespace tier {

namespace {

// Literal text of a format, kept with blanks after it up to a multiple of
// sixteen bytes so that it can be copied sixteen bytes at a time.
struct Literal {
  Literal() = default;
  explicit Literal(std::string text) : size(text.size()), bytes(std::move(text)) {
    bytes.resize((size + 15) / 16 * 16, ' ');
  }
  size_t size = 0;
  std::string bytes;
};

// One field of a format and the literal text in front of it.
struct Field {
  Literal literal_before;
  Literal lead;  // the literal and then a blank for each place of the field
  bool is_text = false;
  size_t width = 0;  // text field: bytes; number field: places before the point
  bool has_point = false;
  int decimals = 0;
};

struct ParsedFormat {
  std::vector<Field> fields;
  Literal tail;           // literal text after the last field
  size_t round_room = 0;  // room_for() of every field, and the tail
  // One round of the fields with every field blank, and where each field
  // starts in it: the line that one value for each field gives when every
  // text is cut to its field and every number is whole and fits, into which
  // the values are put. Empty when a field has decimals.
  Literal blank_line;
  std::vector<size_t> field_at;
};

// Room for a field and the literal before it: the text or the number in its
// width, or a number that overflows it after its "%" (a sign, the 40 digits of
// the largest real before the point, the point and the decimals), and the
// overshoot of the sixteen-byte copies.
size_t room_for(const Field& f) {
  const auto decimals = static_cast<size_t>(f.decimals);
  return f.literal_before.size + std::max(f.width + 1 + decimals, 43 + decimals) + 16;
}

ParsedFormat parse(std::string_view f) {
  ParsedFormat p;
  std::string literal;
  size_t i = 0;
  while (i < f.size()) {
    const auto b = static_cast<unsigned char>(f[i]);
    // A double-byte character is literal, both bytes: its second byte is never a field's mark.
    if (const size_t n = char_length(f, i, LeadRule::takes_next); n == 2) {
      literal.append(f.substr(i, n));
      i += n;
      continue;
    }
    if (b == '&') {
      size_t j = i + 1;
      while (j < f.size() && f[j] == ' ') ++j;
      if (j < f.size() && f[j] == '&') {
        Field fld;
        fld.literal_before = Literal(std::move(literal));
        literal.clear();
        fld.is_text = true;
        fld.width = j - i + 1;
        p.fields.push_back(std::move(fld));
        i = j + 1;
        continue;
      }
    } else if (b == '#') {
      Field fld;
      fld.literal_before = Literal(std::move(literal));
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
  p.tail = Literal(std::move(literal));
  for (Field& field : p.fields) {
    const size_t places = field.width + (field.has_point ? 1 + static_cast<size_t>(field.decimals) : 0);
    field.lead =
        Literal(field.literal_before.bytes.substr(0, field.literal_before.size) + std::string(places, ' '));
  }
  for (const Field& field : p.fields) p.round_room += room_for(field);
  p.round_room += p.tail.size;
  const bool decimals =
      std::any_of(p.fields.begin(), p.fields.end(), [](const Field& field) { return field.has_point; });
  if (!p.fields.empty() && !decimals) {
    std::string line;
    for (const Field& field : p.fields) {
      line.append(field.lead.bytes, 0, field.lead.size);
      p.field_at.push_back(line.size() - field.width);
    }
    line.append(p.tail.bytes, 0, p.tail.size);
    p.blank_line = Literal(std::move(line));
  }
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

// Writes through a pointer into room made ahead.
class Writer {
 public:
  explicit Writer(char* d) : d_(d) {}

  void put(const char* s, size_t n) {
    std::memcpy(d_, s, n);
    d_ += n;
  }
  void put(const std::string& s) { put(s.data(), s.size()); }
  // A literal, sixteen bytes at a time: up to 15 bytes past it are written too.
  void put(const Literal& l) {
    for (size_t k = 0; k < l.size; k += 16) std::memcpy(d_ + k, l.bytes.data() + k, 16);
    d_ += l.size;
  }
  void put(char c) { *d_++ = c; }
  // n blanks, sixteen at a time: up to 15 bytes past them are written too.
  void blanks(size_t n) {
    static constexpr char sixteen[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                         ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    for (size_t k = 0; k < n; k += 16) std::memcpy(d_ + k, sixteen, 16);
    d_ += n;
  }
  char* at() const { return d_; }
  void set(char* d) { d_ = d; }
  char* end() const { return d_; }

 private:
  char* d_;
};

// Writes the literal before the field and the value in it; room_for(f)
// bytes are there. The literal comes with the field's blanks, and the value
// is put over them.
void put_field(Writer& w, const Field& f, const FormatValue& v) {
  char* const field_at = w.at() + f.literal_before.size;
  w.put(f.lead);
  if (f.is_text) {
    if (!v.is_text) raise_error(err_type_mismatch, 0);  // a number for a text field
    const size_t n = std::min(v.text.size(), f.width);  // cut byte by byte
    std::memcpy(field_at, v.text.data(), n);
    return;
  }
  if (v.is_text) raise_error(err_type_mismatch, 0);  // a text for a number field
  const Real n = v.number;
  // The range test comes first: converting a real beyond the range of int is undefined.
  if (!f.has_point && n > -1e6f && n < 1e6f && n == static_cast<Real>(static_cast<int>(n))) {
    // A whole number in a field without decimals: its digits as they stand,
    // at the right of the field (the sixteen bytes copied whole run past its
    // end into the room, where the next bytes go).
    char buf[16] = {};
    const auto ulen =
        static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, static_cast<int>(n)).ptr - buf);
    if (ulen <= f.width) {
      std::memcpy(field_at + f.width - ulen, buf, sizeof buf);
      return;
    }
    w.set(field_at);
    w.put('%');
    w.put(buf, ulen);
    return;
  }
  w.set(field_at);
  // No real read from a file or made by the tools is infinite or not a number;
  // one that is would have no digits to show.
  if (!std::isfinite(n)) raise_error(err_overflow, 0);
  const std::string s = number_text(v.number, f.has_point, f.decimals);
  const size_t width = f.width + (f.has_point ? 1 + static_cast<size_t>(f.decimals) : 0);
  if (s.size() > width)
    w.put('%');
  else
    w.blanks(width - s.size());
  w.put(s);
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

// The room that the values need.
size_t room(const ParsedFormat& p, size_t values) {
  if (p.fields.empty()) return p.tail.size + 16;
  // Every round of the fields the values reach, and the literal after the last.
  return (values / p.fields.size() + 2) * p.round_room;
}

// The digits of a whole number, written leftwards so that they end at end;
// nullptr when they need more than `places` places.
inline char* put_whole_number(char* end, int value, size_t places) {
  static constexpr char pairs[] =
      "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
      "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";
  auto u = static_cast<unsigned>(value < 0 ? -value : value);
  char* d = end;
  // Two digits at a time while the number has more than two left.
  while (u >= 100 && static_cast<size_t>(end - d) + 2 <= places) {
    d -= 2;
    std::memcpy(d, pairs + 2 * (u % 100), 2);
    u /= 100;
  }
  do {
    if (static_cast<size_t>(end - d) >= places) return nullptr;
    *--d = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (value < 0) {
    if (static_cast<size_t>(end - d) >= places) return nullptr;
    *--d = '-';
  }
  return d;
}

// The line of one value for each field put into the blank line; nullptr when
// a value does not fit it (a number that is not whole or needs more places
// than its field, a value of the wrong kind), which the full form then writes.
char* write_into_blank_line(char* d, const ParsedFormat& p, std::initializer_list<FormatValue> values) {
  Writer w(d);
  w.put(p.blank_line);
  const FormatValue* v = values.begin();
  for (size_t i = 0; i < p.fields.size(); ++i, ++v) {
    const Field& f = p.fields[i];
    char* const at = d + p.field_at[i];
    if (v->is_text != f.is_text) return nullptr;
    if (f.is_text) {
      copy_short(at, v->text.data(), std::min(v->text.size(), f.width));  // cut byte by byte
      continue;
    }
    const Real n = v->number;
    if (!(n > -1e6f && n < 1e6f && n == static_cast<Real>(static_cast<int>(n)))) return nullptr;
    // Written over the field's blanks: a number that does not fit leaves
    // them to the full form, which writes the whole line again.
    if (!put_whole_number(at + f.width, static_cast<int>(n), f.width)) return nullptr;
  }
  return w.end();
}

char* write(char* d, const ParsedFormat& p, std::initializer_list<FormatValue> values) {
  if (!p.field_at.empty() && values.size() == p.fields.size()) {
    if (char* end = write_into_blank_line(d, p, values)) return end;
  }
  Writer w(d);
  if (p.fields.empty()) {
    if (values.size() > 0) raise_error(err_illegal_call, 0);  // values but no field to take them
    w.put(p.tail);
    return w.end();
  }
  const size_t count = p.fields.size();
  size_t field = 0;
  for (const FormatValue& v : values) {
    put_field(w, p.fields[field], v);
    if (++field == count) {
      field = 0;
      w.put(p.tail);
    }
  }
  // After the last value: the literal text up to the next field or the end.
  if (field != 0 || values.size() == 0) w.put(p.fields[field].literal_before);
  return w.end();
}

void append_formatted(std::string& out, const ParsedFormat& p, std::initializer_list<FormatValue> values) {
  const size_t start = out.size();
  out.resize(start + room(p, values.size()));
  try {
    out.resize(static_cast<size_t>(write(out.data() + start, p, values) - out.data()));
  } catch (...) {
    out.resize(start);
    throw;
  }
}

}  // namespace

struct Format::Parsed {
  ParsedFormat format;
};

Format::Format(std::string_view format) : parsed_(new Parsed{parse(format)}) {}
Format::~Format() = default;
Format::Format(Format&&) noexcept = default;
Format& Format::operator=(Format&&) noexcept = default;

void Format::append(std::string& out, std::initializer_list<FormatValue> values) const {
  append_formatted(out, parsed_->format, values);
}

size_t Format::room(size_t values) const { return tier::room(parsed_->format, values); }

char* Format::write(char* d, std::initializer_list<FormatValue> values) const {
  return tier::write(d, parsed_->format, values);
}

void format_using(std::string& out, std::string_view format, std::initializer_list<FormatValue> values) {
  append_formatted(out, parsed(format), values);
}

std::string format_using(std::string_view format, std::initializer_list<FormatValue> values) {
  std::string out;
  format_using(out, format, values);
  return out;
}

}  // namespace tier
