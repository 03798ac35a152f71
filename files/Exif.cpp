// The JPEG header segments the command-line tool honours: EXIF orientation and the ICC profile.
#include <algorithm>
#include <map>

#include "FormatCodecs.h"

namespace zorvane::files {

namespace {

/// Reads the EXIF orientation from an APP1 payload after "Exif\0\0" (a TIFF structure).
int exifOrientation(const std::vector<std::uint8_t>& t) {
    // Every early exit gives 1, the value for an upright picture, so a malformed block never fails
    // the read. Eight bytes cover the byte order mark, the number 42 and the directory offset read
    // below.
    if (t.size() < 8) return 1;
    const bool little = t[0] == 'I' && t[1] == 'I';
    if (!little && !(t[0] == 'M' && t[1] == 'M')) return 1;
    const auto u16 = [&](std::size_t at) -> unsigned {
        return little ? t[at] | (t[at + 1] << 8) : (t[at] << 8) | t[at + 1];
    };
    const auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? std::uint32_t(u16(at)) | (std::uint32_t(u16(at + 2)) << 16)
                      : (std::uint32_t(u16(at)) << 16) | u16(at + 2);
    };
    if (u16(2) != 42) return 1;
    const std::uint32_t ifd = u32(4);
    if (std::uint64_t(ifd) + 2 > t.size()) return 1;
    const unsigned count = u16(ifd);
    for (unsigned i = 0; i < count; ++i) {
        // Entries are 12 bytes each and follow the two-byte count: with the directory at 8, entry
        // 1 starts at 8 + 2 + 12 = 22.
        const std::size_t e = std::size_t(ifd) + 2 + std::size_t(i) * 12;
        if (e + 12 > t.size()) return 1;
        if (u16(e) == 0x0112 && u16(e + 2) == 3 /* SHORT */ && u32(e + 4) >= 1) {
            // A SHORT fills the first two bytes of the four-byte value field in either byte order.
            // Read as 32 bits, a big-endian 6 (00 06 00 00) would come out as 393216.
            const unsigned v = u16(e + 8);
            return v >= 1 && v <= 8 ? int(v) : 1;
        }
    }
    return 1;
}

}  // namespace

// Walks the segments from marker to marker; a short read or a byte that is not 0xFF ends the walk,
// and what was gathered until then is still used.
JpegMetadata readJpegMetadata(const ByteSource& source) {
    JpegMetadata meta;
    std::map<unsigned, std::string> iccParts;  // sequence number -> part
    unsigned iccCount = 0;
    bool haveOrientation = false;
    std::uint64_t at = 2;  // after the start-of-image marker
    for (int segments = 0; segments < 10000; ++segments) {
        std::uint8_t m[4];
        if (source.readAt(at, m, 4) != 4 || m[0] != 0xFF) break;
        if (m[1] == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (m[1] == 0xDA || m[1] == 0xD9) break;  // the scan: no header segment follows
        if (m[1] == 0x01 || (m[1] >= 0xD0 && m[1] <= 0xD8)) {
            at += 2;
            continue;
        }
        const std::size_t length = std::size_t((m[2] << 8) | m[3]);
        // The length counts its own two bytes, so a smaller value would make `length - 2` below
        // wrap to a huge size.
        if (length < 2) break;
        if (m[1] == 0xE1 || m[1] == 0xE2) {
            std::vector<std::uint8_t> payload(length - 2);
            if (source.readAt(at + 4, payload.data(), payload.size()) !=
                std::int64_t(payload.size()))
                break;
            const auto startsWith = [&](const char* tag, std::size_t n) {
                return payload.size() >= n && std::equal(tag, tag + n, payload.begin());
            };
            if (m[1] == 0xE1 && !haveOrientation && startsWith("Exif\0\0", 6)) {
                meta.orientation = exifOrientation({payload.begin() + 6, payload.end()});
                // Set even when the block yielded 1, so a later Exif segment cannot override the
                // first.
                haveOrientation = true;
            } else if (m[1] == 0xE2 && startsWith("ICC_PROFILE\0", 12) && payload.size() >= 14) {
                const unsigned seq = payload[12], count = payload[13];
                // The first accepted part fixes the count, and parts stating another are ignored.
                // A repeated number keeps its first part, since emplace does not overwrite.
                if (seq >= 1 && seq <= count && (iccCount == 0 || iccCount == count)) {
                    iccCount = count;
                    iccParts.emplace(seq, std::string(payload.begin() + 14, payload.end()));
                }
            }
        }
        at += 2 + length;
    }
    // A profile counts only when every part is there.
    if (iccCount > 0 && iccParts.size() == iccCount) {
        // Keys lie within 1..iccCount and are distinct, so an equal size means no gap; the map
        // yields them in ascending order, however the file stored them.
        for (const auto& [seq, part] : iccParts) meta.icc += part;
    }
    return meta;
}

}  // namespace zorvane::files
