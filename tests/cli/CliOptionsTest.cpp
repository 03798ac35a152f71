/*
 * Table-driven checks of the command line parser and of the number check behind its tolerance and
 * merge settings. Rows of arguments go through parseCommandLine, and the returned status decides
 * what is looked at next: the options when it is Run, the reason text when it is UsageError. The
 * numeric settings stay text in the options, so acceptsSetting is tested on raw strings with the
 * maximum given beside them. The help text is held to the same limits of 64 and 50 that the
 * refusals name.
 */
#include "CliOptions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvane::cli {
namespace {

using Args = std::vector<std::string>;

// The value is compared with the maximum after rounding to a whole number, ties going to the even
// neighbour. So 64.5 lies between 64 and 65, becomes 64 and passes, while 64.6 becomes 65 and is
// refused; 50.5 becomes 50 and passes in the same way. There is no lower bound, as -1e9 shows, and
// spaces around the number are allowed. Text that is only partly a number, hexadecimal, infinity,
// NaN and the overflowing 1e999 are refused.
TEST(AcceptsSetting, FollowsTheWindowsGuard) {
    struct Case {
        const char* text;
        int maximum;
        bool accepted;
    };
    const Case cases[] = {
        {"0", 64, true},     {"64", 64, true},     {"64.5", 64, true},  // rounds to 64
        {"64.6", 64, false}, {"65", 64, false},    {"50.5", 50, true}, {"50.6", 50, false},
        {"1e3", 64, false},  {"1e999", 64, false}, {"-1e9", 64, true}, {"-5", 50, true},
        {" 12 ", 64, true},  {"12.5", 64, true},   {"+3", 64, true},   {".5", 64, true},
        {"", 64, false},     {"-", 64, false},     {".", 64, false},   {"abc", 64, false},
        {"5x", 64, false},   {"0x10", 64, false},  {"inf", 64, false}, {"nan", 64, false},
        {"1e", 64, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(acceptsSetting(c.text, c.maximum), c.accepted)
            << "'" << c.text << "' with maximum " << c.maximum;
    }
}

TEST(ParseCommandLine, AcceptsEveryForm) {
    struct Case {
        Args args;
        CliOptions expected;
    };
    // Starts from the smallest complete command line and lets the row change only what its
    // arguments add. Fields that a row leaves alone keep their CliOptions defaults, so each row
    // also checks that options not given stay at their defaults.
    auto opts = [](auto&& edit) {
        CliOptions o;
        o.background = "bg.bmp";
        o.output = "out";
        o.characters = {"a.jpg"};
        edit(o);
        return o;
    };
    const Case cases[] = {
        {{"-b", "bg.bmp", "-o", "out", "a.jpg"}, opts([](CliOptions&) {})},
        {{"--background", "bg.bmp", "--output=out", "a.jpg"}, opts([](CliOptions&) {})},
        {{"a.jpg", "-obg.bmp", "-b", "bg.bmp"}, opts([](CliOptions& o) { o.output = "bg.bmp"; })},
        {{"-b", "bg.bmp", "-o", "out", "-t", "12.5", "-m50", "a.jpg", "b.png"},
         opts([](CliOptions& o) {
             // Both settings are kept as typed, so the comparison is on text: "12.5" must not come
             // back as a number or rounded. The row also covers a value attached to its short
             // option, -m50.
             o.toleranceText = "12.5";
             o.mergeText = "50";
             o.characters = {"a.jpg", "b.png"};
         })},
        // A negative number is the option's value, not another option.
        {{"-b", "bg.bmp", "-o", "out", "-t", "-3", "--merge", "-1e9", "a.jpg"},
         opts([](CliOptions& o) {
             o.toleranceText = "-3";
             o.mergeText = "-1e9";
         })},
        {{"-sqb", "bg.bmp", "-o", "out", "--alpha", "--matte", "m", "-j", "3", "a.jpg"},
         opts([](CliOptions& o) {
             // -sqb is a cluster of two flags and an option that takes a value; because b comes
             // last, the next argument becomes its value.
             o.samePart = o.quiet = o.alpha = true;
             o.matte = "m";
             o.jobs = 3;
         })},
        // After "--" everything is a file name, even one that starts with '-'.
        {{"-b", "bg.bmp", "-o", "out", "--", "-s", "--alpha"}, opts([](CliOptions& o) {
             o.characters = {"-s", "--alpha"};
         })},
        {{"-b", "bg.bmp", "-o", "out", "-"}, opts([](CliOptions& o) { o.characters = {"-"}; })},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        ParseResult r = parseCommandLine(c.args);
        // The options are worth comparing only after a successful parse, so a wrong status ends
        // the test here, with the parser's reason in the message.
        ASSERT_EQ(r.status, ParseStatus::Run) << line << ": " << r.error;
        const CliOptions& o = r.options;
        // The fields are compared one by one, which names the wrong one on failure. A field added
        // to CliOptions needs its own line here, or a difference in it goes unnoticed.
        EXPECT_EQ(o.background, c.expected.background) << line;
        EXPECT_EQ(o.output, c.expected.output) << line;
        EXPECT_EQ(o.matte, c.expected.matte) << line;
        EXPECT_EQ(o.toleranceText, c.expected.toleranceText) << line;
        EXPECT_EQ(o.mergeText, c.expected.mergeText) << line;
        EXPECT_EQ(o.samePart, c.expected.samePart) << line;
        EXPECT_EQ(o.alpha, c.expected.alpha) << line;
        EXPECT_EQ(o.quiet, c.expected.quiet) << line;
        EXPECT_EQ(o.jobs, c.expected.jobs) << line;
        EXPECT_EQ(o.characters, c.expected.characters) << line;
    }
}

// The rows pin a fragment of each reason, not the whole sentence, so messages can be reworded as
// long as they still name the limit, the option or the offending text.
TEST(ParseCommandLine, RefusesBadLinesWithAReason) {
    struct Case {
        Args args;
        const char* reasonPart;
    };
    const Args base{"-b", "bg.bmp", "-o", "out.bmp", "a.jpg"};
    // Puts the extra arguments in front of a line that is valid by itself, so the extra part is
    // what causes the refusal. For -b other.bmp this makes the valid -b the second one. The rows
    // for a missing value are written out in full instead, because there the option has to be the
    // very last argument; in front, it would take -b as the next argument.
    auto with = [&base](Args extra) {
        Args a = base;
        a.insert(a.begin(), extra.begin(), extra.end());
        return a;
    };
    const Case cases[] = {
        {{"-o", "out.bmp", "a.jpg"}, "background"},
        {{"-b", "bg.bmp", "a.jpg"}, "output"},
        {{"-b", "bg.bmp", "-o", "out.bmp"}, "no character image"},
        {{}, "background"},
        {with({"-t", "65"}), "up to 64"},
        {with({"-t", "64.6"}), "up to 64"},
        {with({"--tolerance=1e3"}), "up to 64"},
        {with({"-t", "abc"}), "'abc'"},
        {with({"-t", ""}), "up to 64"},
        {with({"-m", "51"}), "up to 50"},
        {with({"-m", "50.6"}), "up to 50"},
        {with({"--merge", "ten"}), "up to 50"},
        {with({"-j", "0"}), "whole number"},
        {with({"-j", "-2"}), "whole number"},
        {with({"-j", "2.5"}), "whole number"},
        {with({"-j", "99999"}), "whole number"},
        {with({"-t", "1", "-t", "2"}), "more than once"},
        {with({"-b", "other.bmp"}), "more than once"},
        {with({"-x"}), "unknown option '-x'"},
        {with({"--tol", "3"}), "unknown option '--tol'"},
        {with({"--alpha=yes"}), "takes no value"},
        {with({"-b", "bg.bmp", "-sj2", "--jobs=2x"}), "more than once"},
        {with({"--matte="}), "needs a path"},
        {{"-b", "bg.bmp", "-o", "out.bmp", "a.jpg", "-t"}, "needs a value"},
        {{"-b", "bg.bmp", "-o", "out.bmp", "a.jpg", "--matte"}, "needs a value"},
        {with({"--help", "--bogus"}), "unknown option"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        ParseResult r = parseCommandLine(c.args);
        EXPECT_EQ(r.status, ParseStatus::UsageError) << line;
        EXPECT_NE(r.error.find(c.reasonPart), std::string::npos)
            << line << ": the reason '" << r.error << "' should mention '" << c.reasonPart << "'";
    }
}

// Help and version are answered even when the background, the output or the images are missing.
// That does not excuse a bad line: --help followed by --bogus is among the refused rows above.
TEST(ParseCommandLine, HelpAndVersionNeedNothingElse) {
    EXPECT_EQ(parseCommandLine({"--help"}).status, ParseStatus::Help);
    EXPECT_EQ(parseCommandLine({"-h"}).status, ParseStatus::Help);
    EXPECT_EQ(parseCommandLine({"-b", "bg.bmp", "--help"}).status, ParseStatus::Help);
    EXPECT_EQ(parseCommandLine({"--version"}).status, ParseStatus::Version);
    EXPECT_EQ(versionText(), std::string("zorvane-cli ") + ZORVANE_VERSION_TEXT + "\n");
}

TEST(HelpText, ExplainsTheNumericRule) {
    const std::string help = helpText();
    // These fragments tie the help to the behaviour tested above: both maxima, the rounding of
    // ties and the refusal of text that is no number.
    for (const char* part : {"64", "50", "halves to even", "not a number", "Exit status"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the help begins with the usage line.
    EXPECT_EQ(help.rfind(usageLine(), 0), 0u) << "the help starts with the usage line";
}

}  // namespace
}  // namespace zorvane::cli
