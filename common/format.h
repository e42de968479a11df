// The formatted print: "&  &" text fields, "#" number fields with optional
// decimals, the "%" overflow form, literal text and format reuse.
#pragma once

#include <string>
#include <string_view>

#include "common/numeric.h"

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

// The CP932 text that the format gives for the values.
std::string format_using(std::string_view format, std::initializer_list<FormatValue> values);
// The same, appended to out (a buffer kept for every line of a report).
void format_using(std::string& out, std::string_view format, std::initializer_list<FormatValue> values);

}  // namespace tier
