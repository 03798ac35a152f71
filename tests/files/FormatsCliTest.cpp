// zorvane-cli's output formats end to end: chosen by the name or --format, refused before any
// work when the options cannot be honoured, complete or absent on a full disk, and carrying the
// depth, alpha kind, orientation and profile of the inputs.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "CliRun.h"
#include "OutputFormat.h"
#include "FormatCodecs.h"
#include "FormatSamples.h"
#include "PngWriter.h"
#include "TempDir.h"

namespace zorvane::cli {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Flushes and rewinds first, so that everything written through this stream is read back from its
// start. Appending by block length keeps zero bytes in the text. The stream stays open and the
// caller closes it.
std::string contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
}

// What the tests look at after a run: the exit status and the text sent to the error stream.
// Standard output is captured as well, but dropped.
struct Outcome {
    int status;
    std::string err;
};

// Runs the tool inside this process, with both of its streams in temporary files, so that its
// messages can be searched and do not mix with the test's own. The stop flag stays false for the
// whole run. The error text must be fetched before the files are closed, because closing deletes
// them.
Outcome run(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::atomic<bool> stop{false};
    Outcome r;
    r.status = runCli(args, Console{out, err, false}, stop);
    r.err = contents(err);
    std::fclose(out);
    std::fclose(err);
    return r;
}

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison in the caller.
std::string readAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// A directory iterator has no fixed order, so the names are sorted to match a literal list. Hidden
// files and subfolders are listed too, which lets the checks for leftovers notice temporary files
// as well as finished ones.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

/// A background of grey and a character with a coloured square on it: the square is the
/// figure.
struct Pair {
    fs::path background, character;
};

// The figure fills the middle half in both directions: for 48 x 32 that is columns 12 to 35 and
// rows 8 to 23. Outside it both pictures hold the same grey. The extension selects Qt's writer,
// and the default BMP keeps the colours exactly. Saving is checked with EXPECT because ASSERT
// cannot be used in a function that returns a value.
Pair makePair(const TempDir& t, int w = 48, int h = 32, const char* ext = "bmp") {
    QImage bg(w, h, QImage::Format_RGB32);
    bg.fill(qRgb(90, 90, 90));
    QImage ch = bg.copy();
    // Noise in the figure, so that no format can squeeze it into a few bytes.
    std::uint32_t state = 12345;
    for (int y = h / 4; y < h * 3 / 4; ++y)
        for (int x = w / 4; x < w * 3 / 4; ++x) {
            // Unsigned arithmetic wraps, so the noise is the same on each run. Red is fixed at
            // 200, which keeps every figure pixel apart from the grey of 90 and also from black,
            // the colour that later tests take as the mark of a removed pixel.
            state = state * 1664525u + 1013904223u;
            ch.setPixel(x, y, qRgb(200, int(state >> 24), int((state >> 16) & 0x7F)));
        }
    Pair p{t.path() / (std::string("bg.") + ext), t.path() / (std::string("ch.") + ext)};
    EXPECT_TRUE(bg.save(QString::fromStdString(p.background.string())));
    EXPECT_TRUE(ch.save(QString::fromStdString(p.character.string())));
    return p;
}

// The extra options go in front of the character's path, which comes last as the one argument
// without an option name. The output is passed as plain text, so a trailing slash that names a
// folder survives.
std::vector<std::string> argsFor(const Pair& p, const std::string& out,
                                 std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"-b", p.background.string(), "-o", out};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(p.character.string());
    return a;
}

