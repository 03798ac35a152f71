/*
 * Turns the argument list of zorvane-cli into a ParseResult and builds the usage, help and version
 * texts. parseCommandLine drives a Parser through two steps that share one result: parse walks the
 * arguments, looks each option up in kOptions and has apply check and store its value; finish then
 * checks the rules that span several options and picks the status. A step reports trouble by
 * returning false through fail, and the first message is the one kept. After a usage error the
 * options are reset, so only the status and the message carry meaning.
 */
#include "CliOptions.h"

#include <charconv>
#include <thread>

#include "NumericText.h"

#ifndef ZORVANE_VERSION_TEXT
#error "ZORVANE_VERSION_TEXT must be defined by the build"
#endif

namespace zorvane::cli {

namespace {

// Ties a row of kOptions to its case in Parser::apply. A new option needs an enumerator here, a
// row in the table, a case in the switch and a line in helpText.
enum class Opt {
    Background,
    Output,
    Tolerance,
    Merge,
    Same,
    Alpha,
    Matte,
    Jobs,
    Quiet,
    Photo,
    Shadows,
    Verbose,
    Help,
    Version,
    PlateFrames,
    PlateMedian,
    Audio,
    Fps,
    Clip,
    Format,
    Depth,
    Premultiplied,
    Quality
};

// One row of the option table. The names are stored without their dashes, and takesValue alone
// decides whether Parser::parse consumes a value, so apply can rely on getting an empty string for
// a flag.
struct OptionSpec {
    Opt id;
    char shortName;  // 0: long form only
    std::string_view longName;
    bool takesValue;
};

// Both lookups scan this table from the top and return the first match, so short and long names
// must each stay unique. The order of the rows has no other effect. The table has static storage,
// which keeps the returned row pointers valid for the whole run.
constexpr OptionSpec kOptions[] = {
    {Opt::Background, 'b', "background", true},
    {Opt::Output, 'o', "output", true},
    {Opt::Tolerance, 't', "tolerance", true},
    {Opt::Merge, 'm', "merge", true},
    {Opt::Same, 's', "same", false},
    {Opt::Alpha, 0, "alpha", false},
    {Opt::Matte, 0, "matte", true},
    {Opt::Jobs, 'j', "jobs", true},
    {Opt::Quiet, 'q', "quiet", false},
    {Opt::Photo, 0, "photo", false},
    {Opt::Shadows, 0, "shadows", true},
    {Opt::Verbose, 'v', "verbose", false},
    {Opt::Help, 'h', "help", false},
    {Opt::Version, 0, "version", false},
    {Opt::PlateFrames, 0, "plate-frames", true},
    {Opt::PlateMedian, 0, "plate-median", false},
    {Opt::Audio, 0, "audio", false},
    {Opt::Fps, 0, "fps", true},
    {Opt::Clip, 0, "clip", false},
    {Opt::Format, 0, "format", true},
    {Opt::Depth, 0, "depth", true},
    {Opt::Premultiplied, 0, "premultiplied", false},
    {Opt::Quality, 0, "quality", true},
};

// Returns null for an unknown letter. The test for 0 keeps a NUL character from matching the rows
// that have no short form. Case counts: 'T' does not find 't'.
const OptionSpec* findShort(char c) {
    for (const OptionSpec& o : kOptions)
        if (o.shortName != 0 && o.shortName == c) return &o;
    return nullptr;
}

// Only the exact full name matches. Abbreviations are not expanded, so "tol" does not find
// "tolerance", and an empty name, as in "--=x", finds nothing.
const OptionSpec* findLong(std::string_view name) {
    for (const OptionSpec& o : kOptions)
        if (o.longName == name) return &o;
    return nullptr;
}

// The option as messages name it: "-t/--tolerance".
std::string spelling(const OptionSpec& o) {
    std::string s = "--" + std::string(o.longName);
    // The std::string around "-" matters: adding a char to a bare literal would move a pointer
    // instead of appending the letter.
    if (o.shortName != 0) s = std::string("-") + o.shortName + "/" + s;
    return s;
}

// Accepts plain decimal digits and nothing around them, because from_chars skips no blanks and
// takes no plus sign. "8" gives 8; "8x" fails since parsing stops before the end, "0" and "-2"
// fall below 1, and a number too large for int comes back as an error code.
std::optional<int> parseJobs(std::string_view text) {
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value < 1 || value > kMaxJobs)
        return std::nullopt;
    return value;
}

// "A-B", two frame numbers from 1 with A <= B.
bool parseFrameRange(std::string_view text, std::int64_t& first, std::int64_t& last) {
    // The first dash splits the text, so a sign can never be part of the first number: "-5" leaves
    // an empty first half and fails, and "1--3" leaves "-3", which is below 1.
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) return false;
    auto number = [](std::string_view t, std::int64_t& v) {
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        return !t.empty() && ec == std::errc() && ptr == t.data() + t.size() && v >= 1;
    };
    // The numbers are written as they are parsed, so a refused range such as "30-1" still leaves
    // 30 and 1 in first and last. Callers must not use them after false.
    return number(text.substr(0, dash), first) && number(text.substr(dash + 1), last) &&
           first <= last;
}

