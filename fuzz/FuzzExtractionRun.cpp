// Fuzz target: the extraction run on small image pairs with settings and window events taken
// from the input. Two oracles: the fused and the step-by-step strategy must agree on everything
// a user can see (the result, the key image, the texts, the yields), and without merging or
// events the result must equal a per-pixel reference written from the run's definition.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ExtractionRun.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "NumericText.h"
#include "Raster.h"

namespace {

using namespace zorvane;
using zorvane::fuzz::FuzzInput;

// A few colours close to each other, so that agreeing and near-agreeing pixels are common.
constexpr Pixel kPalette[8] = {
    makePixel(0, 0, 0, 0xFF),      makePixel(255, 255, 255, 0xFF), makePixel(127, 40, 200, 0xFF),
    makePixel(128, 40, 200, 0xFF), makePixel(191, 40, 200, 0xFF),  makePixel(12, 13, 14, 0xFF),
    makePixel(12, 13, 15, 0xFF),   makePixel(240, 240, 240, 0xFF),
};

// Builds an image of 1 to 12 pixels a side, either in arbitrary colours or from kPalette. Once the
// input has run out, FuzzInput gives zeros, so the remaining pixels are opaque black in both
// modes.
std::shared_ptr<const Raster> image(FuzzInput& in) {
    int w = in.intIn(1, 12);
    int h = in.intIn(1, 12);
    bool fullColour = in.flag();
    Raster r = Raster::uninitialized(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            r.at(x, y) = fullColour ? (in.u32() | 0xFF000000u) : kPalette[in.byte() & 7];
        }
    }
    return std::make_shared<const Raster>(std::move(r));
}

// Mixes the kinds of text a setting may hold: empty, a small number, a number that may lie beyond
// the 16-bit range of -32768 to 32767, and arbitrary bytes.
std::string settingText(FuzzInput& in) {
    switch (in.byte() % 4) {
        case 0:
            return "";
        case 1:
            return std::to_string(in.intIn(-70, 70));
        case 2:
            return std::to_string(in.intIn(-40000, 40000));
        default:
            return in.text(12);
    }
}

// What may happen inside the yield after a given row of the threshold pass.
enum class Event { None, ToggleSame, NewCharacter, NewBackground, NestedRun, Stop };

// Everything a run depends on, read from the input once, so that both strategies are played from
// the same script. The replacement stays null unless the event is NewCharacter or NewBackground.
struct Script {
    std::string tolerance, merge;
    bool same = false;
    Event event = Event::None;
    int eventRow = 0;
    std::shared_ptr<const Raster> character, background, replacement;
    std::string nestedTolerance, nestedMerge;
};

// What the host was told, in order. A nested run writes into the same record, so rows counts its
// yields too.
struct Record {
    std::vector<std::string> progress, titles, failures;
    std::vector<std::shared_ptr<const Raster>> shown;
    int rows = 0;
};

// Answers the run from the script and notes what it reports. The depth tells the outer run (0)
// from a nested one.
struct Host : RunHost {
    const Script& script;
    WorkImages& im;
    RunStrategy strategy;
    Record& rec;
    // A copy, because ToggleSame flips it and the script must stay unchanged for the second
    // strategy.
    bool same;
    int depth = 0;
    bool eventDone = false;

    Host(const Script& s, WorkImages& w, RunStrategy st, Record& r)
        : script(s), im(w), strategy(st), rec(r), same(s.same) {}