// All these cases end with the same exit status, so the fragment in the message is what ties a
// refusal to its own cause. Nearly right values are used where they can be: a quality of 101 is
// one above the range on a format that takes the option, while 80 is within the range but goes to
// a PNG.
TEST(CliFormats, OptionsThatCannotBeHonouredAreUsageErrorsBeforeAnyWork) {
    TempDir t;
    const Pair p = makePair(t);
    struct Case {
        std::string output;
        std::vector<std::string> extra;
        std::string says;
    };
    const Case cases[] = {
        {"out.jpg", {}, ".webp"},                             // an unknown extension
        {"out", {}, "must end in"},                           // no extension at all
        {"out.png", {"--premultiplied", "--alpha"}, "premultiplied"},
        {"out.webp", {"--premultiplied", "--alpha"}, "premultiplied"},
        {"out.webp", {"--depth", "16"}, "--depth 16"},
        {"out.bmp", {"--depth", "16"}, "--depth 16"},
        {"out.tif", {"--depth", "12"}, "8 or 16"},
        {"out.png", {"--quality", "80"}, "WebP"},
        {"out.webp", {"--quality", "101"}, "0 to 100"},
        {"out.bmp", {"--alpha"}, "BMP cannot hold"},
        {"dir/", {"--format", "gif"}, "needs bmp, png"},
        {"dir/", {"--format", "bmp", "--alpha"}, "BMP cannot hold"},
        {"out.tif", {"--format", "png", "--format", "tif"}, "more than once"},
        {"out.png", {"--format", "tif"}, "contradicts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output + " " + (c.extra.empty() ? "" : c.extra.front()));
        const Outcome r = run(argsFor(p, t / c.output, c.extra));
        EXPECT_EQ(r.status, kExitUsage) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The folder is shared by all cases and listed after each. Creating the folder "dir"
        // before the options are checked would fail here just as a stray output file would.
        EXPECT_EQ(entries(t.path()), (std::vector<std::string>{"bg.bmp", "ch.bmp"}))
            << "something was written";
    }
}

TEST(CliFormats, TheNameOrFormatOptionChoosesTheFormat) {
    TempDir t;
    const Pair p = makePair(t);
    struct Case {
        std::string output;
        std::vector<std::string> extra;
        std::string written;  // relative to the folder
        std::string magic;
    };
    // For a folder the file takes the character's base name and the extension of the format, so
    // "tiff" gives ch.tif. Without --format a folder gets PNG when alpha is asked for and BMP when
    // not. A name given in full is kept as typed, as b.TIF shows. The hex escape in the PNG mark
    // ends before the P, which is not a hex digit.
    const Case cases[] = {
        {"a.png", {"--alpha"}, "a.png", "\x89PNG"},
        {"b.TIF", {"--alpha"}, "b.TIF", "II*"},
        {"c.tiff", {}, "c.tiff", "II*"},
        {"d.webp", {"--alpha"}, "d.webp", "RIFF"},
        {"e.webp", {"--quality", "70"}, "e.webp", "RIFF"},
        {"f.png", {}, "f.png", "\x89PNG"},
        {"g/", {"--format", "tiff"}, "g/ch.tif", "II*"},
        {"h/", {"--format", "webp", "--alpha"}, "h/ch.webp", "RIFF"},
        {"i/", {"--alpha"}, "i/ch.png", "\x89PNG"},
        {"j/", {}, "j/ch.bmp", "BM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const Outcome r = run(argsFor(p, t / c.output, c.extra));
        ASSERT_EQ(r.status, kExitOk) << r.err;
        const std::string bytes = readAll(t.path() / c.written);
        // Taking a prefix from position 0 works on a short or empty string too, so a missing or
        // truncated file fails the comparison and does not throw.
        EXPECT_EQ(bytes.substr(0, c.magic.size()), c.magic);
    }
}

/// The RGBA samples of a PNG, TIFF or WebP file through its own library, at 16 bits.
struct Read {
    // Depth and channels are those stored in the file, while the samples are widened to one common
    // form. A width of 0 means that the file could not be read.
    int width = 0, height = 0, depth = 0, channels = 0;
    std::vector<std::uint16_t> rgba;  // always 4 per pixel, 16-bit scale
    std::string icc;
    // The kind of the single extra sample in a TIFF. It stays -1 for the other formats and for a
    // TIFF that has no extra sample or more than one.
    int extraSample = -1;
};

Read readPng(const fs::path& p) {
    Read r;
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return r;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, where setjmp then returns a nonzero
    // value. The result is an empty Read, so the size checks in the tests fail.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return Read{};
    }
    png_init_io(png, f);
    png_read_info(png, info);
    r.width = int(png_get_image_width(png, info));
    r.height = int(png_get_image_height(png, info));
    r.depth = png_get_bit_depth(png, info);
    r.channels = png_get_channels(png, info);
    png_charp name;
    int compression;
    png_bytep profile;
    png_uint_32 length;
    // The profile pointer refers to memory owned by the info structure, so the bytes are copied
    // before that structure is destroyed.
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length))
        r.icc.assign(reinterpret_cast<char*>(profile), length);
    std::vector<std::uint8_t> row(png_get_rowbytes(png, info));
    for (int y = 0; y < r.height; ++y) {
        png_read_row(png, row.data(), nullptr);
        for (int x = 0; x < r.width; ++x) {
            // Alpha starts out opaque, which is what a file of three channels leaves in place.
            std::uint16_t s[4] = {0, 0, 0, 65535};
            for (int c = 0; c < r.channels; ++c) {
                const std::size_t i = std::size_t(x) * r.channels + c;
                // PNG stores 16-bit samples with the high byte first. An 8-bit sample is widened
                // by 257, which maps 0 to 0, 90 to 23130 and 255 to 65535, so files of both depths
                // can be compared on one scale.
                s[c] = r.depth == 16 ? std::uint16_t((row[i * 2] << 8) | row[i * 2 + 1])
                                     : std::uint16_t(row[i] * 257);
            }
            if (r.channels == 3) s[3] = 65535;
            r.rgba.insert(r.rgba.end(), s, s + 4);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return r;
}

// Expects a TIFF made of strips with interleaved samples, since it reads whole scanlines of plane
// 0. A file that does not open gives width 0; a scanline that fails ends the loop and leaves the
// sample list short.
Read readTiff(const fs::path& p) {
    Read r;
    TIFF* tif = TIFFOpen(p.c_str(), "r");
    if (!tif) return r;
    std::uint32_t w = 0, h = 0;
    std::uint16_t bps = 0, spp = 0, count = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    // The tag yields a count and a pointer into memory that libtiff owns, so the value is taken
    // out before the file is closed. The same goes for the profile below.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &extra) && count == 1) r.extraSample = extra[0];
    std::uint32_t iccSize = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc)) r.icc.assign(static_cast<char*>(icc), iccSize);
    r.width = int(w), r.height = int(h), r.depth = bps, r.channels = spp;
    std::vector<std::uint8_t> line(std::size_t(TIFFScanlineSize(tif)));
    for (std::uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0) break;
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint16_t s[4] = {0, 0, 0, 65535};
            for (int c = 0; c < spp; ++c) {
                const std::size_t i = std::size_t(x) * spp + c;
                if (bps == 16) {
                    // libtiff returns 16-bit samples in the byte order of the machine, so they are
                    // copied as they are, without the swap that a PNG row needs. Copying bytes
                    // also avoids reading a 16-bit value through a byte pointer.
                    std::memcpy(&s[c], line.data() + i * 2, 2);
                } else {
                    s[c] = std::uint16_t(line[i] * 257);
                }
            }
            r.rgba.insert(r.rgba.end(), s, s + 4);
        }
    }
    TIFFClose(tif);
    return r;
}