// A frame rate: a positive number up to 1000, or a fraction "30000/1001".
bool acceptsFps(std::string_view text) {
    // Without a slash this is npos, and substr(0, npos) below then yields the whole text, while
    // den keeps its 1. A second slash stays in the denominator's text and makes it fail.
    const std::size_t slash = text.find('/');
    auto positive = [](std::string_view t, double& v) {
        // The floating-point from_chars also reads "inf" and "nan". A NaN fails the test v > 0
        // here, and an infinity on either side is caught by the range check at the end.
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        return !t.empty() && ec == std::errc() && ptr == t.data() + t.size() && v > 0;
    };
    double num = 0, den = 1;
    if (!positive(text.substr(0, slash), num)) return false;
    if (slash != std::string_view::npos && !positive(text.substr(slash + 1), den)) return false;
    // The limits apply to the quotient, not to its parts: 30000/1001 is about 29.97 and passes
    // although its numerator is above 1000. The lower bound refuses rates under one frame in 1000
    // seconds, including quotients that come out as 0.
    return num / den <= 1000 && num / den >= 0.001;
}

// Holds the state of one command line: what was seen so far, beside the result it fills. The flags
// are not cleared between calls, so each command line needs a new Parser, with parse called before
// finish.
class Parser {
  public:
    explicit Parser(ParseResult& r) : r_(r) {}

    // Returns false so that callers can write "return fail(...)". A message already stored is
    // kept, so the user is told about the first problem found.
    bool fail(std::string message) {
        if (r_.error.empty()) r_.error = std::move(message);
        return false;
    }

