/*
 * Splits a numbered file name pattern into folder, prefix, padding width and suffix, then lists
 * the files on disk that fit it. Parsing touches no files; expansion matches each directory entry
 * against the literal parts, checks the digits left between them, and sorts by numeric value.
 */
#include "FramePattern.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

namespace zorvane::video {

namespace fs = std::filesystem;

std::optional<FramePattern> parseFramePattern(const fs::path& path) {
    const std::string name = path.filename().string();
    FramePattern p;
    p.folder = path.parent_path();
    // Literal characters go to the prefix until the number is met, then to the suffix.
    std::string* part = &p.prefix;
    bool found = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            *part += name[i];
            continue;
        }
        if (i + 1 < name.size() && name[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        if (found) return std::nullopt;
        std::size_t j = i + 1;
        int width = 0;
        // Padding needs the zero: "%04d" gives width 4, while "%4d" stops at the '4' and is
        // rejected, as is "%0d". Reading ends once width reaches 100, so a long run of digits
        // can't overflow it and fails the 'd' test instead.
        if (j < name.size() && name[j] == '0') {
            ++j;
            while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j])) &&
                   width < 100)
                width = width * 10 + (name[j++] - '0');
            if (width == 0) return std::nullopt;
        }
        if (j >= name.size() || name[j] != 'd') return std::nullopt;
        p.width = width;
        found = true;
        part = &p.suffix;
        i = j;
    }
    if (!found) return std::nullopt;
    return p;
}

std::vector<fs::path> expandFramePattern(const FramePattern& pattern) {
    std::vector<std::pair<unsigned long long, fs::path>> found;
    std::error_code ec;
    const fs::path folder = pattern.folder.empty() ? fs::path(".") : pattern.folder;
    // A folder that can't be opened gives an empty list, and an error midway ends the listing with
    // what was found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Leaves at least one character for the number and stops prefix and suffix from sharing
        // characters: "a1b" must not match prefix "a1" with suffix "1b".
        if (name.size() <= pattern.prefix.size() + pattern.suffix.size()) continue;
        if (name.compare(0, pattern.prefix.size(), pattern.prefix) != 0) continue;
        if (name.compare(name.size() - pattern.suffix.size(), pattern.suffix.size(),
                         pattern.suffix) != 0)
            continue;
        const std::string digits = name.substr(
            pattern.prefix.size(), name.size() - pattern.prefix.size() - pattern.suffix.size());
        // Eighteen digits always fit in unsigned long long, so std::stoull below can't throw.
        if (digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            }))
            continue;
        // The pattern's own spelling of the number: exactly its padding, or no leading zero.
        const bool padded = int(digits.size()) == pattern.width;
        // Numbers that outgrow the padding still match: for width 4, "12345" does but "00012"
        // doesn't. With width 0, "0" matches and "07" doesn't.
        const bool unpadded =
            int(digits.size()) > pattern.width && (digits.size() == 1 || digits[0] != '0');
        if (!padded && !unpadded) continue;
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        // Results keep the pattern's own form, so a pattern without a folder gives bare names, not
        // "./" paths.
        fs::path p = pattern.folder.empty() ? fs::path(name) : pattern.folder / name;
        found.emplace_back(std::stoull(digits), std::move(p));
    }
    // Orders by number first, so 10 comes after 9 even without padding.
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

}  // namespace zorvane::video