// Pixels and profile come by separate routes: the decoder returns the colours, while the profile
// sits in a chunk of the container that the demuxer has to find. WebP samples have 8 bits, so the
// depth is fixed and the values are widened by 257.
Read readWebp(const fs::path& p) {
    Read r;
    const std::string bytes = readAll(p);
    int w = 0, h = 0;
    std::uint8_t* rgba =
        WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &w, &h);
    if (!rgba) return r;
    // The decoder returns four samples per pixel even for a file without alpha, so the channel
    // count has to come from the header features.
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                        &features) != VP8_STATUS_OK)
        return Read{};
    r.width = w, r.height = h, r.depth = 8, r.channels = features.has_alpha ? 4 : 3;
    for (std::size_t i = 0; i < std::size_t(w) * h * 4; ++i) r.rgba.push_back(std::uint16_t(rgba[i] * 257));
    WebPFree(rgba);
    // This only points at the file's bytes, so the string has to outlive the demuxer and the chunk
    // iterator.
    const WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    WebPDemuxer* demux = WebPDemux(&data);
    WebPChunkIterator chunk;
    // Chunks are counted from 1. A file without a profile leaves the string empty.
    if (demux && WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
        r.icc.assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);
    return r;
}

// The extension is compared exactly, in lower case; whatever is neither .png nor .webp goes to the
// TIFF reader.
Read readAny(const fs::path& p) {
    const std::string ext = p.extension().string();
    if (ext == ".png") return readPng(p);
    if (ext == ".webp") return readWebp(p);
    return readTiff(p);
}