    // Applies one option with its value (empty for flags). False on a usage error.
    bool apply(const OptionSpec& o, const std::string& value) {
        // Values are written straight into the result while parsing goes on, before later
        // arguments are known to be good. parseCommandLine discards them if anything fails
        // afterwards.
        CliOptions& op = r_.options;
        // Guards the options that take a value, where a second one would silently replace the
        // first. Plain flags skip it because setting them twice changes nothing: "-q -q" is
        // accepted, "-t 5 -t 5" is not.
        auto once = [&](bool& seen) {
            if (seen) return fail("option " + spelling(o) + " given more than once");
            seen = true;
            return true;
        };
        // There is no default label, so a compiler can warn when a new Opt has no case. The return
        // after the switch covers that situation at run time.
        switch (o.id) {
            case Opt::Background:
                if (!once(seenBackground_)) return false;
                // An empty value can get this far through "--background=" or an empty argument
                // after -b; parse only checks that a value is present.
                if (value.empty()) return fail("option " + spelling(o) + " needs a file name");
                op.background = value;
                return true;
            case Opt::Output:
                if (!once(seenOutput_)) return false;
                if (value.empty()) return fail("option " + spelling(o) + " needs a path");
                op.output = value;
                return true;
            case Opt::Matte:
                if (!once(seenMatte_)) return false;
                if (value.empty()) return fail("option " + spelling(o) + " needs a path");
                op.matte = value;
                return true;
            case Opt::Tolerance:
                if (!once(seenTolerance_)) return false;
                if (!acceptsSetting(value, kMaxTolerance)) {
                    return fail("option " + spelling(o) + " needs a number up to " +
                                std::to_string(kMaxTolerance) + ", not '" + value + "'");
                }
                // The text is kept as typed; the check above only decides whether it is
                // acceptable. Rounding is not applied to what is stored, so "1e1" stays "1e1". The
                // merge setting is handled the same way.
                op.toleranceText = value;
                return true;
            case Opt::Merge:
                if (!once(seenMerge_)) return false;
                if (!acceptsSetting(value, kMaxMerge)) {
                    return fail("option " + spelling(o) + " needs a number up to " +
                                std::to_string(kMaxMerge) + ", not '" + value + "'");
                }
                op.mergeText = value;
                return true;
            case Opt::Jobs: {
                if (!once(seenJobs_)) return false;
                std::optional<int> jobs = parseJobs(value);
                if (!jobs) {
                    return fail("option " + spelling(o) + " needs a whole number from 1 to " +
                                std::to_string(kMaxJobs) + ", not '" + value + "'");
                }
                op.jobs = *jobs;
                return true;
            }
            case Opt::Same:
                op.samePart = true;
                return true;
            case Opt::Alpha:
                op.alpha = true;
                return true;
            case Opt::Quiet:
                op.quiet = true;
                return true;
            case Opt::Photo:
                op.photo = true;
                return true;
            case Opt::Shadows:
                if (!once(seenShadows_)) return false;
                if (value != "remove" && value != "keep")
                    return fail("option " + spelling(o) + " needs 'remove' or 'keep', not '" +
                                value + "'");
                // Only "remove" and "keep" get past the check above, so anything that is not
                // "keep" means "remove" here.
                op.keepShadows = value == "keep";
                return true;
            case Opt::Verbose:
                op.verbose = true;
                return true;
            case Opt::Help:
                help_ = true;
                return true;
            case Opt::PlateFrames:
                if (!once(seenPlateFrames_)) return false;
                // The two frame numbers go directly into the options, even when the range is
                // refused; the error returned then leads to the options being reset.
                if (!parseFrameRange(value, op.plateFirst, op.plateLast)) {
                    return fail("option " + spelling(o) +
                                " needs two frame numbers from 1, like 1-30, not '" + value + "'");
                }
                return true;
            case Opt::PlateMedian:
                op.plateMedian = true;
                return true;
            case Opt::Audio:
                op.audio = true;
                return true;
            case Opt::Clip:
                op.clip = true;
                return true;
            case Opt::Fps:
                if (!once(seenFps_)) return false;
                if (!acceptsFps(value)) {
                    return fail("option " + spelling(o) +
                                " needs a frame rate like 25 or 30000/1001, not '" + value + "'");
                }
                op.fpsText = value;
                return true;
            case Opt::Version:
                version_ = true;
                return true;
            case Opt::Premultiplied:
                op.format.premultiplied = true;
                return true;
            case Opt::Format:
            case Opt::Depth:
            case Opt::Quality: {
                // The three options differ only in their flag, so the reference picks which one
                // once() tests and sets.
                bool& seen = o.id == Opt::Format  ? seenFormat_
                             : o.id == Opt::Depth ? seenDepth_
                                                  : seenQuality_;
                if (!once(seen)) return false;
                // The long name tells applyFormatOption which setting is meant, so renaming one of
                // these rows in kOptions changes what that function receives. It returns an empty
                // string on success, else the end of a sentence that starts with the option's
                // spelling.
                const std::string error = applyFormatOption(o.longName, value, op.format);
                if (!error.empty()) return fail("option " + spelling(o) + " " + error);
                return true;
            }
        }
        return fail("internal error: unhandled option");
    }