    std::string toleranceText() override {
        return depth == 0 ? script.tolerance : script.nestedTolerance;
    }
    std::string mergeText() override { return depth == 0 ? script.merge : script.nestedMerge; }
    bool samePart() override { return same; }
    void setProgress(std::string_view c) override { rec.progress.emplace_back(c); }
    void showResult(std::shared_ptr<const Raster> img, std::string_view title) override {
        rec.shown.push_back(std::move(img));
        rec.titles.emplace_back(title);
    }
    void runFailed(std::string_view m) override { rec.failures.emplace_back(m); }
    // Counts the yield, then fires the event once, in the outer run, when the count reaches
    // eventRow: 3 means inside the third yield. If the run yields fewer times, nothing happens.
    // False is returned for Stop alone.
    bool yieldRow() override {
        ++rec.rows;
        if (depth > 0 || eventDone || rec.rows != script.eventRow) return true;
        eventDone = true;
        switch (script.event) {
            case Event::None:
                break;
            case Event::ToggleSame:
                same = !same;
                break;
            case Event::NewCharacter:
                // Swaps the input while the run is using it; the new image may have another size.
                im.Picture1.setPicture(script.replacement);
                break;
            case Event::NewBackground:
                im.Picture2.setPicture(script.replacement);
                break;
            // Performs a whole run inside the yield, on the same work images and host. Raising the
            // depth gives it the nested texts and keeps its yields from firing events.
            case Event::NestedRun: {
                ++depth;
                ExtractionRun(im, *this, strategy);
                --depth;
                break;
            }
            case Event::Stop:
                return false;
        }
        return true;
    }
};

struct Outcome {
    RunOutcome outcome;
    Record rec;
    std::shared_ptr<const Raster> result, key;
    bool hasResult, hasKey;
};

// Starts from fresh work images, so nothing carries over from one strategy to the other. Picture1
// and Picture2 are the inputs; the key is read from Picture3 and the result from Picture4.
Outcome play(const Script& s, RunStrategy strategy) {
    WorkImages im;
    im.Picture1.setPicture(s.character);
    im.Picture2.setPicture(s.background);
    Outcome o;
    // The host keeps a reference to o.rec, so o has to outlive it.
    Host host(s, im, strategy, o.rec);
    o.outcome = ExtractionRun(im, host, strategy);
    o.hasResult = im.Picture4.hasPicture();
    o.hasKey = im.Picture3.hasPicture();
    o.result = im.Picture4.image();
    o.key = im.Picture3.image();
    return o;
}

bool sameImage(const std::shared_ptr<const Raster>& a, const std::shared_ptr<const Raster>& b) {
    // Equal here only if both are null; an image on one side alone is a difference.
    if (!a || !b) return a == b;
    return sameRgb(*a, *b);
}

// The result of a run without merging and without events, straight from its definition.
Raster reference(const Raster& ch, const Raster& bg, const std::string& tolerance, bool same) {
    std::optional<double> t = numericValue(tolerance);
    // A text without a number counts as 0. Adding 1 turns "at most the tolerance" into a less-than
    // test: tolerance 0 gives 1, so only luminance 0 passes, and -1 gives 0, so none does. In 32
    // bits, 32767 + 1 does not overflow.
    std::int32_t threshold = std::int32_t(t ? toInt16(*t) : 0) + 1;
    // The key colour that gives way to the character's own pixel: black when the same part is
    // wanted, white otherwise.
    Pixel match = same ? makePixel(0, 0, 0) : makePixel(255, 255, 255);
    Raster out(ch.width(), ch.height(), 0);
    for (int y = 0; y < ch.height(); ++y) {
        for (int x = 0; x < ch.width(); ++x) {
            Pixel c = ch.at(x, y);
            // Where the background does not reach, the character's pixel is used as the
            // difference, as if the background were black there.
            Pixel d = (x < bg.width() && y < bg.height()) ? c ^ bg.at(x, y) : c;
            // The weights add up to 256, so l lies in 0 to 255. XOR is not distance: reds 127 and
            // 128 give 255, hence 19635 / 256, rounded to 77, while blues 14 and 15 give 1, hence
            // 29 / 256, rounded to 0.
            double l =
                std::nearbyint((77.0 * redOf(d) + 150.0 * greenOf(d) + 29.0 * blueOf(d)) / 256.0);
            Pixel key = l < threshold ? makePixel(0, 0, 0) : makePixel(255, 255, 255);
            out.at(x, y) = key == match ? c : key;
        }
    }
    return out;
}

}  // namespace

