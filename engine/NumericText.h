// The numeric test of a setting's text and its conversion to a 16-bit integer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvane {

/// The value of a numeric text, or nothing when the text is not numeric. Numeric: an optional
/// sign, digits with an optional decimal point (at least one digit before or after it), an
/// optional exponent (e or E, optional sign, digits), with blanks (space, tab) allowed before
/// and after. The empty text, a lone sign and a lone point are not numeric. A value too large
/// for a double is +/- infinity, never an error.
std::optional<double> numericValue(std::string_view text);

/// True when numericValue(text) has a value.
inline bool isNumeric(std::string_view text) { return numericValue(text).has_value(); }

/// `value` rounded to the nearest integer, halves to even, then clamped into -32768..32767.
std::int16_t toInt16(double value);

/// `value` rounded to the nearest integer, halves to even, without any range limit.
double roundHalfEven(double value);

}  // namespace zorvane