    // Options and operands may be mixed in any order, and the operands keep the order in which
    // they were given. The walk stops at the first error, leaving the result partly filled.
    bool parse(const std::vector<std::string>& args) {
        bool operandsOnly = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            // A lone "-" and an empty argument are shorter than two characters and count as
            // operands. The length test also has to come first, since a[0] and a[1] are read after
            // it.
            if (operandsOnly || a.size() < 2 || a[0] != '-') {
                r_.options.characters.push_back(a);
                continue;
            }
            // This must be tested before the long options, or "--" would be looked up as an option
            // with an empty name. What follows it is taken as operands, which allows file names
            // that begin with a dash.
            if (a == "--") {
                operandsOnly = true;
                continue;
            }
            if (a[1] == '-') {
                std::string_view body = std::string_view(a).substr(2);
                std::size_t eq = body.find('=');
                // With no '=' in the argument eq is npos and the name is the whole body. Only the
                // first '=' separates, so "--output=a=b" gives the value "a=b".
                std::string_view name = body.substr(0, eq);
                const OptionSpec* o = findLong(name);
                if (o == nullptr) return fail("unknown option '--" + std::string(name) + "'");
                std::string value;
                if (o->takesValue) {
                    if (eq != std::string_view::npos) {
                        value = std::string(body.substr(eq + 1));
                    } else if (i + 1 < args.size()) {
                        // The next argument is taken whatever it looks like, so "--tolerance -5"
                        // passes "-5" and does not read it as an option. Advancing i keeps the
                        // loop from visiting it again; a still refers to the option's own
                        // argument.
                        value = args[++i];
                    } else {
                        return fail("option " + spelling(*o) + " needs a value");
                    }
                } else if (eq != std::string_view::npos) {
                    // Refusing the value avoids reading something like "--same=no" as if the flag
                    // had been switched on.
                    return fail("option " + spelling(*o) + " takes no value");
                }
                if (!apply(*o, value)) return false;
                continue;
            }
            // A group of short options: flags, possibly ending in one that takes a value
            // (the rest of the group, or else the next argument).
            for (std::size_t k = 1; k < a.size(); ++k) {
                const OptionSpec* o = findShort(a[k]);
                // Flags earlier in the group have already been applied at this point. A negative
                // number outside a value position also ends here: "-5" is reported as the unknown
                // option '-5'.
                if (o == nullptr) return fail("unknown option '-" + std::string(1, a[k]) + "'");
                if (!o->takesValue) {
                    if (!apply(*o, {})) return false;
                    continue;
                }
                std::string value;
                if (k + 1 < a.size()) {
                    // In "-qt5" the flag q is applied first, then t takes the remaining "5". An
                    // equals sign is not removed here: "-t=5" passes "=5" as the value.
                    value = a.substr(k + 1);
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                } else {
                    return fail("option " + spelling(*o) + " needs a value");
                }
                if (!apply(*o, value)) return false;
                // The rest of the group was consumed as the value, or the value came from the next
                // argument. Going on would read the characters of the value as more options.
                break;
            }
        }
        return true;
    }

    // Checks what can only be judged once every argument is known, whatever order the options came
    // in. Call it only after parse has returned true.
    bool finish() {
        // Help is tested first and wins when both it and --version are given. Both return before
        // the checks for required options, so the options may be incomplete with these two
        // statuses.
        if (help_) {
            r_.status = ParseStatus::Help;
            return true;
        }
        if (version_) {
            r_.status = ParseStatus::Version;
            return true;
        }
        if (seenPlateFrames_ && r_.options.plateMedian)
            return fail("--plate-frames and --plate-median cannot be given together");
        // A plate made from the clip itself needs no -b.
        const bool plateFromClip = seenPlateFrames_ || r_.options.plateMedian;
        // The flag is used, not op.background, so the rule depends on the option having been
        // given.
        if (!seenBackground_ && !plateFromClip)
            return fail("a background image is required (-b FILE)");
        if (!seenOutput_) return fail("an output is required (-o PATH)");
        if (r_.options.characters.empty()) return fail("no character image given");
        if (r_.options.photo) {
            if (r_.options.samePart) return fail("option -s/--same does not apply to --photo");
            // Any use of -m is refused in photo mode, even "-m 0", because the test looks at the
            // flag and not at the number. In the same way "--shadows remove" without --photo is an
            // error below.
            if (seenMerge_) return fail("option -m/--merge does not apply to --photo");
        } else if (seenShadows_) {
            return fail("option --shadows needs --photo");
        }
        r_.status = ParseStatus::Run;
        return true;
    }

  private:
    // Refers to the caller's result, which has to outlive the parser; nothing is copied back at
    // the end.
    ParseResult& r_;
    // The seen flags serve twice: once() uses them to refuse repeats, and finish() uses several of
    // them to tell an option that was given from one left at its default.
    bool seenBackground_ = false;
    bool seenOutput_ = false;
    bool seenMatte_ = false;
    bool seenTolerance_ = false;
    bool seenMerge_ = false;
    bool seenJobs_ = false;
    bool seenPlateFrames_ = false;
    bool seenFps_ = false;
    bool seenFormat_ = false;
    bool seenDepth_ = false;
    bool seenQuality_ = false;
    bool seenShadows_ = false;
    // These two only record the request. The status is set in finish, so an error elsewhere on the
    // line still takes precedence over showing the help or the version.
    bool help_ = false;
    bool version_ = false;
};

}  // namespace

