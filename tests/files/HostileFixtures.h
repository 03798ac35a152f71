// Files whose headers promise more than their data holds, and the well-formed files closest to
// them (the best compression each format allows), built byte by byte.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

namespace zorvane::test {

inline void put16le(QByteArray& b, qsizetype at, unsigned v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char((v >> 8) & 0xFF);
}
inline void put16be(QByteArray& b, qsizetype at, unsigned v) {
    b[at] = char((v >> 8) & 0xFF);
    b[at + 1] = char(v & 0xFF);
}
inline void put32le(QByteArray& b, qsizetype at, std::uint32_t v) {
    put16le(b, at, v & 0xFFFF);
    put16le(b, at + 2, v >> 16);
}
inline void put32be(QByteArray& b, qsizetype at, std::uint32_t v) {
    put16be(b, at, v >> 16);
    put16be(b, at + 2, v & 0xFFFF);
}

/// An 8- or 4-bit run-length BMP of w x h with a two-colour table (black, then 0x102030) and
/// the given pixel data.
inline QByteArray runLengthBmp(int w, int h, int bits, const QByteArray& data) {
    QByteArray b(54 + 8, '\0');
    b[0] = 'B';
    b[1] = 'M';
    put32le(b, 10, 54 + 8);
    put32le(b, 14, 40);
    put32le(b, 18, std::uint32_t(w));
    put32le(b, 22, std::uint32_t(h));
    put16le(b, 26, 1);
    put16le(b, 28, unsigned(bits));
    put32le(b, 30, bits == 8 ? 1 : 2);
    put32le(b, 34, std::uint32_t(data.size()));
    put32le(b, 46, 2);
    put32le(b, 58, 0x102030);
    b.append(data);
    put32le(b, 2, std::uint32_t(b.size()));
    return b;
}

/// `times` copies of `unit`.
inline QByteArray repeated(const QByteArray& unit, qsizetype times) {
    QByteArray out;
    out.reserve(unit.size() * times);
    for (qsizetype i = 0; i < times; ++i) out.append(unit);
    return out;
}

/// LZW codes for `indices` at `minCodeSize`, as a GIF encoder with the best compression writes
/// them: one clear code, the table filled up to 4096 entries and then kept (no further clear),
/// the end code.
inline std::vector<unsigned> lzwCodes(int minCodeSize, const std::vector<std::uint8_t>& indices) {
    const unsigned clear = 1u << minCodeSize;
    std::vector<unsigned> codes{clear};
    std::unordered_map<std::uint32_t, unsigned> table;
    unsigned next = clear + 2;
    int current = -1;
    for (const std::uint8_t c : indices) {
        if (current < 0) {
            current = c;
            continue;
        }
        const std::uint32_t key = (std::uint32_t(current) << 8) | c;
        if (const auto found = table.find(key); found != table.end()) {
            current = int(found->second);
            continue;
        }
        codes.push_back(unsigned(current));
        if (next < 4096) table[key] = next++;
        current = c;
    }
    if (current >= 0) codes.push_back(unsigned(current));
    codes.push_back(clear + 1);
    return codes;
}

/// Packs `codes` into GIF data sub-blocks, widening the codes as a decoder does.
inline QByteArray packLzw(int minCodeSize, const std::vector<unsigned>& codes) {
    const unsigned clear = 1u << minCodeSize;
    QByteArray data;
    std::uint64_t acc = 0;
    int bits = 0, size = minCodeSize + 1;
    unsigned next = clear + 2;
    bool first = true;
    for (const unsigned c : codes) {
        acc |= std::uint64_t(c) << bits;
        bits += size;
        while (bits >= 8) {
            data.append(char(acc & 0xFF));
            acc >>= 8;
            bits -= 8;
        }
        if (c == clear) {
            size = minCodeSize + 1;
            next = clear + 2;
            first = true;
            continue;
        }
        if (!first && next < 4096) {
            ++next;
            if (next == (1u << size) && size < 12) ++size;
        }
        first = false;
    }
    if (bits > 0) data.append(char(acc & 0xFF));
    QByteArray blocks;
    for (qsizetype i = 0; i < data.size(); i += 255) {
        const qsizetype n = std::min<qsizetype>(255, data.size() - i);
        blocks.append(char(n)).append(data.mid(i, n));
    }
    return blocks.append('\0');
}

/// A GIF89a file: a screen of screenW x screenH with a global table of 2^tableBits grey
/// entries, one frame of frameW x frameH at (0, 0), the frame's LZW minimum code size byte as
/// given and `blocks` (the data sub-blocks with their terminator) after it.
inline QByteArray gifFile(int screenW, int screenH, int frameW, int frameH, int tableBits,
                          int minCodeSize, const QByteArray& blocks) {
    QByteArray b("GIF89a");
    b.append(QByteArray(7, '\0'));
    put16le(b, 6, unsigned(screenW));
    put16le(b, 8, unsigned(screenH));
    b[10] = char(0x80 | (tableBits - 1));
    for (int i = 0; i < (1 << tableBits); ++i) {
        const char v = char(i * 255 / ((1 << tableBits) - 1));
        b.append(v).append(v).append(v);
    }
    QByteArray descriptor(10, '\0');
    descriptor[0] = 0x2C;
    put16le(descriptor, 5, unsigned(frameW));
    put16le(descriptor, 7, unsigned(frameH));
    b.append(descriptor).append(char(minCodeSize)).append(blocks);
    return b.append(char(0x3B));
}

/// A picture of one colour in `format` written by Qt's writer; for "jpeg", `progressive` and
/// `optimised` (Huffman tables fitted to the picture: the least data per block) as asked.
inline QByteArray solidWithQt(int w, int h, QImage::Format pixelFormat, const char* format,
                              bool progressive = false, bool optimised = false) {
    QImage image(w, h, pixelFormat);
    image.fill(pixelFormat == QImage::Format_Grayscale8 ? QColor(90, 90, 90) : QColor(40, 90, 200));
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    writer.setOptimizedWrite(optimised);
    if (QByteArray(format) == "png") writer.setCompression(9);
    writer.write(image);
    return buffer.data();
}

/// `jpeg` (with a baseline or progressive frame header) changed: the frame marker to `marker`, the
/// sample precision to `precision`, the size to w x h.
inline QByteArray jpegWithFrame(QByteArray jpeg, int marker, int precision, int w, int h) {
    qsizetype sof = jpeg.indexOf("\xFF\xC0");
    if (sof < 0) sof = jpeg.indexOf("\xFF\xC2");
    if (sof < 0) return {};
    jpeg[sof + 1] = char(marker);
    jpeg[sof + 4] = char(precision);
    put16be(jpeg, sof + 5, unsigned(h));
    put16be(jpeg, sof + 7, unsigned(w));
    return jpeg;
}

inline std::uint32_t crc32(const QByteArray& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        crc ^= std::uint8_t(ch);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline QByteArray pngChunk(const char* type, const QByteArray& data) {
    QByteArray c(4, '\0');
    put32be(c, 0, std::uint32_t(data.size()));
    const QByteArray body = QByteArray(type, 4) + data;
    QByteArray crc(4, '\0');
    put32be(crc, 0, crc32(body));
    return c + body + crc;
}

/// A PNG of w x h (8 bits per sample, colour type `colourType`: 0 grey, 2 RGB, 3 palette, 6
/// RGBA) whose image data holds `rows` rows of one colour, or all rows when `rows` is h.
inline QByteArray pngOfRows(int w, int h, int colourType, int rows) {
    const int channels = colourType == 2 ? 3 : colourType == 6 ? 4 : 1;
    QByteArray header(13, '\0');
    put32be(header, 0, std::uint32_t(w));
    put32be(header, 4, std::uint32_t(h));
    header[8] = 8;
    header[9] = char(colourType);
    QByteArray row = QByteArray(1, '\0') + QByteArray(qsizetype(w) * channels, char(1));
    const QByteArray zlib = qCompress(repeated(row, rows), 9).mid(4);  // without Qt's length
    QByteArray png("\x89PNG\r\n\x1A\n", 8);
    png += pngChunk("IHDR", header);
    if (colourType == 3) png += pngChunk("PLTE", QByteArray("\x10\x20\x30\x40\x50\x60", 6));
    return png + pngChunk("IDAT", zlib) + pngChunk("IEND", {});
}

}  // namespace zorvane::test
