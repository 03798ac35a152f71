/*
 * Checks the text-to-number parser and the conversion from double to a 16-bit integer. Parsing
 * gives an optional double, so a refused text is an empty result and not a zero. The conversion
 * rounds and then clamps to -32768..32767; one test chains the two on a very long digit string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "NumericText.h"

namespace zorvane {
namespace {

struct NumericCase {
    const char* text;
    bool numeric;
    double value;
};

TEST(NumericText, AcceptsDecimalNumbersOnly) {
    const NumericCase cases[] = {
        {"0", true, 0},        {"64", true, 64},    {"-5", true, -5},     {"+7", true, 7},
        {"12.5", true, 12.5},  {".5", true, 0.5},   {"5.", true, 5},      {"1e3", true, 1000},
        {"-1E+9", true, -1e9}, {"2e-1", true, 0.2}, {"  42\t", true, 42}, {"", false, 0},
        {"-", false, 0},       {"+", false, 0},     {".", false, 0},      {"-.", false, 0},
        {"1e", false, 0},      {"1e+", false, 0},   {"a", false, 0},      {"6a", false, 0},
        {"1 2", false, 0},     {"inf", false, 0},   {"nan", false, 0},    {"0x10", false, 0},
        {"--1", false, 0},     {"1..2", false, 0},  {" ", false, 0},
    };
    for (const auto& c : cases) {
        auto v = numericValue(c.text);
        EXPECT_EQ(v.has_value(), c.numeric) << '"' << c.text << '"';
        if (v && c.numeric) {
            EXPECT_DOUBLE_EQ(*v, c.value) << '"' << c.text << '"';
        }
    }
}

TEST(NumericText, HugeExponentsAreInfiniteNotErrors) {
    EXPECT_EQ(*numericValue("1e999"), INFINITY);
    EXPECT_EQ(*numericValue("-1e999"), -INFINITY);
    EXPECT_EQ(*numericValue("1e-999"), 0.0);
    // 5000 nines lie far above the largest double, about 1.8e308, yet the text must still count as
    // a number and clamp.
    std::string longDigits(5000, '9');
    ASSERT_TRUE(numericValue(longDigits).has_value());
    EXPECT_EQ(toInt16(*numericValue(longDigits)), 32767);
}

TEST(NumericText, ConversionRoundsHalvesToEvenAndClamps) {
    const struct {
        double in;
        int out;
    } cases[] = {
        {0.5, 0},     {1.5, 2},       {2.5, 2},          {-0.5, 0},
        {-1.5, -2},   {64.5, 64},     {64.6, 65},        {50.5, 50},
        {-2.5, -2},   {2.4999, 2},    {32767.4, 32767},  {32767.5, 32767},
        {1e9, 32767}, {-1e9, -32768}, {INFINITY, 32767}, {-INFINITY, -32768},
    };
    // Ties go to the even neighbour, so 64.5 gives 64 but 1.5 gives 2; 32767.5 would round to
    // 32768 and is clamped back.
    for (const auto& c : cases) EXPECT_EQ(toInt16(c.in), c.out) << c.in;
    // 1e20 exceeds a 64-bit integer, so rounding by way of one would show here.
    EXPECT_EQ(roundHalfEven(1e20 + 0.0), 1e20);
}

}  // namespace
}  // namespace zorvane