bool acceptsSetting(std::string_view text, int maximum) {
    std::optional<double> v = numericValue(text);
    // The value is rounded before it is compared, so with a maximum of 64 the text "64.5" rounds
    // to 64 and passes, while "64.6" becomes 65 and fails. There is no lower limit here, which
    // lets negative numbers through.
    return v.has_value() && roundHalfEven(*v) <= double(maximum);
}

ParseResult parseCommandLine(const std::vector<std::string>& args) {
    ParseResult r;
    Parser p(r);
    // --help and --version answer a line that parses, even without the required options.
    if (!p.parse(args) || !p.finish()) {
        // finish is not run when parse has failed, so the message is about the argument that
        // stopped the walk, not about a required option that was never reached. Only the options
        // are cleared; the error text stays for the caller.
        r.status = ParseStatus::UsageError;
        r.options = {};
    }
    return r;
}

std::string usageLine() {
    // The seven blanks before each continued line put it under the text after "Usage: ". helpText
    // starts with this string and adds its clip form with the same indent, so the final line break
    // is needed.
    return "Usage: zorvane-cli -b BACKGROUND [-t N] [-m N] [-s] [--alpha] [--matte PATH] [-j N] "
           "[-q]\n"
           "       [--photo [--shadows remove|keep] [-v]] [--format F] [--depth 8|16]\n"
           "       [--premultiplied] [--quality N] -o OUTPUT CHARACTER...\n";
}

