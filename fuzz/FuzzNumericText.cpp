// Fuzz target: the numeric test of a setting's text, its conversion to a 16-bit integer, and the
// settings a run derives from its two texts, each checked against a reference built another way
// (the C library's strtod and nearbyint in place of the engine's own parser and rounding).
#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "ExtractionRun.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "NumericText.h"

namespace {

using namespace zorvane;

// Numeric by the reference: after trimming blanks, only decimal-number characters, and strtod
// consumes all of them. The character set shuts out what strtod accepts and we do not (inf, nan,
// hexadecimal); strtod's own grammar settles the rest ("1e", ".", "+").
std::optional<double> referenceValue(const std::string& text) {
    std::size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return std::nullopt;
    std::size_t e = text.find_last_not_of(" \t");
    std::string t = text.substr(b, e - b + 1);
    if (t.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return std::nullopt;
    return v;
}

// Rounds in the default rounding mode, which is to nearest with halves to even.
std::int16_t referenceInt16(double v) {
    if (std::isnan(v)) return 0;
    double r = std::nearbyint(v);
    if (r < -32768.0) return -32768;
    if (r > 32767.0) return 32767;
    return std::int16_t(r);
}

bool sameValue(double a, double b) {
    if (a == b) return true;
    // Underflow: the engine gives 0 where strtod may give a subnormal; both are "zero" here.
    return std::fabs(a) < 1e-300 && std::fabs(b) < 1e-300;
}

void checkText(const std::string& text) {
    std::optional<double> got = numericValue(text);
    std::optional<double> ref = referenceValue(text);
    FUZZ_CHECK(got.has_value() == ref.has_value(), "text \"%s\": engine %s, reference %s",
               text.c_str(), got ? "numeric" : "not numeric", ref ? "numeric" : "not numeric");
    if (!got) return;
    FUZZ_CHECK(sameValue(*got, *ref), "text \"%s\": engine %.17g, reference %.17g", text.c_str(),
               *got, *ref);
    FUZZ_CHECK(toInt16(*got) == referenceInt16(*ref), "text \"%s\": toInt16 %d, reference %d",
               text.c_str(), toInt16(*got), referenceInt16(*ref));
}

void checkDouble(double v) {
    std::int16_t got = toInt16(v);
    FUZZ_CHECK(got == referenceInt16(v), "toInt16(%.17g) = %d, reference %d", v, got,
               referenceInt16(v));
    double r = roundHalfEven(v);
    if (std::isfinite(v)) {
        FUZZ_CHECK(r == std::nearbyint(v), "roundHalfEven(%.17g) = %.17g", v, r);
    } else {
        FUZZ_CHECK(std::isnan(v) ? std::isnan(r) : r == v, "roundHalfEven(%.17g) = %.17g", v, r);
    }
}

// Every 16-bit integer written in one of the ways a user may type it reads back as itself.
void checkRoundTrip(zorvane::fuzz::FuzzInput& in) {
    int n = in.intIn(-32768, 32767);
    std::uint8_t style = in.byte();
    std::string digits = std::to_string(n < 0 ? -std::int64_t(n) : n);
    std::string text;
    if (style & 1) text += std::string(1 + (style >> 6), (style & 2) ? '\t' : ' ');
    text += n < 0 ? "-" : ((style & 4) ? "+" : "");
    text += std::string((style >> 3) & 3, '0') + digits;
    if (style & 32) text += ".0";
    if (style & 16) text += "e0";
    if (style & 128) text += " ";
    std::optional<double> v = numericValue(text);
    FUZZ_CHECK(v.has_value() && *v == double(n), "\"%s\" should read as %d", text.c_str(), n);
    FUZZ_CHECK(toInt16(*v) == n, "\"%s\" converts to %d, not %d", text.c_str(), toInt16(*v), n);
    FUZZ_CHECK(readSettings(text, "").tolerance == n, "tolerance of \"%s\"", text.c_str());
}

void checkSettings(const std::string& tolerance, const std::string& merge) {
    RunSettings s = readSettings(tolerance, merge);
    std::optional<double> t = referenceValue(tolerance);
    std::optional<double> z = referenceValue(merge);
    std::int16_t wantT = t ? referenceInt16(*t) : 0;
    // d = 100 - z on the 16-bit merge value, computed exactly, then clamped to 16 bits.
    std::int64_t d = z ? 100 - std::int64_t(referenceInt16(*z)) : 100;
    std::int16_t wantD = std::int16_t(std::clamp<std::int64_t>(d, -32768, 32767));
    FUZZ_CHECK(s.tolerance == wantT, "tolerance \"%s\": %d, want %d", tolerance.c_str(),
               s.tolerance, wantT);
    FUZZ_CHECK(s.divisor == wantD, "merge \"%s\": divisor %d, want %d", merge.c_str(), s.divisor,
               wantD);
    FUZZ_CHECK(s.factor() == double(wantD) / 100.0, "merge \"%s\": factor %.17g", merge.c_str(),
               s.factor());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::fesetround(FE_TONEAREST);
    zorvane::fuzz::FuzzInput in(data, size);
    switch (in.byte() % 4) {
        case 0:
            checkText(in.rest());
            break;
        case 1: {
            std::uint64_t bits = (std::uint64_t(in.u32()) << 32) | in.u32();
            double v;
            std::memcpy(&v, &bits, sizeof v);
            checkDouble(v);
            break;
        }
        case 2:
            checkRoundTrip(in);
            break;
        default: {
            std::string tolerance = in.text(64);
            std::string merge = in.rest();
            checkText(tolerance);
            checkText(merge);
            checkSettings(tolerance, merge);
            break;
        }
    }
    return 0;
}
