// Writes the seed corpora of the fuzz targets: small, valid inputs of every layout the targets
// read, so that fuzzing starts from deep inside each parser. Run by fuzz/make-seeds.sh; its
// output is committed under fuzz/seeds/.
//
// The BMP and GIF files are assembled byte by byte here (every header layout, bit depth and
// compression our readers meet); JPEG files come from Qt's writer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Set once by main() before the first put() call; put() builds the path of each seed it writes
// from it.
fs::path outRoot;

// Creates the target's folder when it is absent and replaces a file of the same name, so a
// repeated run gives the same files. Seeds whose names are no longer written stay in the folder.
void put(const std::string& target, const std::string& name, const Bytes& bytes) {
    fs::path dir = outRoot / target;
    fs::create_directories(dir);
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Low byte first, as BMP and GIF store their integers: 0x0102 becomes 02 01. The casts drop all
// bits above the sixteenth.
void le16(Bytes& b, unsigned v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void le32(Bytes& b, std::uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}

// The test picture: 5 x 3, four colours, so that every bit depth can hold it.
constexpr int kW = 5, kH = 3;
// Red, green, blue. Black and white come first because a 1-bit picture can only refer to entries 0
// and 1.
constexpr std::uint8_t kRgb[4][3] = {{0, 0, 0}, {255, 255, 255}, {200, 40, 10}, {10, 120, 250}};
// Gives rows 0 1 2 3 0, then 2 3 0 1 2, then 0 1 2 3 0. Neighbours in a row always differ, so a
// shifted or swapped pixel shows.
int colourAt(int x, int y) { return (x + 2 * y) % 4; }

// The fields must fit each other, since bmp() does not check them: RLE8 needs 8 bits, RLE4 needs
// 4. A 12-byte header has no way to mark a top-down picture, so topDown must stay false there.
struct BmpLayout {
    int headerSize = 40;  // 12 (core), 40, 108 or 124
    int bitCount = 24;
    int compression = 0;  // 0 none, 1 RLE8, 2 RLE4, 3 bitfields
    bool topDown = false;
    // Red, green, blue. They are written to the file, but the pixel packing looks only at the
    // green mask, to tell 5-6-5 from 5-5-5; other masks would not move the channels.
    std::uint32_t masks[3] = {0, 0, 0};
};

// Builds the pixels first, then the header with masks and palette, and the 14-byte file header
// last, because the headers hold the sizes of what follows them.
Bytes bmp(const BmpLayout& l) {
    const bool indexed = l.bitCount <= 8;
    const int paletteEntries = indexed ? (1 << l.bitCount) : 0;
    const int paletteEntrySize = l.headerSize == 12 ? 3 : 4;
    // A 40-byte header has no room for the masks, so they follow it; the longer headers hold them
    // inside and must not repeat them.
    const bool maskAfterHeader = l.compression == 3 && l.headerSize == 40;

    Bytes pixels;
    if (l.compression == 1 || l.compression == 2) {
        for (int row = 0; row < kH; ++row) {
            int y = l.topDown ? row : kH - 1 - row;
            if (l.compression == 1) {
                // Two encoded runs of one pixel, then the rest as an absolute run.
                for (int x = 0; x < 2; ++x) {
                    pixels.push_back(1);
                    pixels.push_back(std::uint8_t(colourAt(x, y)));
                }
                // A zero byte and a count open an absolute run. The count must be at least 3, as
                // 0, 1 and 2 after a zero are escapes; kW - 2 is exactly 3, so a narrower picture
                // would break the stream.
                pixels.push_back(0);
                pixels.push_back(kW - 2);
                for (int x = 2; x < kW; ++x) pixels.push_back(std::uint8_t(colourAt(x, y)));
                // Absolute runs are padded to an even number of bytes: three index bytes need one
                // more.
                if ((kW - 2) % 2) pixels.push_back(0);
            } else {
                // The whole row as one absolute run. The count is in pixels, not bytes: row 0
                // becomes 00 05 01 23 00, then a padding byte since three data bytes are odd.
                pixels.push_back(0);
                pixels.push_back(kW);
                for (int x = 0; x < kW; x += 2) {
                    int hi = colourAt(x, y), lo = x + 1 < kW ? colourAt(x + 1, y) : 0;
                    pixels.push_back(std::uint8_t((hi << 4) | lo));
                }
                if (((kW + 1) / 2) % 2) pixels.push_back(0);
            }
            pixels.push_back(0);
            pixels.push_back(0);  // end of line
        }
        pixels.push_back(0);
        pixels.push_back(1);  // end of bitmap
    } else {
        // Rows are padded to a multiple of 4 bytes: at 24 bits, 5 pixels take 15 bytes and the
        // stride is 16; at 1 bit the row still takes 4.
        const int stride = ((kW * l.bitCount + 31) / 32) * 4;
        for (int row = 0; row < kH; ++row) {
            int y = l.topDown ? row : kH - 1 - row;
            Bytes line(std::size_t(stride), 0);
            for (int x = 0; x < kW; ++x) {
                int c = colourAt(x, y);
                const std::uint8_t* rgb = kRgb[c];
                switch (l.bitCount) {
                    case 1:
                        // The leftmost pixel is the highest bit. Only the low bit of the colour is
                        // kept, so colours 2 and 3 turn into 0 and 1; expectPicture() is told so
                        // through its `colours` argument.
                        line[x / 8] |= std::uint8_t((c & 1) << (7 - x % 8));
                        break;  // 2 colours
                    case 4:
                        // The left pixel of each pair goes into the high half of the byte.
                        line[x / 2] |= std::uint8_t(c << (x % 2 ? 0 : 4));
                        break;
                    case 8:
                        line[x] = std::uint8_t(c);
                        break;
                    case 16: {
                        // The third colour, 200 40 10, packs to 0xC941 as 5-6-5 and to 0x64A1 as
                        // 5-5-5, the layout a reader assumes without masks.
                        bool is565 = l.compression == 3 && l.masks[1] == 0x07E0;
                        unsigned v =
                            is565 ? ((rgb[0] >> 3) << 11) | ((rgb[1] >> 2) << 5) | (rgb[2] >> 3)
                                  : ((rgb[0] >> 3) << 10) | ((rgb[1] >> 3) << 5) | (rgb[2] >> 3);
                        line[2 * x] = std::uint8_t(v);
                        line[2 * x + 1] = std::uint8_t(v >> 8);
                        break;
                    }
                    case 24:
                        line[3 * x] = rgb[2];
                        line[3 * x + 1] = rgb[1];
                        line[3 * x + 2] = rgb[0];
                        break;
                    case 32:
                        line[4 * x] = rgb[2];
                        line[4 * x + 1] = rgb[1];
                        line[4 * x + 2] = rgb[0];
                        line[4 * x + 3] = 0xFF;
                        break;
                }
            }
            pixels.insert(pixels.end(), line.begin(), line.end());
        }
    }

    Bytes info;
    if (l.headerSize == 12) {
        le32(info, 12);
        le16(info, kW);
        le16(info, kH);
        le16(info, 1);
        le16(info, unsigned(l.bitCount));
    } else {
        le32(info, std::uint32_t(l.headerSize));
        le32(info, kW);
        // A negative height marks rows stored from the top; -3 is written as 0xFFFFFFFD.
        le32(info, std::uint32_t(l.topDown ? -kH : kH));
        le16(info, 1);
        le16(info, unsigned(l.bitCount));
        le32(info, std::uint32_t(l.compression));
        le32(info, std::uint32_t(pixels.size()));
        le32(info, 2835);
        le32(info, 2835);
        // Zero colours used means a full palette, which is why 1 << bitCount entries are written
        // below even though the picture needs four.
        le32(info, 0);
        le32(info, 0);
        if (l.headerSize > 40) {
            for (std::uint32_t m : l.masks) le32(info, m);
            le32(info, l.bitCount == 32 ? 0xFF000000u : 0);  // alpha mask
            // The zero fill up to the declared size works because `info` holds nothing but the
            // header yet; masks and palette must be added after it.
            le32(info, 0x73524742);                          // 'sRGB'
            while (int(info.size()) < l.headerSize) info.push_back(0);
        }
    }
    if (maskAfterHeader) {
        for (std::uint32_t m : l.masks) le32(info, m);
    }
    // Entries are blue, green, red, plus a zero byte except after the 12-byte header. The four
    // colours repeat, so each possible index has a defined colour.
    for (int i = 0; i < paletteEntries; ++i) {
        const std::uint8_t* rgb = kRgb[i % 4];
        info.push_back(rgb[2]);
        info.push_back(rgb[1]);
        info.push_back(rgb[0]);
        if (paletteEntrySize == 4) info.push_back(0);
    }

    Bytes file;
    file.push_back('B');
    file.push_back('M');
    le32(file, std::uint32_t(14 + info.size() + pixels.size()));
    le32(file, 0);
    // Offset of the pixels from the start of the file: 54 for a plain 24-bit picture, 1078 for an
    // 8-bit one with its 256 entries of 4 bytes.
    le32(file, std::uint32_t(14 + info.size()));
    file.insert(file.end(), info.begin(), info.end());
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
}

// LZW for a 4-colour GIF with codes kept at 3 bits: a clear code after every two literals
// stops the code table from growing, so no real compression is needed to make a valid stream.
Bytes gifImageData(const std::vector<int>& indices) {
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    // Codes are packed from the lowest bit up. At most 7 bits wait between calls, so `acc` never
    // holds more than 10.
    auto code = [&](int c) {
        acc |= std::uint32_t(c) << bits;
        bits += 3;
        while (bits >= 8) {
            out.push_back(std::uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    };
    const int clear = 4, end = 5;
    code(clear);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        code(indices[i]);
        // A third literal in a row would fill the table up to code 7 and make the decoder read
        // 4-bit codes. No clear code is added after the last index, where the end code follows.
        if (i % 2 == 1 && i + 1 < indices.size()) code(clear);
    }
    code(end);
    if (bits > 0) out.push_back(std::uint8_t(acc));
    Bytes blocks;
    blocks.push_back(2);  // minimum code size
    // Data goes out in blocks of at most 255 bytes, each led by its length, and a zero length ends
    // them. The 15 pixels make 24 codes, or 72 bits, hence a single block of 9 bytes.
    for (std::size_t i = 0; i < out.size(); i += 255) {
        std::size_t n = std::min<std::size_t>(255, out.size() - i);
        blocks.push_back(std::uint8_t(n));
        blocks.insert(blocks.end(), out.begin() + std::ptrdiff_t(i),
                      out.begin() + std::ptrdiff_t(i + n));
    }
    blocks.push_back(0);
    return blocks;
}

Bytes gif(int frames, bool interlaced, bool localPalette) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    le16(b, kW);
    le16(b, kH);
    b.push_back(localPalette ? 0x00 : 0x81);  // global palette of 4 entries
    b.push_back(0);
    b.push_back(0);
    auto palette = [&b] {
        for (const auto& rgb : kRgb) b.insert(b.end(), rgb, rgb + 3);
    };
    if (!localPalette) palette();
    // The looping extension, with a repeat count of 0 for endless; a single frame does without it.
    if (frames > 1) {
        const std::uint8_t loop[] = {0x21, 0xFF, 11,  'N', 'E', 'T', 'S', 'C', 'A', 'P',
                                     'E',  '2',  '.', '0', 3,   1,   0,   0,   0};
        b.insert(b.end(), loop, loop + sizeof loop);
    }
    for (int f = 0; f < frames; ++f) {
        const std::uint8_t control[] = {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0};
        b.insert(b.end(), control, control + sizeof control);
        b.push_back(0x2C);
        le16(b, 0);
        le16(b, 0);
        le16(b, kW);
        le16(b, kH);
        // 0x81 announces a local palette of 4 entries, 0x40 interlaced rows; both together give
        // 0xC1.
        b.push_back(std::uint8_t((localPalette ? 0x81 : 0) | (interlaced ? 0x40 : 0)));
        if (localPalette) palette();
        // Interlaced rows come in four passes: every 8th row from 0, from 4, every 4th from 2,
        // every 2nd from 1.
        std::vector<int> rows;
        // With three rows the order is 0, 2, 1; the pass starting at row 4 is empty.
        if (interlaced) {
            for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
                for (int y = start; y < kH; y += step) rows.push_back(y);
        } else {
            for (int y = 0; y < kH; ++y) rows.push_back(y);
        }
        // Each frame moves the colours on by one, so frames differ, while frame 0 is the plain
        // test picture that expectPicture() compares.
        std::vector<int> idx;
        for (int y : rows)
            for (int x = 0; x < kW; ++x) idx.push_back((colourAt(x, y) + f) % 4);
        Bytes data = gifImageData(idx);
        b.insert(b.end(), data.begin(), data.end());
    }
    b.push_back(0x3B);
    return b;
}

// Encodes a gradient instead of the four-colour picture, so expectPicture() does not apply to it.
// Blue wraps past 255 in larger pictures: x ^ y = 16 gives 256, stored as 0.
Bytes jpeg(int w, int h, bool grey, bool progressive, int quality) {
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, (x ^ y) * 16));
    if (grey) img = img.convertToFormat(QImage::Format_Grayscale8);
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    QImageWriter writer(&buf, "jpeg");
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(progressive);
    writer.write(img);
    const QByteArray& a = buf.data();
    return Bytes(a.begin(), a.end());
}