// The order of the reads below defines what each input byte means, so changing it gives saved
// inputs a different meaning.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    Script s;
    s.character = image(in);
    // Sharing the character as background gives a pair that agrees in every pixel, which random
    // images would rarely do.
    s.background = in.flag() ? s.character : image(in);
    s.tolerance = settingText(in);
    s.merge = settingText(in);
    s.same = in.flag();
    // Six is the number of Event values; a new one needs this changed too.
    s.event = Event(in.byte() % 6);
    s.eventRow = in.intIn(1, 12);
    // Read only when needed, so other events leave these bytes to the nested settings.
    if (s.event == Event::NewCharacter || s.event == Event::NewBackground)
        s.replacement = image(in);
    s.nestedTolerance = settingText(in);
    s.nestedMerge = settingText(in);

    Outcome fused = play(s, RunStrategy::Fused);
    Outcome steps = play(s, RunStrategy::StepByStep);

    FUZZ_CHECK(fused.outcome == steps.outcome, "outcome %d vs %d", int(fused.outcome),
               int(steps.outcome));
    FUZZ_CHECK(fused.rec.progress == steps.rec.progress, "progress texts differ");
    FUZZ_CHECK(fused.rec.titles == steps.rec.titles, "result titles differ");
    FUZZ_CHECK(fused.rec.failures == steps.rec.failures, "failure reports differ");
    // Events are tied to the yield count, so a strategy that yielded more or less often would meet
    // them at another point of its work.
    FUZZ_CHECK(fused.rec.rows == steps.rec.rows, "yields %d vs %d", fused.rec.rows, steps.rec.rows);
    FUZZ_CHECK(fused.hasResult == steps.hasResult, "result picture set differently");
    FUZZ_CHECK(sameImage(fused.result, steps.result),
               "results differ (tolerance \"%s\", merge "
               "\"%s\", event %d at row %d)",
               s.tolerance.c_str(), s.merge.c_str(), int(s.event), s.eventRow);
    // An abandoned run's scratch images are never looked at again; a completed run's key image
    // is what a later run inside no yield would start from, so it must agree.
    if (fused.outcome == RunOutcome::Completed) {
        FUZZ_CHECK(fused.hasKey == steps.hasKey, "key picture set differently");
        FUZZ_CHECK(sameImage(fused.key, steps.key), "key images differ");
    }
    // Must come before the loop, which indexes both lists by the fused run's count.
    FUZZ_CHECK(fused.rec.shown.size() == steps.rec.shown.size(), "shown %zu vs %zu times",
               fused.rec.shown.size(), steps.rec.shown.size());
    for (std::size_t i = 0; i < fused.rec.shown.size(); ++i) {
        FUZZ_CHECK(sameImage(fused.rec.shown[i], steps.rec.shown[i]), "shown image %zu differs", i);
    }

    // The expected size is that of the character the run began with, even if an event swapped in
    // another.
    if (fused.outcome == RunOutcome::Completed) {
        FUZZ_CHECK(fused.result->width() == s.character->width() &&
                       fused.result->height() == s.character->height(),
                   "result size");
    }
    std::optional<double> z = numericValue(s.merge);
    bool noMerge = !z || toInt16(*z) == 0;
    // The reference knows neither merging nor events, so other scripts are left to the comparison
    // of strategies. Checking the fused result is enough, as the two were found equal above.
    if (noMerge && s.event == Event::None && fused.outcome == RunOutcome::Completed) {
        Raster want = reference(*s.character, *s.background, s.tolerance, s.same);
        FUZZ_CHECK(sameRgb(*fused.result, want),
                   "result differs from the reference (tolerance "
                   "\"%s\")",
                   s.tolerance.c_str());
    }
    return 0;
}