// The BMP output is the reference. Without alpha each format must repeat it exactly, black
// included. With alpha, a pixel that is black there must have alpha 0 and its colour is not looked
// at, while all the others must be opaque with their colour unchanged. The WebP is asked for
// without --quality, so this exact match requires it to be stored without loss.
TEST(CliFormats, EveryFormatHoldsTheSamePixelsAsTheBmpOutput) {
    TempDir t;
    const Pair p = makePair(t);
    ASSERT_EQ(run(argsFor(p, t / "ref.bmp")).status, kExitOk);
    const QImage ref(QString::fromStdString((t.path() / "ref.bmp").string()));
    ASSERT_FALSE(ref.isNull());
    for (const char* name : {"o.png", "o.tif", "o.webp"}) {
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(std::string(name) + (alpha ? " with alpha" : ""));
            std::vector<std::string> extra;
            if (alpha) extra.push_back("--alpha");
            ASSERT_EQ(run(argsFor(p, t / name, extra)).status, kExitOk);
            const Read r = readAny(t.path() / name);
            ASSERT_EQ(r.width, ref.width());
            ASSERT_EQ(r.height, ref.height());
            EXPECT_EQ(r.channels, alpha ? 4 : 3);
            EXPECT_EQ(r.extraSample, std::string(name) == "o.tif" && alpha ? EXTRASAMPLE_UNASSALPHA : -1);
            for (int y = 0; y < r.height; ++y) {
                for (int x = 0; x < r.width; ++x) {
                    const std::uint16_t* s = &r.rgba[(std::size_t(y) * r.width + x) * 4];
                    const QRgb q = ref.pixel(x, y);
                    // Black can stand for "removed" because the figure's red is 200 throughout.
                    const bool kept = q != qRgb(0, 0, 0);
                    if (alpha && !kept) {
                        ASSERT_EQ(s[3], 0) << x << "," << y;
                        continue;
                    }
                    ASSERT_EQ(s[0], qRed(q) * 257) << x << "," << y;
                    ASSERT_EQ(s[1], qGreen(q) * 257) << x << "," << y;
                    ASSERT_EQ(s[2], qBlue(q) * 257) << x << "," << y;
                    ASSERT_EQ(s[3], 65535) << x << "," << y;
                }
            }
        }
    }
}

// A reader needs this tag to know that the colours are already multiplied by alpha. Only the tag
// is checked here; the multiplied values are covered by the SoftImage test.
TEST(CliFormats, PremultipliedTiffSaysSo) {
    TempDir t;
    const Pair p = makePair(t);
    ASSERT_EQ(run(argsFor(p, t / "p.tif", {"--alpha", "--premultiplied"})).status, kExitOk);
    EXPECT_EQ(readTiff(t.path() / "p.tif").extraSample, EXTRASAMPLE_ASSOCALPHA);
}