// A seed that does not decode would start the fuzzer from nowhere: check each with Qt's reader.
int invalidSeeds = 0;
// A failed decode gives an empty image, whose size mismatch keeps both loops from reading pixels.
// A mismatch is reported and counted rather than ending the run, so one run lists all the bad
// seeds it checks.
void expectPicture(const std::string& name, const Bytes& file, int colours = 4) {
    QImage img = QImage::fromData(file.data(), int(file.size()));
    bool ok = img.width() == kW && img.height() == kH;
    for (int y = 0; ok && y < kH; ++y) {
        for (int x = 0; ok && x < kW; ++x) {
            const std::uint8_t* rgb = kRgb[colourAt(x, y) % colours];
            QRgb p = img.pixel(x, y);
            // 16-bit layouts keep 5 or 6 bits per channel.
            ok = std::abs(qRed(p) - rgb[0]) < 9 && std::abs(qGreen(p) - rgb[1]) < 9 &&
                 std::abs(qBlue(p) - rgb[2]) < 9;
        }
    }
    if (!ok) {
        std::fprintf(stderr, "seed %s does not decode to the test picture\n", name.c_str());
        ++invalidSeeds;
    }
}

// The selector is a separate leading byte, not part of the picture; fuzz_bmp gets the same files
// without it.
Bytes prefixed(std::uint8_t selector, const Bytes& file) {
    Bytes b{selector};
    b.insert(b.end(), file.begin(), file.end());
    return b;
}

