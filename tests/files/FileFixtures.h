// Image files made by the tests themselves, byte by byte where the exact layout matters.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QString>

#include "Raster.h"

namespace zorvane::test {

inline void put16(QByteArray& b, qsizetype at, std::uint32_t v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char((v >> 8) & 0xFF);
}
inline void put32(QByteArray& b, qsizetype at, std::uint32_t v) {
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}

/// A BMP file of `image` with the given bits per pixel (24 or 32), information header size
/// (40, 108 or 124) and row order. 32-bit files with a header above 40 carry bit-field masks
/// and put `fourth` into the unused byte.
inline QByteArray makeBmp(const Raster& image, int bits, int infoSize = 40, bool topDown = false,
                          std::uint8_t fourth = 0) {
    const int w = image.width(), h = image.height();
    const int stride = ((w * bits + 31) / 32) * 4;
    const int offset = 14 + infoSize;
    QByteArray b(offset + stride * h, '\0');
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, std::uint32_t(b.size()));
    put32(b, 10, std::uint32_t(offset));
    put32(b, 14, std::uint32_t(infoSize));
    put32(b, 18, std::uint32_t(w));
    put32(b, 22, std::uint32_t(topDown ? -h : h));
    put16(b, 26, 1);
    put16(b, 28, std::uint32_t(bits));
    const bool fields = bits == 32 && infoSize > 40;
    put32(b, 30, fields ? 3 : 0);
    put32(b, 34, std::uint32_t(stride * h));
    if (fields) {
        put32(b, 54, 0x00FF0000);
        put32(b, 58, 0x0000FF00);
        put32(b, 62, 0x000000FF);
        put32(b, 66, 0x00000000);
    }
    for (int y = 0; y < h; ++y) {
        const int fileRow = topDown ? y : h - 1 - y;
        char* row = b.data() + offset + fileRow * stride;
        for (int x = 0; x < w; ++x) {
            const Pixel p = image.at(x, y);
            char* px = row + x * (bits / 8);
            px[0] = char(blueOf(p));
            px[1] = char(greenOf(p));
            px[2] = char(redOf(p));
            if (bits == 32) px[3] = char(fourth);
        }
    }
    return b;
}

/// An 8-bit palette BMP: `indices` row by row (top first), `palette` as 0xRRGGBB.
inline QByteArray makeBmp8(int w, int h, const std::vector<std::uint8_t>& indices,
                           const std::vector<std::uint32_t>& palette) {
    const int stride = ((w * 8 + 31) / 32) * 4;
    const int offset = 14 + 40 + int(palette.size()) * 4;
    QByteArray b(offset + stride * h, '\0');
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, std::uint32_t(b.size()));
    put32(b, 10, std::uint32_t(offset));
    put32(b, 14, 40);
    put32(b, 18, std::uint32_t(w));
    put32(b, 22, std::uint32_t(h));
    put16(b, 26, 1);
    put16(b, 28, 8);
    put32(b, 46, std::uint32_t(palette.size()));
    for (std::size_t i = 0; i < palette.size(); ++i) put32(b, 54 + qsizetype(i) * 4, palette[i]);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b[offset + (h - 1 - y) * stride + x] = char(indices[std::size_t(y * w + x)]);
    return b;
}

/// A BMP file with any header form and pixel data given as stored.
struct BmpRecipe {
    int infoSize = 40;  // 12, 40, 64, 108, 124
    int width = 0;
    int height = 0;  // negative: top row first
    int bits = 24;
    std::uint32_t compression = 0;
    std::vector<std::uint32_t> palette;  // 0xRRGGBB
    std::uint32_t colourCount = 0;       // the header's count (0: all)
    std::vector<std::uint32_t> masks;    // red, green, blue: stored after or in the header
    QByteArray pixels;
};

inline QByteArray buildBmp(const BmpRecipe& s) {
    QByteArray b(14 + s.infoSize, '\0');
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 14, std::uint32_t(s.infoSize));
    if (s.infoSize == 12) {
        put16(b, 18, std::uint32_t(s.width));
        put16(b, 20, std::uint32_t(s.height));
        put16(b, 22, 1);
        put16(b, 24, std::uint32_t(s.bits));
    } else {
        put32(b, 18, std::uint32_t(s.width));
        put32(b, 22, std::uint32_t(s.height));
        put16(b, 26, 1);
        put16(b, 28, std::uint32_t(s.bits));
        put32(b, 30, s.compression);
        put32(b, 34, std::uint32_t(s.pixels.size()));
        put32(b, 46, s.colourCount);
        if (!s.masks.empty()) {
            if (s.infoSize == 40) b.resize(b.size() + 12);
            for (int i = 0; i < 3; ++i) put32(b, 54 + i * 4, s.masks[std::size_t(i)]);
        }
    }
    for (std::uint32_t c : s.palette) {
        b.append(char(c & 0xFF));
        b.append(char((c >> 8) & 0xFF));
        b.append(char((c >> 16) & 0xFF));
        if (s.infoSize != 12) b.append('\0');
    }
    put32(b, 10, std::uint32_t(b.size()));
    b.append(s.pixels);
    put32(b, 2, std::uint32_t(b.size()));
    return b;
}

