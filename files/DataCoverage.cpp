#include "DataCoverage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace zorvane::files::coverage {

namespace {

/// Reads a file forward from an offset through a buffer of its own.
class ForwardReader {
  public:
    ForwardReader(detail::InputFile& file, std::uint64_t at) : file_(file), at_(at) {}
    bool byte(std::uint8_t& out) {
        if (next_ == end_) {
            const std::int64_t got = file_.readAt(at_, buffer_.data(), buffer_.size());
            if (got <= 0) return false;
            at_ += std::uint64_t(got);
            next_ = 0;
            end_ = std::size_t(got);
        }
        out = buffer_[next_++];
        return true;
    }
    bool bytes(std::uint8_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (!byte(out[i])) return false;
        return true;
    }
    bool u16be(unsigned& out) {
        std::uint8_t hi = 0, lo = 0;
        if (!byte(hi) || !byte(lo)) return false;
        out = (unsigned(hi) << 8) | lo;
        return true;
    }
    /// Moves ahead by `n` bytes; false at the end of the file.
    bool skip(std::uint64_t n) {
        const std::uint64_t buffered = end_ - next_;
        if (n <= buffered) {
            next_ += std::size_t(n);
            return true;
        }
        at_ += n - buffered;
        next_ = end_ = 0;
        return at_ <= file_.size();
    }