// No terminator or length is added: the text runs to the end of the input.
Bytes text(std::uint8_t mode, const std::string& s) {
    Bytes b{mode};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    QGuiApplication app(argc, argv);
    outRoot = argv[1];

    // Numeric texts: mode 0 tests one text, mode 3 a tolerance and a merge text.
    const char* texts[] = {"0",       "64",       "64.5", "64.6", "-5",    "1e3",
                           "-1e9",    " 12.5\t",  "+.5",  "5.",   "1e400", "1e-400",
                           "32767.5", "-32768.5", "abc",  "-",    ".",     ""};
    // Files are numbered by position, so a text inserted in the middle renames those after it. The
    // list holds ties and limits: 64.5 rounds to 64, 64.6 to 65, and 32767.5 rounds to 32768 and
    // is clamped to 32767.
    int n = 0;
    for (const char* t : texts) put("fuzz_numeric", "text-" + std::to_string(n++), text(0, t));
    // The byte before the tolerance equals its length, 2 for "64". It is a literal of its own
    // because \x would take the digits after it into the escape.
    put("fuzz_numeric", "settings-1", text(3, std::string("\x02") + "64" + "50"));
    // Both texts leave the 16-bit range: each value clamps to -32768, and the divisor 100 + 32768
    // clamps to 32767.
    put("fuzz_numeric", "settings-2", text(3, std::string("\x04") + "-1e9" + "-40000"));
    put("fuzz_numeric", "roundtrip", {2, 0x80, 0x00, 0xFF});
    // After the mode byte, the eight bytes, highest first, are the bit pattern of 64.5, a tie that
    // rounds to 64.
    put("fuzz_numeric", "double", {1, 0x40, 0x50, 0x20, 0, 0, 0, 0, 0});

    // Extraction: deterministic random inputs of several lengths.
    std::mt19937 rng(20261222);
    // Lengths run from 16 to 280 bytes in steps of 24. The fixed seed makes the bytes repeatable,
    // but all files draw from one generator, so changing one length changes every later file.
    for (int i = 0; i < 12; ++i) {
        Bytes b(std::size_t(16 + 24 * i));
        for (auto& v : b) v = std::uint8_t(rng());
        put("fuzz_extraction", "random-" + std::to_string(i), b);
    }

    // Image files. The intake target reads a selector byte first: 0 .bmp, 1 .jpg, 2 .gif.
    struct Named {
        std::string name;
        BmpLayout layout;
    };
    // Values are in BmpLayout's order: header size, bits, compression, top-down, masks. Empty
    // braces leave the masks zero.
    std::vector<Named> bmps = {
        {"bmp24", {40, 24, 0, false, {}}},
        {"bmp24-topdown", {40, 24, 0, true, {}}},
        {"bmp32", {40, 32, 0, false, {}}},
        {"bmp32-bitfields", {40, 32, 3, false, {0x00FF0000, 0x0000FF00, 0x000000FF}}},
        {"bmp16-555", {40, 16, 0, false, {}}},
        {"bmp16-565", {40, 16, 3, false, {0xF800, 0x07E0, 0x001F}}},
        {"bmp8", {40, 8, 0, false, {}}},
        {"bmp4", {40, 4, 0, false, {}}},
        {"bmp1", {40, 1, 0, false, {}}},
        {"bmp8-rle", {40, 8, 1, false, {}}},
        {"bmp4-rle", {40, 4, 2, false, {}}},
        {"bmp24-core", {12, 24, 0, false, {}}},
        {"bmp8-core", {12, 8, 0, false, {}}},
        {"bmp24-v4", {108, 24, 0, false, {}}},
        {"bmp32-v5", {124, 32, 3, false, {0x00FF0000, 0x0000FF00, 0x000000FF}}},
    };
    for (const Named& b : bmps) {
        Bytes file = bmp(b.layout);
        expectPicture(b.name, file, b.layout.bitCount == 1 ? 2 : 4);
        put("fuzz_intake", b.name, prefixed(0, file));
        put("fuzz_bmp", b.name, file);
    }
    put("fuzz_intake", "jpeg", prefixed(1, jpeg(8, 8, false, false, 75)));
    // 17 x 9 is no multiple of JPEG's 8 x 8 blocks, so the right and bottom blocks are only partly
    // filled.
    put("fuzz_intake", "jpeg-odd-size", prefixed(1, jpeg(17, 9, false, false, 50)));
    put("fuzz_intake", "jpeg-progressive", prefixed(1, jpeg(16, 16, false, true, 75)));
    put("fuzz_intake", "jpeg-grey", prefixed(1, jpeg(9, 7, true, false, 90)));
    // Not checked: the interlaced seed. Qt's GIF reader loses row 1 of an interlaced image of
    // fewer than 5 rows (row 0 shows twice); the file itself is valid.
    expectPicture("gif", gif(1, false, false));
    expectPicture("gif-animated", gif(3, false, false));
    expectPicture("gif-local-palette", gif(1, false, true));
    put("fuzz_intake", "gif", prefixed(2, gif(1, false, false)));
    put("fuzz_intake", "gif-interlaced-local-palette", prefixed(2, gif(1, true, true)));
    put("fuzz_intake", "gif-animated", prefixed(2, gif(3, false, false)));
    // A file whose content does not match its name: BMP bytes under .jpg, JPEG bytes under .bmp.
    put("fuzz_intake", "bmp-named-jpg", prefixed(1, bmp({40, 24, 0, false, {}})));
    put("fuzz_intake", "jpeg-named-bmp", prefixed(0, jpeg(8, 8, false, false, 75)));
    // Seeds that failed the check are written all the same; only the exit status tells the calling
    // script.
    return invalidSeeds == 0 ? 0 : 1;
}