/// Stored rows (bottom first, padded) of `bits`-bit values given top row first.
inline QByteArray packRows(int w, int h, int bits, const std::vector<std::uint32_t>& values) {
    const int stride = ((w * bits + 31) / 32) * 4;
    QByteArray out(stride * h, '\0');
    for (int y = 0; y < h; ++y) {
        char* row = out.data() + (h - 1 - y) * stride;
        for (int x = 0; x < w; ++x) {
            const std::uint32_t v = values[std::size_t(y * w + x)];
            if (bits < 8) {
                const int perByte = 8 / bits;
                const int shift = (perByte - 1 - x % perByte) * bits;
                row[x / perByte] = char(std::uint8_t(row[x / perByte]) | (v << shift));
            } else {
                for (int i = 0; i < bits / 8; ++i)
                    row[x * (bits / 8) + i] = char((v >> (8 * i)) & 0xFF);
            }
        }
    }
    return out;
}

/// A raster of w x h from 0xRRGGBB values, top row first.
inline Raster rasterOf(int w, int h, const std::vector<std::uint32_t>& rgb) {
    Raster r(w, h, 0);
    for (int i = 0; i < w * h; ++i) r.at(i % w, i / w) = rgb[std::size_t(i)] | 0xFF000000u;
    return r;
}

/// A GIF of frames of palette indices (row by row), each covering the rectangle frameX, frameY,
/// frameW x frameH of the w x h screen (the whole screen by default). `transparent` (if
/// not negative) is the transparent index of every frame. The LZW stream restarts its table
/// every two pixels so that every code stays three bits wide.
inline QByteArray makeGif(int w, int h, const std::vector<std::uint32_t>& palette4,
                          const std::vector<std::vector<std::uint8_t>>& frames,
                          int transparent = -1, int frameX = 0, int frameY = 0, int frameW = 0,
                          int frameH = 0) {
    if (frameW == 0) frameW = w;
    if (frameH == 0) frameH = h;
    QByteArray b("GIF89a");
    auto u16 = [&](int v) {
        b.append(char(v & 0xFF));
        b.append(char((v >> 8) & 0xFF));
    };
    u16(w);
    u16(h);
    b.append(char(0xF1));  // global colour table of 4 entries
    b.append('\0');
    b.append('\0');
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t c = i < int(palette4.size()) ? palette4[std::size_t(i)] : 0;
        b.append(char((c >> 16) & 0xFF));
        b.append(char((c >> 8) & 0xFF));
        b.append(char(c & 0xFF));
    }
    if (frames.size() > 1) {
        b.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    }
    for (const auto& frame : frames) {
        b.append("\x21\xF9\x04", 3);
        b.append(char(transparent >= 0 ? 0x09 : 0x08));  // restore to background; transparency
        u16(10);
        b.append(char(transparent >= 0 ? transparent : 0));
        b.append('\0');
        b.append(char(0x2C));
        u16(frameX);
        u16(frameY);
        u16(frameW);
        u16(frameH);
        b.append('\0');
        b.append(char(2));  // minimum code size: clear = 4, end = 5
        std::vector<std::uint8_t> data;
        std::uint32_t acc = 0;
        int nbits = 0;
        auto code = [&](std::uint32_t c) {
            acc |= c << nbits;
            nbits += 3;
            while (nbits >= 8) {
                data.push_back(std::uint8_t(acc & 0xFF));
                acc >>= 8;
                nbits -= 8;
            }
        };
        for (std::size_t i = 0; i < frame.size(); ++i) {
            if (i % 2 == 0) code(4);
            code(frame[i]);
        }
        code(5);
        if (nbits > 0) data.push_back(std::uint8_t(acc & 0xFF));
        for (std::size_t i = 0; i < data.size(); i += 255) {
            const std::size_t n = std::min<std::size_t>(255, data.size() - i);
            b.append(char(n));
            b.append(reinterpret_cast<const char*>(data.data() + i), qsizetype(n));
        }
        b.append('\0');
    }
    b.append(char(0x3B));
    return b;
}

/// `image` encoded by Qt's writer for `format` ("JPEG", "PNG").
inline QByteArray encodeWithQt(const QImage& image, const char* format, int quality = 95,
                               bool progressive = false) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(progressive);
    writer.write(image);
    return bytes;
}

inline QImage toQImage(const Raster& r) {
    QImage image(r.width(), r.height(), QImage::Format_RGB32);
    for (int y = 0; y < r.height(); ++y)
        for (int x = 0; x < r.width(); ++x) image.setPixel(x, y, r.at(x, y) | 0xFF000000u);
    return image;
}

inline bool writeBytes(const QByteArray& path, const QByteArray& bytes) {
    QFile f(QFile::decodeName(path));
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}
inline bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

inline QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/// A 3 x 2 image whose six colours differ in every channel, so that a swapped channel, a
/// flipped row or a shifted pixel shows.
inline Raster sixColours() {
    Raster r(3, 2, 0);
    const Pixel colours[6] = {
        makePixel(255, 0, 0, 0xFF),  makePixel(0, 255, 0, 0xFF),     makePixel(0, 0, 255, 0xFF),
        makePixel(10, 20, 30, 0xFF), makePixel(200, 150, 100, 0xFF), makePixel(1, 128, 254, 0xFF),
    };
    for (int i = 0; i < 6; ++i) r.at(i % 3, i / 3) = colours[i];
    return r;
}

}  // namespace zorvane::test