TEST(CliFormats, SixteenBitInputsKeepTheirDepthInSixteenBitOutputs) {
    TempDir t;
    // 16-bit PNG pair: the background flat, the character with a figure whose samples are not
    // multiples of 257 (so an 8-bit detour would show).
    const int w = 40, h = 30;
    zorvane::test::Samples bg{w, h, 3, 16, std::vector<std::uint16_t>(std::size_t(w) * h * 3, 20000)};
    zorvane::test::Samples ch = bg;
    // The figure's samples run from 50031 to 50090, between 194 * 257 = 49858 and 195 * 257 =
    // 50115, so passing through 8 bits would change every one of them.
    for (int y = 10; y < 20; ++y)
        for (int x = 10; x < 30; ++x)
            for (int c = 0; c < 3; ++c) ch.values[(std::size_t(y) * w + x) * 3 + c] = std::uint16_t(50001 + x * 3 + c);
    // The output description keeps a pointer to the samples and reads them while the file is
    // written, so both sets are declared outside this loop and handed over by address.
    for (auto [samples, name] : {std::pair{&bg, "bg.png"}, std::pair{&ch, "ch.png"}}) {
        zorvane::test::Collected out;
        std::string error;
        ASSERT_TRUE(files::writePng(zorvane::test::outputOf(*samples), out.sink(), error));
        writeAll(t.path() / name, out.bytes);
    }
    const Pair p{t.path() / "bg.png", t.path() / "ch.png"};
    for (const char* name : {"d.png", "d.tif"}) {
        SCOPED_TRACE(name);
        const Outcome r = run(argsFor(p, t / name, {"--alpha", "--depth", "16"}));
        ASSERT_EQ(r.status, kExitOk) << r.err;
        const Read out = readAny(t.path() / name);
        ASSERT_EQ(out.depth, 16);
        ASSERT_EQ(out.width, w);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::uint16_t* s = &out.rgba[(std::size_t(y) * w + x) * 4];
                const bool figure = y >= 10 && y < 20 && x >= 10 && x < 30;
                // A removed pixel is judged by its alpha alone; its colour is left open.
                if (!figure) {
                    ASSERT_EQ(s[3], 0) << x << "," << y;
                    continue;
                }
                ASSERT_EQ(s[3], 65535);
                for (int c = 0; c < 3; ++c) ASSERT_EQ(s[c], 50001 + x * 3 + c) << x << "," << y;
            }
        }
    }
}