  private:
    detail::InputFile& file_;
    std::uint64_t at_;
    std::array<std::uint8_t, 1 << 16> buffer_{};
    std::size_t next_ = 0, end_ = 0;
};

Verdict damaged(const QString& detail) { return {Verdict::Kind::Damaged, detail}; }

// Data too short for the size its header claims; the verdict carries that size.
Verdict cannotFill(std::uint64_t dataBytes, std::uint32_t width, std::uint32_t height) {
    Verdict v = damaged(QStringLiteral("%1 bytes of image data cannot fill %2x%3 pixels")
                            .arg(dataBytes)
                            .arg(width)
                            .arg(height));
    v.width = width;
    v.height = height;
    return v;
}
Verdict unsupported(const QString& detail) { return {Verdict::Kind::Unsupported, detail}; }

std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

Verdict checkJpeg(detail::InputFile& file) {
    struct Component {
        unsigned id = 0, h = 1, v = 1;
        bool dcCoded = false;  // a progressive DC first scan codes it
    };
    ForwardReader in(file, 2);  // after the start-of-image marker
    bool haveFrame = false, progressive = false, arithmetic = false;
    unsigned width = 0, height = 0, hMax = 1, vMax = 1;
    std::vector<Component> components;
    const auto blocksOf = [&](const Component& c) {
        const std::uint64_t w = ceilDiv(std::uint64_t(width) * c.h, hMax);
        const std::uint64_t h = ceilDiv(std::uint64_t(height) * c.v, vMax);
        return ceilDiv(w, 8) * ceilDiv(h, 8);
    };
    std::uint64_t entropyBytes = 0, progressiveBits = 0;
    unsigned restartInterval = 0;  // MCUs between restart markers; 0: none
    std::uint8_t b = 0;
    int pending = -1;  // a marker the scan reader met, its bytes already read
    for (;;) {
        std::uint8_t marker = 0;
        if (pending >= 0) {
            marker = std::uint8_t(pending);
            pending = -1;
        } else {
            if (!in.byte(b) || b != 0xFF) break;  // the end, or damage the decoder reports
            bool more = true;
            do {
                more = in.byte(marker);
            } while (more && marker == 0xFF);  // fill bytes
            if (!more) break;
        }
        if (marker == 0xD9) break;  // end of image
        if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        unsigned length = 0;
        if (!in.u16be(length) || length < 2) break;
        const bool isFrame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (isFrame) {
            std::uint8_t head[6];
            if (haveFrame || length < 8 || !in.bytes(head, 6)) return {};  // libjpeg decides
            const unsigned type = marker - 0xC0u, precision = head[0];
            height = (unsigned(head[1]) << 8) | head[2];
            width = (unsigned(head[3]) << 8) | head[4];
            if (type == 3 || type == 7 || type == 11 || type == 15)
                return unsupported(QStringLiteral("lossless JPEG is not supported"));
            if (type == 5 || type == 6 || type == 13 || type == 14)
                return unsupported(QStringLiteral("hierarchical JPEG is not supported"));
            if (precision == 12 || precision == 16)
                return unsupported(QStringLiteral("%1-bit JPEG is not supported").arg(precision));
            if (precision != 8)
                return damaged(QStringLiteral("a sample precision of %1 bits").arg(precision));
            if (width == 0 || height == 0)
                return damaged(QStringLiteral("a frame of %1x%2 pixels").arg(width).arg(height));
            progressive = type == 2 || type == 10;
            arithmetic = type >= 9;
            const unsigned count = head[5];
            if (length != 8 + 3 * count) return {};
            for (unsigned i = 0; i < count; ++i) {
                std::uint8_t c[3];
                if (!in.bytes(c, 3)) return {};
                Component comp;
                comp.id = c[0];
                comp.h = c[1] >> 4;
                comp.v = c[1] & 15;
                if (comp.h < 1 || comp.h > 4 || comp.v < 1 || comp.v > 4) return {};
                hMax = std::max(hMax, comp.h);
                vMax = std::max(vMax, comp.v);
                components.push_back(comp);
            }
            haveFrame = true;
            continue;
        }
        if (marker == 0xDD && length == 4) {  // define restart interval
            if (!in.u16be(restartInterval)) break;
            continue;
        }
        if (marker != 0xDA) {
            if (!in.skip(length - 2)) break;
            continue;
        }
        // Start of scan: its header, then entropy-coded data up to the next marker other than
        // a restart marker (inside the data a 0xFF byte is followed by 0x00 or a restart).
        if (!haveFrame || length < 3) return {};
        std::vector<std::uint8_t> scan(length - 2);
        if (!in.bytes(scan.data(), scan.size())) break;
        const unsigned count = scan[0];
        if (scan.size() != 1 + 2 * count + 3) return {};
        const unsigned ss = scan[1 + 2 * count], ah = scan[3 + 2 * count] >> 4;
        if (progressive && ss == 0 && ah == 0) {
            for (unsigned i = 0; i < count; ++i) {
                for (Component& c : components) {
                    if (c.id != scan[1 + 2 * i] || c.dcCoded) continue;
                    c.dcCoded = true;
                    progressiveBits += blocksOf(c);  // at least one code bit per block
                }
            }
        }
        // With a restart interval, every whole interval but the last ends in a restart marker:
        // fewer markers mean the data ended inside the scan, whatever the entropy coder. That
        // holds for arithmetic coding too, which otherwise pads missing data without a word.
        std::uint64_t mcus = 0, restarts = 0;
        if (count == 1) {
            for (const Component& c : components)
                if (c.id == scan[1]) mcus = blocksOf(c);
        } else {
            mcus = ceilDiv(width, 8 * hMax) * ceilDiv(height, 8 * vMax);
        }
        while (pending < 0 && in.byte(b)) {
            if (b != 0xFF) {
                ++entropyBytes;
                continue;
            }
            std::uint8_t after = 0xFF;
            bool more = true;
            do {
                more = in.byte(after);
            } while (more && after == 0xFF);
            if (!more) break;
            if (after == 0x00 || (after >= 0xD0 && after <= 0xD7)) {
                entropyBytes += 2;
                restarts += after != 0x00;
                continue;
            }
            pending = after;  // a marker: the segment loop takes it
        }
        if (pending < 0) break;  // the file ends inside the scan
        if (restartInterval > 0 && mcus > 0 && restarts < (mcus - 1) / restartInterval) {
            Verdict v =
                damaged(QStringLiteral("the image data ends after %1 of %2 restart intervals")
                            .arg(restarts + 1)
                            .arg((mcus - 1) / restartInterval + 1));
            v.width = width;
            v.height = height;
            return v;
        }
    }
    if (!haveFrame || arithmetic) return {};
    std::uint64_t neededBits = progressiveBits;
    if (!progressive) {
        neededBits = 0;
        for (const Component& c : components) neededBits += 2 * blocksOf(c);
    }
    if (entropyBytes * 8 < neededBits) {
        return cannotFill(entropyBytes, width, height);
    }
    return {};
}

Verdict checkPng(detail::InputFile& file) {
    ForwardReader in(file, 8);  // after the signature
    std::uint8_t head[8 + 13];
    if (!in.bytes(head, sizeof head) || std::memcmp(head + 4, "IHDR", 4) != 0) return {};
    const auto u32be = [](const std::uint8_t* p) {
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
               (std::uint32_t(p[2]) << 8) | p[3];
    };
    if (u32be(head) != 13) return {};
    const std::uint32_t width = u32be(head + 8), height = u32be(head + 12);
    const unsigned depth = head[16], colourType = head[17];
    unsigned channels = 0;
    switch (colourType) {
        case 0:
        case 3:
            channels = 1;
            break;
        case 2:
            channels = 3;
            break;
        case 4:
            channels = 2;
            break;
        case 6:
            channels = 4;
            break;
        default:
            return {};  // libpng reports it
    }
    // Sizes of 0 or beyond 2^31 - 1 are invalid, and reported by libpng.
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu || depth == 0 ||
        depth > 16)
        return {};
    if (!in.skip(4)) return {};  // the header's check sum
    std::uint64_t dataBytes = 0;
    for (;;) {
        std::uint8_t chunk[8];
        if (!in.bytes(chunk, 8)) break;
        const std::uint32_t length = u32be(chunk);
        if (std::memcmp(chunk + 4, "IDAT", 4) == 0) dataBytes += length;
        if (std::memcmp(chunk + 4, "IEND", 4) == 0) break;
        if (!in.skip(std::uint64_t(length) + 4)) break;
    }
    // The pixels' bytes without the rows' filter bytes: fewer than any interlacing stores.
    const long double pixelBytes = (long double)width * height * channels * depth / 8.0L;
    if ((long double)dataBytes * 1032.0L + 1032.0L < pixelBytes) {
        return cannotFill(dataBytes, width, height);
    }
    return {};
}