std::string helpText() {
    // hardware_concurrency may return 0 when the number is not known; the help then names 1.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The limits for -t, -m and -j are typed out in this text, whereas the parser takes them from
    // kMaxTolerance, kMaxMerge and kMaxJobs. Changing one of those constants means changing the
    // wording here too.
    std::string text = usageLine();
    text +=
        "       zorvane-cli [-b PLATE] [--plate-frames A-B | --plate-median] [--audio] "
        "-o OUTPUT CLIP\n";
    text +=
        "\n"
        "Cuts the figure out of each CHARACTER image by comparing it with BACKGROUND, a picture\n"
        "of the same scene without the figure. Where the two differ the character image's\n"
        "colours stay and everything else turns black; with -s the matching part stays and the\n"
        "rest turns white.\n"
        "\n"
        "Options:\n"
        "  -b, --background FILE  the background image (required)\n"
        "  -o, --output PATH      with one CHARACTER, the output file (.bmp, .png, .tif, .tiff\n"
        "                         or .webp: the name chooses the format), or a folder if it is\n"
        "                         one or ends in /; with several, a folder (created if missing)\n"
        "                         that receives NAME.bmp for each input NAME.ext, or NAME.png\n"
        "                         with --alpha, or as --format says\n"
        "  -t, --tolerance N      colour tolerance, at most 64 (default 0): a difference whose\n"
        "                         brightness is at most N counts as agreeing\n"
        "  -m, --merge N          merge neighbouring points, a percentage, at most 50 (default 0)\n"
        "  -s, --same             keep the matching part instead, on white\n"
        "      --alpha            write transparency (PNG, TIFF or WebP): kept pixels opaque in\n"
        "                         their own colour, all others fully transparent\n"
        "      --matte PATH       also write the key image (black where the images agree, white\n"
        "                         where they differ): a .bmp, .png, .tif or .webp file, or a\n"
        "                         folder like -o (BMP files there, or as --format says)\n"
        "  -j, --jobs N           files processed in parallel, 1 to 1024 (default: one per core,\n"
        "                         " +
        std::to_string(cores) +
        " here); fewer run at once when the memory would not\n"
        "                         hold them\n"
        "  -q, --quiet            no progress display\n"
        "      --format F         the format of the files written into a folder: bmp, png,\n"
        "                         tif (or tiff) or webp (also for a --matte folder)\n"
        "      --depth 8|16       bits per sample of PNG and TIFF outputs (default 8); 16 keeps\n"
        "                         the full depth of 16-bit inputs\n"
        "      --premultiplied    TIFF only: write associated (premultiplied) alpha\n"
        "      --quality N        WebP only: lossy at quality 0 to 100 (default: lossless)\n"
        "      --photo            photo mode, for photographs: a soft-edged cut-out that\n"
        "                         tolerates noise, JPEG, exposure drift, a plate moved by a\n"
        "                         pixel or turned a little, and the figure's shadow. A .png\n"
        "                         output (and a folder's NAME.png) has straight alpha with the\n"
        "                         background's colour taken out of the edges; a .bmp output is\n"
        "                         the figure over black; --matte writes the soft alpha as grey\n"
        "                         (NAME.png in a folder). -t N shifts every threshold by N\n"
        "                         times the measured noise: positive keeps less, negative more\n"
        "                         (default 0, no setting needed). The background must have the\n"
        "                         photo's size.\n"
        "      --shadows MODE     photo mode: 'remove' (default) counts the figure's shadow as\n"
        "                         background, 'keep' writes it as semi-transparent black\n"
        "  -v, --verbose          print what was measured for each input (photo mode) and which\n"
        "                         frames made a clip's plate\n"
        "  -h, --help             show this help and exit\n"
        "      --version          show the version and exit\n"
        "\n"
        "Clips (a video file, a numbered sequence like frame_%04d.png, or several images\n"
        "written to a clip):\n"
        "  -o out.mov             ProRes 4444 with alpha; -o out.webm: VP9 with alpha; a folder:\n"
        "                         one PNG per frame, NAME_000001.png from 1\n"
        "      --plate-frames A-B the plate is the per-pixel median of frames A to B (from 1) of\n"
        "                         the -b clip, or of the input clip without -b\n"
        "      --plate-median     the plate is the per-pixel median of frames sampled across\n"
        "                         the -b clip or the input clip: a figure that moves is gone\n"
        "      --audio            copy the clip's audio stream unchanged into a clip output\n"
        "      --fps N            frame rate of an image sequence written as a clip (default 25)\n"
        "      --clip             every frame of the one input, e.g. an animated GIF (without\n"
        "                         it a GIF is a still picture, unless the output is a clip)\n"
        "  Ctrl-C, a damaged packet or a frame of another size stops a clip at that frame: the\n"
        "  output keeps the frames before it, complete and playable (exit status 1).\n"
        "\n"
        "N for -t and -m is a decimal number: optional sign, digits with an optional fraction,\n"
        "an optional exponent (1e1), blanks around it allowed. It is rounded to the nearest\n"
        "whole number, halves to even (64.5 is 64, 64.6 is 65). A value that rounds above the\n"
        "maximum, or text that is not a number, is an error. Below 0 a tolerance counts every\n"
        "pixel as differing.\n"
        "\n"
        "Inputs may be BMP, JPEG, GIF, PNG, TIFF or WebP files, recognised by their content; a\n"
        "JPEG's EXIF orientation is applied, and the character image's colour profile goes into\n"
        "PNG, TIFF and WebP outputs. No input is\n"
        "ever overwritten, and an input whose output would replace another input's output is\n"
        "reported as failed instead. Each output is complete or not written at all.\n"
        "\n"
        "Exit status: 0 when every output was written, 1 when any input failed (one line per\n"
        "failed input on standard error; the other inputs are still processed; nothing is\n"
        "written for a failed input) or when standard output or error could not be written,\n"
        "2 for a usage error.\n";
    return text;
}

// The version macro is joined to a std::string, so the build has to define it as a quoted string.
std::string versionText() { return std::string("zorvane-cli ") + ZORVANE_VERSION_TEXT + "\n"; }

}  // namespace zorvane::cli
