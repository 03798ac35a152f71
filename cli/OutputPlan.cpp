/*
 * Decides where each input's result and matte go and in which format. planOutputs first settles
 * one destination for the results and one for the mattes, each a folder or a single file, and
 * returns early on a usage error. It then notes the identity of the existing inputs and derives
 * the output paths input by input. An output that would land on an input, or on a path an earlier
 * input has claimed, gives only its own input a refusal, and the rest stay planned. The file
 * system is queried but not changed.
 */
#include "OutputPlan.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "MessageText.h"

namespace zorvane::cli {

namespace fs = std::filesystem;

namespace {

std::string lowerAscii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return s;
}

// A backslash counts only where it is the platform's separator; elsewhere it is an ordinary
// character in a file name.
bool endsWithSeparator(const std::string& text) {
    if (text.empty()) return false;
    char c = text.back();
    return c == '/' || (fs::path::preferred_separator == '\\' && c == '\\');
}

// Follows symbolic links, so a link to a folder counts as one. A path that cannot be examined
// counts as no folder instead of throwing.
bool isDirectory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Looks at the link itself rather than its target, so a dangling symbolic link counts as existing.
bool pathExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

/// A name for comparing paths: absolute, with the symbolic links of its existing part resolved.
fs::path identity(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return p.lexically_normal();
    // Works for outputs that do not exist yet: the existing part is resolved and the rest is only
    // normalised, so "out/../a.bmp" and "a.bmp" compare equal when `out` is a plain folder.
    fs::path canon = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : canon;
}

/// Where the outputs of one kind (the result or the matte) go.
struct Destination {
    // When true, `path` is a folder and each input's own name is added to it; when false, `path`
    // is the output file itself.
    bool folder = false;
    fs::path path;
    ImageFormat format = ImageFormat::Bmp;
};

// Decides how `text` (the value of -o or --matte) serves `count` inputs; sets `error` when it
// cannot.
Destination destinationFor(const std::string& text, std::size_t count, const std::string& option,
                           ImageFormat folderFormat, bool needsPng, std::string& error) {
    Destination d;
    d.path = fs::path(text);
    const bool dir = isDirectory(d.path);
    // An existing folder wins over the look of the name, so a folder called "cut.png" is used as a
    // folder. A new name without a known extension is an error here, not a new folder, unless it
    // ends with a separator.
    if (count == 1 && !dir && !endsWithSeparator(text)) {
        std::optional<ImageFormat> f = formatOfName(d.path);
        if (!f) {
            error = option + " '" + escapeForMessage(text) +
                    "' must end in .bmp, .png, .tif, .tiff or .webp, or name a folder";
        } else if (needsPng && !hasAlphaChannel(*f)) {
            error = "--alpha needs transparency, which BMP cannot hold: " + option + " '" +
                    escapeForMessage(text) + "' must end in .png, .tif, .tiff or .webp";
        } else {
            d.format = *f;
        }
        return d;
    }
    if (count > 1 && !dir) {
        if (pathExists(d.path)) {
            error = "with several inputs " + option + " must name a folder, and '" +
                    escapeForMessage(text) + "' is a file";
            return d;
        }
        // With several inputs, a new name "out" or "out.png/" passes as a folder, while "out.png"
        // is refused as a probable slip.
        if (!endsWithSeparator(text) && formatOfName(d.path)) {
            error = "with several inputs " + option + " must name a folder, and '" +
                    escapeForMessage(text) +
                    "' looks like a file name (end it with / to use it as a folder)";
            return d;
        }
    }
    d.folder = true;
    d.format = folderFormat;
    return d;
}

fs::path outputIn(const Destination& d, const fs::path& character) {
    if (!d.folder) return d.path;
    // stem() drops only the last extension and += appends without a separator, so "hero.v2.bmp"
    // written as PNG becomes "hero.v2.png". The input's folder is dropped too, so "a/x.bmp" and
    // "b/x.bmp" lead to the same output, which planOutputs catches.
    fs::path name = character.filename().stem();
    name += extensionFor(d.format);
    return d.path / name;
}

}  // namespace

std::optional<ImageFormat> formatOfName(const fs::path& path) {
    std::string ext = lowerAscii(path.extension().string());
    (void)ext;
    return formatOfExtension(path);
}

std::string displayPath(const fs::path& path) { return escapeForMessage(path.string()); }