TEST(CliFormats, TheCharactersProfileTravelsIntoEveryFormat) {
    TempDir t;
    const Pair plain = makePair(t);
    // The character again, as a PNG with a profile.
    const QImage ch(QString::fromStdString(plain.character.string()));
    // The pixels are copied into samples because the test's own PNG writer can attach a profile to
    // them. The background stays the plain BMP, so a profile found in the output comes from the
    // character.
    zorvane::test::Samples s{ch.width(), ch.height(), 3, 8, {}};
    for (int y = 0; y < ch.height(); ++y)
        for (int x = 0; x < ch.width(); ++x) {
            const QRgb q = ch.pixel(x, y);
            s.values.insert(s.values.end(), {std::uint16_t(qRed(q)), std::uint16_t(qGreen(q)), std::uint16_t(qBlue(q))});
        }
    const std::string icc = zorvane::test::testProfile();
    zorvane::test::Collected out;
    std::string error;
    ASSERT_TRUE(files::writePng(zorvane::test::outputOf(s, icc), out.sink(), error));
    writeAll(t.path() / "ch-icc.png", out.bytes);
    const Pair p{plain.background, t.path() / "ch-icc.png"};
    for (const char* name : {"c.png", "c.tif", "c.webp"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(run(argsFor(p, t / name, {"--alpha"})).status, kExitOk);
        // The strings are compared inside EXPECT_TRUE so that a failure prints two sizes and not
        // the binary profile.
        EXPECT_TRUE(readAny(t.path() / name).icc == icc) << "profile of " << readAny(t.path() / name).icc.size() << " bytes, expected " << icc.size();
    }
}

TEST(CliFormats, JpegOrientationTurnsBothPictures) {
    TempDir t;
    const Pair plain = makePair(t, 48, 32);
    // Both pictures stored as JPEG with orientation 6 (shown turned a quarter clockwise).
    for (const fs::path& src : {plain.background, plain.character}) {
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(QImage(QString::fromStdString(src.string())).save(&buffer, "JPEG", 100));
        // The length is given because the text contains zero bytes, at which a plain C string
        // would end. The literal is split before "Exif" because E is a hex digit and would
        // otherwise be taken into the escape in front of it.
        std::string exif("\xFF\xE1\0\x22" "Exif\0\0MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 36);
        std::string bytes = jpeg.toStdString();
        // A JPEG starts with a two-byte marker that has to stay first, so the orientation segment
        // goes in right behind it.
        bytes.insert(2, exif);
        fs::path dst = src;
        dst.replace_extension(".jpg");
        writeAll(dst, bytes);
    }
    const Pair p{t.path() / "bg.jpg", t.path() / "ch.jpg"};
    ASSERT_EQ(run(argsFor(p, t / "turned.png", {"--alpha", "-t", "20"})).status, kExitOk);
    const Read r = readPng(t.path() / "turned.png");
    EXPECT_EQ(r.width, 32);
    EXPECT_EQ(r.height, 48);
    // The figure stays a figure: its middle is kept, a corner is not.
    EXPECT_EQ(r.rgba[(std::size_t(24) * 32 + 16) * 4 + 3], 65535);
    // The index is (y * 32 + x) * 4 + 3, with the turned width of 32. After the quarter turn the
    // figure covers columns 8 to 23 and rows 12 to 35, so column 16, row 24 lies inside it and
    // column 1, row 1 outside. Colours are not compared, since JPEG does not keep them exactly.
    EXPECT_EQ(r.rgba[(std::size_t(1) * 32 + 1) * 4 + 3], 0);
}

TEST(CliFormats, NewInputFormatsAreRead) {
    TempDir t;
    const Pair p = makePair(t);
    ASSERT_EQ(run(argsFor(p, t / "ref.png", {"--alpha"})).status, kExitOk);
    // The whole file serves as the reference, so a difference in depth or metadata counts as well
    // as one in the pixels.
    const std::string reference = readAll(t.path() / "ref.png");
    for (const char* ext : {"tif", "webp"}) {
        SCOPED_TRACE(ext);
        // The same pair written by the tool's own writers, read back as inputs.
        for (const fs::path& src : {p.background, p.character}) {
            fs::path dst = src;
            dst.replace_extension(std::string(".") + ext);
            const QImage img(QString::fromStdString(src.string()));
            zorvane::test::Samples s{img.width(), img.height(), 3, 8, {}};
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) {
                    const QRgb q = img.pixel(x, y);
                    s.values.insert(s.values.end(), {std::uint16_t(qRed(q)), std::uint16_t(qGreen(q)), std::uint16_t(qBlue(q))});
                }
            zorvane::test::Collected out;
            std::string error;
            // No quality is passed to the WebP writer. The byte-for-byte comparison below depends
            // on these inputs holding the exact colours of the BMP pair.
            ASSERT_TRUE(std::strcmp(ext, "tif") == 0
                            ? files::writeTiff(zorvane::test::outputOf(s), out.sink(), error)
                            : files::writeWebp(zorvane::test::outputOf(s), std::nullopt, out.sink(), error));
            writeAll(dst, out.bytes);
        }
        const std::string out = std::string("from-") + ext + ".png";
        const Pair q{t.path() / (std::string("bg.") + ext), t.path() / (std::string("ch.") + ext)};
        const Outcome r = run(argsFor(q, t / out, {"--alpha"}));
        ASSERT_EQ(r.status, kExitOk) << r.err;
        EXPECT_EQ(readAll(t.path() / out), reference);
    }
}

TEST(CliFormats, WebpSizeLimitIsRefusedBeforeTheCutNamingTheSize) {
    TempDir t;
    // 16384 is one more than the longest side a WebP can have. With a height of 2 the figure is
    // row 0 alone, as 2 / 4 is 0 and 2 * 3 / 4 is 1. The status is that of a failed input and not
    // of wrong usage, because the size comes from the picture and not from the options.
    const Pair p = makePair(t, 16384, 2);
    const Outcome r = run(argsFor(p, t / "wide.webp"));
    EXPECT_EQ(r.status, kExitInputFailed);
    EXPECT_NE(r.err.find("16384x2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("16383"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(t.path() / "wide.webp"));
}

// The limit is read from the header: a character whose pixels were never read (here they are
// cut off) still gets the size refusal, not a decoding failure.
TEST(CliFormats, WebpSizeLimitIsRefusedFromTheHeaderBeforeDecoding) {
    TempDir t;
    const Pair p = makePair(t, 16384, 2);
    // A BMP holds its width and height in bytes 18 to 25, so the first 64 bytes still tell the
    // size. The background stays whole.
    fs::resize_file(p.character, 64);
    const Outcome r = run(argsFor(p, t / "wide.webp"));
    EXPECT_EQ(r.status, kExitInputFailed);
    EXPECT_NE(r.err.find("16384x2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("16383"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(t.path() / "wide.webp"));
}

// Runs the body in a forked process, so that resource limits and signal settings end with it and
// do not reach the other tests. The child leaves through _exit, which skips exit handlers and does
// not flush stream buffers inherited from the parent. Only the low eight bits of the result come
// back, and a child ended by a signal gives -1.
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(CliFormats, AFullDiskLeavesNothingBehindInEveryFormat) {
    TempDir t;
    // The figure has 150 x 100 pixels with 15 random bits each, about 28 kB, so even the largest
    // limit below is reached before an image is complete.
    const Pair p = makePair(t, 300, 200);
    for (const char* name : {"full.png", "full.tif", "full.webp"}) {
        for (rlim_t limit : {rlim_t(0), rlim_t(100), rlim_t(5000)}) {
            SCOPED_TRACE(std::string(name) + " limit " + std::to_string(limit));
            // A limit on file size plays the part of the full disk. Going over it raises SIGXFSZ,
            // which would end the child, so the signal is ignored and the write fails with an
            // error that the tool can handle. The limits stop the output at its first byte, near
            // its start and further into the data.
            const int status = inChild([&] {
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit rl{limit, limit};
                if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 9;
                // The matte is a second output, so neither file may remain when the run fails. The
                // temporary files that catch the messages fall under the same limit and may be cut
                // short, which is why only the status is used.
                return run(argsFor(p, t / name, {"--alpha", "--matte", t / "m.png"})).status;
            });
            EXPECT_EQ(status, kExitInputFailed);
            EXPECT_EQ(entries(t.path()), (std::vector<std::string>{"bg.bmp", "ch.bmp"}));
        }
    }
}

TEST(CliFormats, PhotoModeWritesItsSoftAlphaIntoEveryFormat) {
    TempDir t;
    const Pair p = makePair(t, 120, 80);
    ASSERT_EQ(run(argsFor(p, t / "soft.png", {"--photo"})).status, kExitOk);
    const Read png = readPng(t.path() / "soft.png");
    ASSERT_EQ(png.width, 120);
    std::size_t opaque = 0;
    // Alpha is every fourth sample, starting at index 3, and each comparison adds 0 or 1 to the
    // count.
    for (std::size_t i = 3; i < png.rgba.size(); i += 4) opaque += png.rgba[i] == 65535;
    ASSERT_GT(opaque, 0u) << "the figure was not kept: the comparison below would be empty";
    for (const char* name : {"soft.tif", "soft.webp", "soft16.tif", "soft16.png"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> extra{"--photo"};
        const bool deep = std::string(name).find("16") != std::string::npos;
        if (deep) extra.insert(extra.end(), {"--depth", "16"});
        const Outcome r = run(argsFor(p, t / name, extra));
        ASSERT_EQ(r.status, kExitOk) << r.err;
        const Read out = readAny(t.path() / name);
        ASSERT_EQ(out.depth, deep ? 16 : 8);
        ASSERT_EQ(out.rgba.size(), png.rgba.size());
        std::size_t soft = 0, fine = 0;
        for (std::size_t i = 0; i < png.rgba.size(); ++i) {
            if (deep && i % 4 == 3) {
                // The photo mode's own 16-bit alpha, which rounds to the 8-bit one.
                const int a8 = int((out.rgba[i] + 128u) / 257u);
                // Adding 128 before dividing by 257 rounds to the nearest 8-bit value: 32900 gives
                // 128. The reference was widened by 257, so its own division is exact. A
                // difference of one step is accepted.
                ASSERT_LE(std::abs(a8 - int(png.rgba[i] / 257)), 1) << "alpha of pixel " << i / 4;
                soft += png.rgba[i] != 0 && png.rgba[i] != 65535;
                // A widened 8-bit value is a multiple of 257, so a remainder shows that the alpha
                // carries more than 8 bits.
                fine += out.rgba[i] % 257 != 0;
                continue;
            }
            // Colours have to match exactly even at 16 bits, because the inputs have 8 bits and
            // their values are only widened.
            ASSERT_EQ(out.rgba[i], png.rgba[i]) << "sample " << i;
        }
        // Fully clear and fully opaque are both multiples of 257, so without partly transparent
        // pixels a count of zero would prove nothing.
        if (deep && soft > 0) {
            EXPECT_GT(fine, 0u) << "the 16-bit alpha is the 8-bit one widened";
        }
    }
}

TEST(SoftImage, SamplesAreStraightOrPremultipliedAtEitherDepth) {
    // Three pixels of the photo mode's cut-out: transparent, half, opaque.
    auto cutout = std::make_shared<Raster>(3, 1, 0);
    cutout->at(0, 0) = 0;
    cutout->at(1, 0) = makePixel(200, 100, 51, 128);
    cutout->at(2, 0) = makePixel(10, 20, 30, 255);
    // The middle value differs from 128 * 257 = 32896, so the 16-bit cases show whether alpha
    // comes from this list or is widened from the cut-out's 128.
    auto alpha16 = std::make_shared<std::vector<std::uint16_t>>(
        std::vector<std::uint16_t>{0, 32900, 65535});
    struct Case {
        int depth;
        bool premultiplied;
        std::vector<std::uint16_t> expected;  // RGBA of the three pixels
    };
    // At 8 bits the cut-out's own alpha multiplies the colour: 200 * 128 / 255 = 100.4 gives 100,
    // and 51 * 128 / 255 = 25.6 gives 26, so rounding is to the nearest value and not downwards.
    // Straight 16-bit colours are the 8-bit ones times 257, as 200 becomes 51400.
    const Case cases[] = {
        {8, false, {0, 0, 0, 0, 200, 100, 51, 128, 10, 20, 30, 255}},
        {8, true, {0, 0, 0, 0, 100, 50, 26, 128, 10, 20, 30, 255}},
        {16, false, {0, 0, 0, 0, 51400, 25700, 13107, 32900, 2570, 5140, 7710, 65535}},
        // 51400 * 32900 / 65535 = 25804.2, 25700 * 32900 / 65535 = 12902.1, 13107 * ... = 6580.1
        {16, true, {0, 0, 0, 0, 25804, 12902, 6580, 32900, 2570, 5140, 7710, 65535}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + (c.premultiplied ? " premultiplied" : ""));
        FormatOptions options;
        options.depth = c.depth;
        options.premultiplied = c.premultiplied;
        const files::OutputImage image = softImage(cutout, alpha16, options, {});
        EXPECT_EQ(image.premultiplied, c.premultiplied);
        std::vector<std::uint16_t> got(12);
        // The row callback writes bytes at depth 8 and 16-bit values at depth 16, so the buffer
        // has to match the depth. The bytes are then copied by value, without scaling, to be
        // compared with the same kind of list.
        if (c.depth == 8) {
            std::vector<std::uint8_t> row(12);
            image.row(0, row.data());
            got.assign(row.begin(), row.end());
        } else {
            image.row(0, got.data());
        }
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
}  // namespace zorvane::cli