Verdict checkGifFrame(detail::InputFile& file, std::uint64_t dataAt, std::uint64_t framePixels,
                      std::uint64_t screenPixels) {
    ForwardReader in(file, dataAt);
    std::uint8_t minSize = 0;
    if (!in.byte(minSize)) return {};  // cut short: the decoder finds that
    if (minSize < 2 || minSize > 8)
        return damaged(QStringLiteral("an LZW code size of %1").arg(minSize));

    // The data sub-blocks as one stream of codes, least significant bit first.
    unsigned blockLeft = 0;
    bool dataEnded = false;
    std::uint32_t bits = 0;
    int bitCount = 0;
    const auto code = [&](int size, unsigned& out) {
        while (bitCount < size) {
            std::uint8_t byte = 0;
            if (blockLeft == 0) {
                if (dataEnded || !in.byte(byte) || byte == 0) {
                    dataEnded = true;
                    return false;
                }
                blockLeft = byte;
            }
            if (!in.byte(byte)) {
                dataEnded = true;
                return false;
            }
            --blockLeft;
            bits |= std::uint32_t(byte) << bitCount;
            bitCount += 8;
        }
        out = bits & ((1u << size) - 1);
        bits >>= size;
        bitCount -= size;
        return true;
    };

    // Only the length of each table entry's string is kept.
    const unsigned clear = 1u << minSize, end = clear + 1;
    std::vector<std::uint32_t> length(4096, 1);
    unsigned next = clear + 2;
    int size = minSize + 1;
    int previous = -1;
    std::uint64_t pixels = 0;
    unsigned c = 0;
    while (pixels < framePixels && code(size, c)) {
        if (c == clear) {
            next = clear + 2;
            size = minSize + 1;
            previous = -1;
            continue;
        }
        if (c == end) break;
        std::uint32_t produced = 0;
        if (previous < 0) {
            if (c >= clear) break;  // a first code must be a colour
            produced = 1;
        } else if (c < next) {
            produced = length[c];
        } else if (c == next) {
            produced = length[std::size_t(previous)] + 1;
        } else {
            break;  // a code not in the table yet
        }
        pixels += produced;
        if (previous >= 0 && next < 4096) {
            length[next] = length[std::size_t(previous)] + 1;
            ++next;
            if (next == (1u << size) && size < 12) ++size;
        }
        previous = int(c);
    }
    if (pixels == 0) return damaged(QStringLiteral("the first frame's data holds no pixels"));
    const std::uint64_t area = std::max(screenPixels, framePixels);
    const std::uint64_t stored = std::min(pixels, framePixels);
    if (area - stored > kMaxUnstoredPixels) {
        return damaged(
            QStringLiteral("the data fills %1 of the picture's %2 pixels").arg(stored).arg(area));
    }
    return {};
}

}  // namespace zorvane::files::coverage