OutputPlan planOutputs(const CliOptions& options) {
    OutputPlan plan;
    const std::size_t count = options.characters.size();
    const std::optional<ImageFormat> chosen = options.format.folderFormat;
    // destinationFor checks transparency only for a single file's extension, so a format chosen
    // for a folder has to be checked here.
    if (chosen && options.alpha && !hasAlphaChannel(*chosen)) {
        plan.usageError = "--alpha needs transparency, which BMP cannot hold: choose --format "
                          "png, tif or webp";
        return plan;
    }
    // Photo mode's outputs carry a soft alpha: PNG is their natural form in a folder.
    const bool png = options.alpha || options.photo;
    Destination result =
        destinationFor(options.output, count, "-o",
                       chosen.value_or(png ? ImageFormat::Png : ImageFormat::Bmp),
                       options.alpha, plan.usageError);
    std::optional<Destination> matte;
    // Skipped after an error, so that the first message is not replaced. The matte is a grey
    // picture without alpha, which is why BMP is allowed for it even with --alpha.
    if (options.matte && plan.usageError.empty()) {
        matte = destinationFor(*options.matte, count, "--matte",
                               chosen.value_or(options.photo ? ImageFormat::Png : ImageFormat::Bmp),
                               false, plan.usageError);
    }
    // Compares formats, not spellings, so --format tiff agrees with an output named "x.tif".
    if (plan.usageError.empty() && chosen && !result.folder && result.format != *chosen) {
        plan.usageError = "--format " + formatName(*chosen) + " contradicts the output name '" +
                          escapeForMessage(options.output) + "' (" + formatName(result.format) +
                          "); --format is for a folder output";
    }
    if (plan.usageError.empty())
        plan.usageError = checkFormatOptions(result.format, options.format);
    if (!plan.usageError.empty()) return plan;
    if (result.folder) plan.folders.push_back(result.path);
    // The matte's folder is listed only if it differs from the result's, even when the two are
    // spelled differently.
    if (matte && matte->folder && identity(matte->path) != identity(result.path))
        plan.folders.push_back(matte->path);

    // Every input that exists, by identity, so that no output can land on one.
    std::map<fs::path, std::string> inputs;
    auto noteInput = [&](const std::string& text) {
        fs::path p(text);
        // An input that does not exist cannot be overwritten and is left out. For two spellings of
        // one file, emplace keeps the first for the message.
        if (pathExists(p)) inputs.emplace(identity(p), text);
    };
    noteInput(options.background);
    for (const std::string& c : options.characters) noteInput(c);

    std::map<fs::path, std::string> taken;  // output identity -> the input it belongs to
    for (const std::string& text : options.characters) {
        PlannedInput in;
        in.character = fs::path(text);
        in.result = {outputIn(result, in.character), result.format};
        if (matte) in.matte = OutputTarget{outputIn(*matte, in.character), matte->format};
        // A path such as "dir/" has no file name to derive an output from. It is refused before it
        // can claim a path.
        if (in.character.filename().empty()) {
            in.refusal = "not a file name";
            plan.inputs.push_back(std::move(in));
            continue;
        }
        std::vector<const OutputTarget*> targets{&in.result};
        if (in.matte) targets.push_back(&*in.matte);
        std::vector<fs::path> ids;
        // The result comes first, so its identity is already in `ids` when the matte is compared
        // with it. The first clash ends the loop and supplies the refusal.
        for (const OutputTarget* t : targets) {
            fs::path id = identity(t->path);
            auto hitInput = inputs.find(id);
            auto hitOutput = taken.find(id);
            if (hitInput != inputs.end()) {
                in.refusal = "its output '" + displayPath(t->path) + "' is the input file '" +
                             escapeForMessage(hitInput->second) + "'; refusing to overwrite it";
            } else if (hitOutput != taken.end()) {
                in.refusal = "its output '" + displayPath(t->path) + "' is also the output of '" +
                             escapeForMessage(hitOutput->second) +
                             "'; skipped so that it is not overwritten";
            } else if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
                in.refusal =
                    "its matte and its output are the same file '" + displayPath(t->path) + "'";
            }
            if (!in.refusal.empty()) break;
            ids.push_back(id);
        }
        // Paths are claimed only once both targets have passed, so a refused input blocks no later
        // one. With "a/x.bmp" and "b/x.bmp" going to one folder, the first claims the output and
        // the second is refused.
        if (in.refusal.empty()) {
            for (const fs::path& id : ids) taken.emplace(id, text);
        }
        plan.inputs.push_back(std::move(in));
    }
    return plan;
}

}  // namespace zorvane::cli
