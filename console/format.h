// The formatted print: "&  &" text fields, "#" number fields with optional
// decimals, the "%" overflow form, literal text and format reuse.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "board/numeric.h"

namespace tier {

// A value for a field: a number or a CP932 text.
struct FormatValue {
  FormatValue(Real v) : is_text(false), number(v) {}                    // NOLINT(runtime/explicit)
  FormatValue(int v) : is_text(false), number(static_cast<Real>(v)) {}  // NOLINT(runtime/explicit)
  FormatValue(std::string_view t) : is_text(true), text(t) {}           // NOLINT(runtime/explicit)
  FormatValue(const std::string& t) : is_text(true), text(t) {}         // NOLINT(runtime/explicit)
  FormatValue(const char* t) : is_text(true), text(t) {}                // NOLINT(runtime/explicit)
  bool is_text;
  Real number = 0;
  std::string_view text;
};

// A format parsed once, for a line printed again and again (a report's).
class Format {
 public:
  explicit Format(std::string_view format);
  ~Format();
  Format(Format&&) noexcept;
  Format& operator=(Format&&) noexcept;

  // Appends to out the CP932 text that the format gives for the values.
  void append(std::string& out, std::initializer_list<FormatValue> values) const;
  // The same text written at d, which has room(values.size()) bytes; returns
  // its end. Bytes after the end within the room may be written too.
  size_t room(size_t values) const;
  char* write(char* d, std::initializer_list<FormatValue> values) const;

 private:
  struct Parsed;
  std::unique_ptr<const Parsed> parsed_;
};

// The CP932 text that the format gives for the values.
std::string format_using(std::string_view format, std::initializer_list<FormatValue> values);
// The same, appended to out (a buffer kept for every line of a report).
void format_using(std::string& out, std::string_view format, std::initializer_list<FormatValue> values);

}  // namespace tier
