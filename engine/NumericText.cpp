#include "NumericText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace zorvane {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The power of ten of the first non-zero digit of a valid unsigned decimal number (digits, an
// optional point, an optional exponent), saturated far beyond any double's range. Only asked
// for numbers out of the double range, which have a non-zero digit.
std::int64_t decimalExponent(std::string_view body) {
    constexpr std::int64_t kFar = std::int64_t(1) << 40;
    std::size_t e = body.find_first_of("eE");
    std::string_view mantissa = body.substr(0, e);
    std::int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::size_t i = e + 1;
        bool negative = body[i] == '-';
        if (body[i] == '+' || body[i] == '-') ++i;
        for (; i < body.size(); ++i) exponent = std::min(kFar, exponent * 10 + (body[i] - '0'));
        if (negative) exponent = -exponent;
    }
    std::size_t point = mantissa.find('.');
    std::int64_t integerDigits =
        std::int64_t(point == std::string_view::npos ? mantissa.size() : point);
    std::int64_t position = 0;  // index of the first non-zero digit among all mantissa digits
    for (char c : mantissa) {
        if (c == '.') continue;
        if (c != '0') break;
        ++position;
    }
    return integerDigits - 1 - position + exponent;
}

}  // namespace

std::optional<double> numericValue(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && isBlank(text[b])) ++b;
    while (e > b && isBlank(text[e - 1])) --e;
    std::string_view t = text.substr(b, e - b);

    // Validate the grammar ourselves: from_chars alone would accept "inf", "nan" and hex forms
    // and reject a leading '+'.
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        negative = t[i] == '-';
        ++i;
    }
    std::size_t mantissaStart = i;
    std::size_t digits = 0;
    while (i < t.size() && isDigit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && isDigit(t[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t expDigits = 0;
        while (i < t.size() && isDigit(t[i])) ++i, ++expDigits;
        if (expDigits == 0) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;

    std::string_view body = t.substr(mantissaStart);
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Overflow or underflow: tell them apart by the decimal exponent of the leading
        // significant digit, not by the exponent's sign ("1000...000e-1" with 400 zeros is huge).
        value = decimalExponent(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

double roundHalfEven(double value) {
    if (!std::isfinite(value)) return value;
    double r = std::round(value);  // halves away from zero
    if (std::fabs(value - std::trunc(value)) == 0.5) r = 2.0 * std::round(value / 2.0);
    return r;
}

std::int16_t toInt16(double value) {
    if (std::isnan(value)) return 0;
    double r = roundHalfEven(value);
    if (r < -32768.0) return -32768;
    if (r > 32767.0) return 32767;
    return std::int16_t(r);
}

}  // namespace zorvane
