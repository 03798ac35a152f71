// The format writers checked through each format's own reference decoder (libpng and Qt for
// PNG, libtiff, libwebp), and the readers of the command-line tool against damaged files.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <zlib.h>

#include "FormatCodecs.h"
#include "FormatIntake.h"
#include "FormatSamples.h"
#include "PngWriter.h"

namespace zorvane::files {
namespace {

using test::Collected;
using test::makeSamples;
using test::outputOf;
using test::Samples;

// ---- reference decoders ----------------------------------------------------------------------

struct Reference {
    // Stays false on the early returns, where samples is empty or half filled, so the tests assert
    // it before they look at the pixels.
    bool ok = false;
    // May be empty although ok is false: several of the early returns set no text.
    std::string error;
    // Interleaved, row by row from the top, one 16-bit element per sample even when depth is 8.
    Samples samples;
    // A copy of the embedded profile, empty when the decoder finds none.
    std::string icc;
    int extraSample = -1;  // TIFF: the ExtraSamples value, -1 when none
};

// Decodes with no libpng transformation switched on, so the samples come back with the channels
// and depth the file itself declares. Errors inside libpng arrive by longjmp, not by return value.
// Meant for 8 or 16 bits a sample: at smaller depths several samples share a byte and the
// unpacking at the end would not hold.
Reference readWithLibpng(const std::string& bytes) {
    Reference r;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Read position over the caller's string, which is referenced and not copied.
    struct Input {
        const std::string& b;
        std::size_t at = 0;
    } input{bytes};
    // setjmp yields 0 on the first pass; a png_error in a later call comes back here with a
    // non-zero value. The jump point therefore has to be set before the first read.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        r.ok = false;
        r.error = "libpng refused the file";
        return r;
    }
    // The lambda captures nothing, as it must to convert to libpng's plain function pointer; its
    // state travels through the io pointer instead.
    png_set_read_fn(png, &input, [](png_structp p, png_bytep out, png_size_t n) {
        auto* in = static_cast<Input*>(png_get_io_ptr(p));
        // The callback has no way to report a short read: it either delivers all n bytes or raises
        // an error, which is how a stream that ends too early is noticed.
        if (in->at + n > in->b.size()) png_error(p, "read past the end");
        std::memcpy(out, in->b.data() + in->at, n);
        in->at += n;
    });
    // Reads the chunks before the image data, so the size, the sample layout and the colour
    // profile can be queried afterwards.
    png_read_info(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int type = png_get_color_type(png, info);
    r.samples.width = int(png_get_image_width(png, info));
    r.samples.height = int(png_get_image_height(png, info));
    r.samples.depth = depth;
    r.samples.channels = png_get_channels(png, info);
    (void)type;
    png_charp name;
    int compression;
    png_bytep profile;
    png_uint_32 length;
    // The call returns 0 when there is no usable profile, and icc then stays empty. The profile
    // memory belongs to the info struct, so it is copied before that is destroyed.
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length))
        r.icc.assign(reinterpret_cast<const char*>(profile), length);
    // Bytes of one unpacked row: 5 pixels of 4 channels at 16 bits make 40.
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<std::uint8_t> rows(rowBytes * r.samples.height);
    // png_read_image wants one pointer per row; they all lead into the single block in rows, so
    // that block must not be resized from here on.
    std::vector<png_bytep> pointers(std::size_t(r.samples.height));
    for (int y = 0; y < r.samples.height; ++y) pointers[y] = rows.data() + rowBytes * y;
    png_read_image(png, pointers.data());
    png_read_end(png, nullptr);  // checks the rest of the stream and the end chunk
    png_destroy_read_struct(&png, &info, nullptr);
    r.samples.values.resize(std::size_t(r.samples.width) * r.samples.height * r.samples.channels);
    for (std::size_t i = 0; i < r.samples.values.size(); ++i) {
        // PNG stores 16-bit samples with the high byte first: the bytes 0x12 0x34 become 0x1234 on
        // a machine of either byte order.
        r.samples.values[i] = depth == 16 ? std::uint16_t((rows[i * 2] << 8) | rows[i * 2 + 1])
                                          : rows[i];
    }
    r.ok = true;
    return r;
}

// Goes through a temporary file because TIFFOpen takes a path; the directory and the file vanish
// when the function returns. Besides the samples it checks the compression tag, so a file that is
// not deflate-compressed counts as a failure even if libtiff could read it.
Reference readWithLibtiff(const std::string& bytes) {
    Reference r;
    QTemporaryDir dir;
    const QString path = dir.filePath("x.tif");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
        return r;
    // Flushes what QFile still buffers; without it libtiff could open an incomplete file.
    f.close();
    TIFF* tif = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tif) return r;
    std::uint32_t w = 0, h = 0;
    std::uint16_t bps = 0, spp = 0, compression = 0, extraCount = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    // The array behind extra belongs to the TIFF handle, so its value is taken before TIFFClose.
    // With no extra channel, or more than one, the result stays -1.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount == 1)
        r.extraSample = extra[0];
    std::uint32_t iccSize = 0;
    void* icc = nullptr;
    // This pointer too is owned by the handle, hence the copy.
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc)) r.icc.assign(static_cast<char*>(icc), iccSize);
    r.samples = {int(w), int(h), spp, bps, {}};
    std::vector<std::uint8_t> line(std::size_t(TIFFScanlineSize(tif)));
    // With another compression ok starts out false and the loop below reads no row.
    bool ok = compression == COMPRESSION_ADOBE_DEFLATE;
    if (!ok) r.error = "not deflate-compressed";
    for (std::uint32_t y = 0; y < h && ok; ++y) {
        // A negative result marks a failed row. That row is still appended, but the loop ends
        // after it and ok reports the failure.
        ok = TIFFReadScanline(tif, line.data(), y, 0) >= 0;
        for (std::size_t i = 0; i < std::size_t(w) * spp; ++i) {
            std::uint16_t v;
            if (bps == 16) {
                // libtiff has already brought 16-bit samples into the machine's byte order, so
                // they are copied as they are, not assembled from bytes as in the PNG reader.
                std::memcpy(&v, line.data() + i * 2, 2);
            } else {
                v = line[i];
            }
            r.samples.values.push_back(v);
        }
    }
    TIFFClose(tif);
    r.ok = ok;
    return r;
}

// The pixels and the profile come from two separate passes over the same bytes: the simple
// decoding call returns no profile, so the container is opened again with the demuxer. The result
// has four channels at 8 bits whatever was written, which is why the tests compare it with asRgba.
Reference readWithLibwebp(const std::string& bytes) {
    Reference r;
    int w = 0, h = 0;
    std::uint8_t* rgba = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                        bytes.size(), &w, &h);
    if (!rgba) return r;
    // The constructor widens each byte to 16 bits without scaling it. The copy is needed because
    // the decoder's buffer is freed next.
    r.samples = {w, h, 4, 8, std::vector<std::uint16_t>(rgba, rgba + std::size_t(w) * h * 4)};
    WebPFree(rgba);
    const WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    // The demuxer works on the caller's bytes, which must stay alive until WebPDemuxDelete.
    WebPDemuxer* demux = WebPDemux(&data);
    WebPChunkIterator chunk;
    // Chunk numbers start at 1, so this asks for the first ICCP chunk. Only a successful call
    // fills the iterator, so only then is it read and released.
    if (demux && WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
        r.icc.assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);
    r.ok = true;
    return r;
}

/// The samples as RGBA at 8 or 16 bits (grey widened, missing alpha opaque).
Samples asRgba(const Samples& s) {
    // Keeps the depth of the input and changes only the channel count.
    Samples out{s.width, s.height, 4, s.depth, {}};
    const std::uint16_t max = s.depth == 16 ? 65535 : 255;
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            // One channel is grey, two are grey and alpha, three RGB, four RGBA. At 8 bits a grey
            // 10 becomes (10, 10, 10, 255) and a grey 10 with alpha 200 becomes (10, 10, 10, 200).
            const bool grey = s.channels <= 2;
            const bool alpha = s.channels == 2 || s.channels == 4;
            for (int c = 0; c < 3; ++c) out.values.push_back(s.at(x, y, grey ? 0 : c));
            out.values.push_back(alpha ? s.at(x, y, s.channels - 1) : max);
        }
    }
    return out;
}

::testing::AssertionResult sameSamples(const Samples& expected, const Samples& actual) {
    // The layout is compared first because the loop below uses one index for both pictures, and
    // the same index means the same pixel only when the layouts agree.
    if (expected.width != actual.width || expected.height != actual.height ||
        expected.channels != actual.channels || expected.depth != actual.depth) {
        return ::testing::AssertionFailure()
               << "layout " << actual.width << "x" << actual.height << "x" << actual.channels
               << "@" << actual.depth << ", expected " << expected.width << "x" << expected.height
               << "x" << expected.channels << "@" << expected.depth;
    }
    for (std::size_t i = 0; i < expected.values.size(); ++i) {
        if (expected.values[i] != actual.values[i]) {
            // Turns the flat index back into a place in the picture: with 4 channels and a width
            // of 3, index 13 is sample 1 of pixel number 3, which is (0, 1).
            const std::size_t px = i / expected.channels;
            return ::testing::AssertionFailure()
                   << "sample " << i % expected.channels << " of pixel (" << px % expected.width
                   << ", " << px / expected.width << "): " << actual.values[i] << ", expected "
                   << expected.values[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Brings the output of our readers into the form the comparisons use. The depth decides which of
// the two vectors holds the pixels; 8-bit values are widened but not scaled.
Samples fromDecoded(const DecodedSamples& d) {
    Samples s{d.width, d.height, 4, d.depth, {}};
    if (d.depth == 16) {
        s.values = d.rgba16;
    } else {
        s.values.assign(d.rgba8.begin(), d.rgba8.end());
    }
    return s;
}

// Serves a string as if it were a file. The lambda keeps a reference, so the string must outlive
// the source and any decoding that uses it.
ByteSource memorySource(const std::string& bytes) {
    return {bytes.size(), [&bytes](std::uint64_t at, void* out, std::size_t n) -> std::int64_t {
                // A read at or past the end yields 0, and one that crosses the end yields what is
                // left: with 100 bytes, asking for 32 at offset 90 returns 10.
                if (at >= bytes.size()) return 0;
                const std::size_t k = std::min<std::size_t>(n, bytes.size() - at);
                std::memcpy(out, bytes.data() + at, k);
                return std::int64_t(k);
            }};
}

// ---- round trips -------------------------------------------------------------------------------

struct Layout {
    // The table below fills these in order, so {7, 3, 2, 8} is a picture 7 wide and 3 high with 2
    // channels of 8 bits.
    int width, height, channels, depth;
};

// Small odd sizes, one row and one column, and pictures of two bands (the PNG writer cuts about
// 2 MB of rows into each band, TIFF 512 KB into each strip).
const Layout kLayouts[] = {
    {1, 1, 4, 8},      {7, 3, 1, 8},     {7, 3, 2, 8},      {7, 3, 3, 8},   {7, 3, 4, 8},
    {5, 4, 1, 16},     {5, 4, 2, 16},    {5, 4, 3, 16},     {5, 4, 4, 16},  {1, 300, 3, 8},
    {300, 1, 4, 16},   {640, 900, 4, 8}, {480, 600, 4, 16}, {2100, 1100, 1, 8},
};

// Carries no state of its own; it lets the round-trip tests below run once for each row of the
// layout table.
class FormatRoundTrip : public ::testing::TestWithParam<Layout> {};

// Builds the test name, such as 7x3x1at8. GoogleTest requires unique names made of letters, digits
// and underscores, so two equal rows in the table would clash.
std::string describe(const ::testing::TestParamInfo<Layout>& info) {
    const Layout& l = info.param;
    return std::to_string(l.width) + "x" + std::to_string(l.height) + "x" +
           std::to_string(l.channels) + "at" + std::to_string(l.depth);
}

// Writes one file and reads it three ways. libpng is compared at the file's own layout, while Qt
// and our reader both deliver RGBA at 16 bits and are compared with a widened copy of the input.
TEST_P(FormatRoundTrip, PngReadsBackExactlyThroughLibpngQtAndOurReader) {
    const Layout l = GetParam();
    const Samples s = makeSamples(l.width, l.height, l.channels, l.depth, 3);
    const std::string icc = test::testProfile();
    Collected out;
    std::string error;
    ASSERT_TRUE(writePng(outputOf(s, icc), out.sink(), error)) << error;

    const Reference ref = readWithLibpng(out.bytes);
    ASSERT_TRUE(ref.ok) << ref.error;
    EXPECT_TRUE(sameSamples(s, ref.samples));
    // libpng drops an RGB profile on a grey picture, as it should; ours carries it as given.
    if (l.channels >= 3) {
        EXPECT_TRUE(ref.icc == icc) << "profile of " << ref.icc.size() << " bytes, expected "
                                    << icc.size();
    }

    // Qt, at 16 bits a sample whatever the file holds.
    QImage qt = QImage::fromData(QByteArray::fromStdString(out.bytes), "PNG");
    ASSERT_FALSE(qt.isNull());
    // This format holds straight alpha. A premultiplied one would round the colours of translucent
    // pixels and break the exact comparison.
    qt = qt.convertToFormat(QImage::Format_RGBA64);
    Samples viaQt{qt.width(), qt.height(), 4, 16, {}};
    for (int y = 0; y < qt.height(); ++y) {
        // Rows are addressed through constScanLine because QImage may pad them.
        const auto* p = reinterpret_cast<const QRgba64*>(qt.constScanLine(y));
        for (int x = 0; x < qt.width(); ++x) {
            viaQt.values.insert(viaQt.values.end(),
                                {p[x].red(), p[x].green(), p[x].blue(), p[x].alpha()});
        }
    }
    Samples wide = asRgba(s);
    if (wide.depth == 8) {
        // 65535 / 255 is 257, so this maps the full 8-bit range onto the 16-bit one exactly: 0xAB
        // becomes 0xABAB and 255 becomes 65535.
        for (auto& v : wide.values) v = std::uint16_t(v * 257);
        wide.depth = 16;
    }
    EXPECT_TRUE(sameSamples(wide, viaQt)) << "through Qt";

    // Compared with the widened samples, so this reader has to deliver 16 bits for 8-bit files
    // too. Its profile is checked for grey layouts as well, unlike libpng's.
    const DecodedSamples ours = decodePng16(memorySource(out.bytes));
    ASSERT_EQ(ours.status, DecodedSamples::Status::Ok) << ours.reason;
    EXPECT_TRUE(sameSamples(wide, fromDecoded(ours))) << "through libspng";
    EXPECT_TRUE(ours.icc == icc) << "profile of " << ours.icc.size() << " bytes, expected " << icc.size();
}

// Writes the same samples twice, once per kind of alpha. The flag only changes how the file labels
// them: the values must come back untouched in both cases, with no multiplication or division by
// alpha.
TEST_P(FormatRoundTrip, TiffReadsBackExactlyThroughLibtiffAndOurReader) {
    const Layout l = GetParam();
    const Samples s = makeSamples(l.width, l.height, l.channels, l.depth, 5);
    const std::string icc = test::testProfile();
    for (bool premultiplied : {false, true}) {
        SCOPED_TRACE(premultiplied ? "associated alpha" : "unassociated alpha");
        files::OutputImage image = outputOf(s, icc);
        image.premultiplied = premultiplied;
        Collected out;
        std::string error;
        ASSERT_TRUE(writeTiff(image, out.sink(), error)) << error;
        const Reference ref = readWithLibtiff(out.bytes);
        ASSERT_TRUE(ref.ok) << ref.error;
        EXPECT_TRUE(sameSamples(s, ref.samples));
        EXPECT_TRUE(ref.icc == icc) << "profile of " << ref.icc.size() << " bytes, expected " << icc.size();
        const bool alpha = l.channels == 2 || l.channels == 4;
        // Layouts without alpha must carry no ExtraSamples tag, whatever the flag says.
        EXPECT_EQ(ref.extraSample, !alpha        ? -1
                                   : premultiplied ? EXTRASAMPLE_ASSOCALPHA
                                                   : EXTRASAMPLE_UNASSALPHA);

        const DecodedSamples ours = decodeTiff(memorySource(out.bytes));
        ASSERT_EQ(ours.status, DecodedSamples::Status::Ok) << ours.reason;
        // On a picture without alpha the flag must come back false even when it was set for
        // writing.
        EXPECT_EQ(ours.premultiplied, alpha && premultiplied);
        // Unlike the PNG reader, this one is expected to keep the file's depth, so the samples are
        // not widened here.
        EXPECT_TRUE(sameSamples(asRgba(s), fromDecoded(ours))) << "through our reader";
    }
}

// Grey and RGB layouts are compared as RGBA, since both readers return four channels.
TEST_P(FormatRoundTrip, WebpLosslessReadsBackExactlyThroughLibwebpAndOurReader) {
    const Layout l = GetParam();
    // WebP holds 8 bits a sample: the 16-bit layouts are tried at 8.
    const Samples s = makeSamples(l.width, l.height, l.channels, 8, 7);
    const std::string icc = test::testProfile();
    Collected out;
    std::string error;
    // The empty quality argument selects lossless coding, which is what makes an exact comparison
    // possible.
    ASSERT_TRUE(writeWebp(outputOf(s, icc), std::nullopt, out.sink(), error)) << error;
    const Reference ref = readWithLibwebp(out.bytes);
    ASSERT_TRUE(ref.ok);
    EXPECT_TRUE(sameSamples(asRgba(s), ref.samples));
    EXPECT_TRUE(ref.icc == icc) << "profile of " << ref.icc.size() << " bytes, expected " << icc.size();
    const DecodedSamples ours = decodeWebp(memorySource(out.bytes));
    ASSERT_EQ(ours.status, DecodedSamples::Status::Ok) << ours.reason;
    EXPECT_TRUE(sameSamples(asRgba(s), fromDecoded(ours)));
    EXPECT_TRUE(ours.icc == icc) << "profile of " << ours.icc.size() << " bytes, expected " << icc.size();
}

// Runs the three round-trip tests on each layout and names the cases through describe.
INSTANTIATE_TEST_SUITE_P(Layouts, FormatRoundTrip, ::testing::ValuesIn(kLayouts), describe);

// Compares whole files byte for byte across thread counts, then checks the other matching mode by
// its decoded samples only, since different matching may well give different bytes.
TEST(PngWriter, OneThreadAndManyWriteTheSameFile) {
    // The bands are independent pieces of one stream: how many threads compress them must not
    // change a byte.
    const Samples s = makeSamples(900, 1400, 4, 8, 9);
    std::string first;
    // 900 x 1400 x 4 is about 5 MB of rows, or about three bands of 2 MB: the counts cover fewer
    // threads than bands, about as many, and far more.
    for (int threads : {1, 3, 16}) {
        Collected out;
        std::string error;
        PngSettings settings;
        settings.threads = threads;
        ASSERT_TRUE(writePng(outputOf(s), out.sink(), error, settings)) << error;
        // The single-threaded file, written on the first pass, is the reference for the other two.
        if (first.empty()) first = out.bytes;
        EXPECT_EQ(out.bytes, first) << threads << " threads";
    }
    // Full matching instead of runs reads back the same.
    Collected full;
    std::string error;
    PngSettings settings;
    settings.runLength = false;
    ASSERT_TRUE(writePng(outputOf(s), full.sink(), error, settings)) << error;
    const Reference ref = readWithLibpng(full.bytes);
    ASSERT_TRUE(ref.ok);
    EXPECT_TRUE(sameSamples(s, ref.samples));
}

// Neither PNG nor WebP can mark its alpha as premultiplied, so both writers must fail, and say
// why, instead of writing colours that would be misread.
TEST(PngWriter, RefusesWhatPngCannotSay) {
    const Samples s = makeSamples(4, 4, 4, 8);
    files::OutputImage image = outputOf(s);
    image.premultiplied = true;
    Collected out;
    std::string error;
    EXPECT_FALSE(writePng(image, out.sink(), error));
    EXPECT_NE(error.find("premultiplied"), std::string::npos) << error;
    EXPECT_FALSE(writeWebp(image, std::nullopt, out.sink(), error));
    EXPECT_NE(error.find("premultiplied"), std::string::npos) << error;
}

// Checks that the size and every alpha value survive lossy coding, then that the quality argument
// really changes the output.
TEST(WebpWriter, LossyKeepsTheAlphaAndComesClose) {
    const Samples s = makeSamples(64, 48, 4, 8, 11);
    Collected out;
    std::string error;
    ASSERT_TRUE(writeWebp(outputOf(s), 90, out.sink(), error)) << error;
    const Reference ref = readWithLibwebp(out.bytes);
    ASSERT_TRUE(ref.ok);
    ASSERT_EQ(ref.samples.width, 64);
    ASSERT_EQ(ref.samples.height, 48);
    std::uint64_t alphaOff = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) alphaOff += s.at(x, y, 3) != ref.samples.at(x, y, 3);
    EXPECT_EQ(alphaOff, 0u) << "lossy WebP keeps its alpha lossless";
    // The lossy file is not the lossless one.
    Collected lossless;
    ASSERT_TRUE(writeWebp(outputOf(s), std::nullopt, lossless.sink(), error));
    EXPECT_NE(out.bytes, lossless.bytes);
}

// WebP allows at most 16383 pixels a side, so this width is the first one too large. The writer
// has to refuse from the dimensions alone, before it asks for a row.
TEST(WebpWriter, RefusesAPictureBeyondItsSizeLimitNamingTheSize) {
    files::OutputImage image;
    image.width = 16384;
    image.height = 2;
    image.channels = 3;
    bool asked = false;
    // Supplies a valid black row if it is called after all, so a writer without the check would
    // fail the expectations below and not crash on missing data.
    image.row = [&asked](int, void* out) {
        asked = true;
        std::memset(out, 0, 16384 * 3);
    };
    Collected out;
    std::string error;
    EXPECT_FALSE(writeWebp(image, std::nullopt, out.sink(), error));
    EXPECT_NE(error.find("16384x2"), std::string::npos) << error;
    EXPECT_FALSE(asked) << "rows were produced for a picture WebP cannot hold";
}

// ---- damaged and hostile input -----------------------------------------------------------------

std::string encoded(const char* format) {
    // Uses 16 bits where the format can hold them, since WebP stops at 8. The names are compared
    // with strcmp because == on two char pointers would compare addresses.
    const Samples s = makeSamples(120, 90, 4, std::strcmp(format, "webp") == 0 ? 8 : 16, 13);
    Collected out;
    std::string error;
    bool ok = false;
    if (std::strcmp(format, "png") == 0) ok = writePng(outputOf(s), out.sink(), error);
    if (std::strcmp(format, "tiff") == 0) ok = writeTiff(outputOf(s), out.sink(), error);
    if (std::strcmp(format, "webp") == 0) ok = writeWebp(outputOf(s), std::nullopt, out.sink(), error);
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. An unknown format
    // name leaves ok false and fails here too.
    EXPECT_TRUE(ok) << error;
    return out.bytes;
}

// Any name other than png and tiff goes to the WebP reader.
DecodedSamples decodeAs(const char* format, const std::string& bytes) {
    if (std::strcmp(format, "png") == 0) return decodePng16(memorySource(bytes));
    if (std::strcmp(format, "tiff") == 0) return decodeTiff(memorySource(bytes));
    return decodeWebp(memorySource(bytes));
}

class DamagedInput : public ::testing::TestWithParam<const char*> {};

// Cuts a good file at several lengths, then corrupts its middle. A cut must always be refused with
// a reason; a corrupted file may still decode, but only to the size it claims.
TEST_P(DamagedInput, TruncatedOrCorruptedFilesAreRefused) {
    const char* format = GetParam();
    const std::string whole = encoded(format);
    // The undamaged file has to decode first, or the refusals below would prove nothing about the
    // damage.
    ASSERT_EQ(decodeAs(format, whole).status, DecodedSamples::Status::Ok);
    // The cuts run from an empty file through one of 8 bytes, the length of the PNG signature and
    // of the TIFF header, to one lacking its last 30 bytes. For PNG that takes away the 12-byte
    // end chunk and some of what precedes it.
    for (std::size_t keep : {std::size_t(0), std::size_t(8), std::size_t(40), whole.size() / 3,
                             whole.size() / 2, whole.size() - 30}) {
        SCOPED_TRACE("first " + std::to_string(keep) + " of " + std::to_string(whole.size()) +
                     " bytes");
        const DecodedSamples d = decodeAs(format, whole.substr(0, keep));
        EXPECT_NE(d.status, DecodedSamples::Status::Ok);
        EXPECT_FALSE(d.reason.empty());
    }
    // Bytes flipped in the middle of the compressed data: a refusal or, where the format has no
    // checksum, a picture of the claimed size; never anything else.
    std::string flipped = whole;
    // XOR with a non-zero mask changes each of the 64 bytes for certain; overwriting them with a
    // constant might leave some as they were.
    for (std::size_t i = whole.size() / 2; i < whole.size() / 2 + 64; ++i) flipped[i] ^= 0x5A;
    const DecodedSamples d = decodeAs(format, flipped);
    if (d.status == DecodedSamples::Status::Ok) {
        EXPECT_EQ(d.width, 120);
        EXPECT_EQ(d.height, 90);
        // 120 x 90 pixels of four samples are 43200 values, in whichever vector the depth selects.
        EXPECT_EQ(d.depth == 16 ? d.rgba16.size() : d.rgba8.size(), std::size_t(120 * 90 * 4));
    } else {
        EXPECT_FALSE(d.reason.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, DamagedInput, ::testing::Values("png", "tiff", "webp"));

/// A file that claims a 20000 x 20000 picture and holds a few bytes of it.
std::string hugeClaim(const char* format) {
    if (std::strcmp(format, "tiff") == 0) {
        // Little-endian, one uncompressed strip of 400 MB of which 64 bytes are there.
        std::string t("II*\0\x08\0\0\0", 8);
        // Appends the low byte first, as the II header demands: 20000 is 0x4E20 and goes out as 20
        // 4E, followed by 00 00 when written through u32.
        const auto u16 = [&](unsigned v) { t.push_back(char(v)), t.push_back(char(v >> 8)); };
        const auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
        // One directory entry of 12 bytes: tag, type, count, value. Writing a 16-bit value (type
        // 3) through u32 is right here because in little-endian order it lands in the first two
        // bytes of the field, where readers look for it.
        const auto entry = [&](unsigned tag, unsigned type, std::uint32_t count, std::uint32_t v) {
            u16(tag), u16(type), u32(count), u32(v);
        };
        // The number of entries. It must match the calls below, which TIFF wants in ascending
        // order of tag.
        u16(8);
        entry(256, 4, 1, 20000);      // width
        entry(257, 4, 1, 20000);      // length
        entry(258, 3, 1, 8);          // bits per sample
        entry(259, 3, 1, 1);          // no compression
        entry(262, 3, 1, 1);          // min-is-black
        // 8 bytes of header, 2 of entry count, 8 entries of 12 and 4 for the next-directory
        // offset: 110. Adding an entry changes this sum as well as the count above.
        entry(273, 4, 1, 8 + 2 + 8 * 12 + 4);  // strip offset: right after the directory
        entry(278, 4, 1, 20000);      // rows per strip
        // 20000 x 20000 at one byte a pixel, in agreement with the claimed size, so only the
        // missing data gives the file away.
        entry(279, 4, 1, 400000000);  // strip byte count
        // No further directory follows.
        u32(0);
        t.append(64, '\x11');
        return t;
    }
    // PNG: a valid header and the start of a deflate stream, then nothing.
    const Samples s = makeSamples(20000, 1, 1, 8);
    Collected out;
    std::string error;
    writePng(outputOf(s), out.sink(), error);
    // The file starts with an 8-byte signature, then IHDR's length, type and width at 4 bytes
    // each, so the height sits at offset 20, high byte first.
    std::string b = out.bytes;
    // Patch the height in IHDR to 20000 and fix the chunk's CRC.
    b[20] = 0, b[21] = 0, b[22] = char(20000 >> 8), b[23] = char(20000 & 0xFF);
    // A chunk's CRC covers its type and data but not its length: 4 + 13 bytes from offset 12, with
    // the result stored right after them at offset 29. Left stale, it would get the file refused
    // for its checksum and the claimed size would never be tried.
    const std::uint32_t crc = std::uint32_t(
        crc32(0, reinterpret_cast<const Bytef*>(b.data() + 12), 17));
    b[29] = char(crc >> 24), b[30] = char(crc >> 16), b[31] = char(crc >> 8), b[32] = char(crc);
    return b;
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro of its own; Clang is asked through __has_feature below.
#define ZORVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The check is nested, not joined with &&, because a preprocessor that lacks __has_feature could
// not parse the call.
#define ZORVANE_ADDRESS_SANITIZER 1
#endif
#endif

// Runs the reader under a memory limit, so allocating the claimed size up front fails visibly. The
// child reports through its exit code, as a failed expectation there would not reach the parent.
TEST(HostileInput, AShortFileClaimingAHugePictureIsRefusedWithoutItsMemory) {
    for (const char* format : {"png", "tiff"}) {
        SCOPED_TRACE(format);
        const std::string bytes = hugeClaim(format);
#if defined(ZORVANE_ADDRESS_SANITIZER)
        // The address sanitizer reserves more address space than the limit below allows: the
        // refusal alone is checked here.
        EXPECT_EQ(decodeAs(format, bytes).status, DecodedSamples::Status::Damaged);
#else
        // In a child with 600 MB of address space: the claimed picture needs 1.6 GB at 8 bits,
        // 3.2 GB at 16, so only a reader that keeps what it decodes gets to the refusal.
        const pid_t pid = ::fork();
        // fork returns 0 in the child, the child's id in the parent and a negative value on
        // failure. The separate process keeps the limit away from the remaining tests.
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // 600 << 20 is 629145600 bytes, set as both the soft and the hard limit. It counts
            // everything the process has mapped, including what it inherited from the parent.
            const rlimit rl{rlim_t(600) << 20, rlim_t(600) << 20};
            // _exit ends the child at once, without running exit handlers or flushing output
            // buffers copied from the parent, which would otherwise appear twice.
            if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
            const DecodedSamples d = decodeAs(format, bytes);
            ::_exit(d.status == DecodedSamples::Status::Damaged ? 0
                    : d.status == DecodedSamples::Status::Ok    ? 1
                                                                : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit code, so this must hold before the code is read.
        ASSERT_TRUE(WIFEXITED(status)) << "the reader crashed";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: decoded, 2: ran out of memory, 3: no limit";
#endif
    }
}

// ---- the command-line tool's reader ----------------------------------------------------------

class CliPicture : public ::testing::Test {
  protected:
    // Returns the path of the finished file: the QFile is closed and flushed by its destructor on
    // return. Writing to a name again replaces the earlier content, which the orientation test
    // relies on in its loop.
    QString write(const QString& name, const std::string& bytes) {
        const QString path = dir_.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes.data(), qint64(bytes.size()));
        return path;
    }
    // Runs the tool's own reading path on a file. deep asks for the 16-bit copy as well; extras
    // receives what does not fit in the raster, such as the profile, the source depth and the
    // orientation.
    Intake read(const QString& path, bool deep, ImageExtras& extras) {
        return decodeCliPicture(NativePath{QFile::encodeName(path)}, deep, extras);
    }
    // GoogleTest builds a new fixture for each test, so each has its own directory, removed with
    // its files at the end.
    QTemporaryDir dir_;
};

TEST_F(CliPicture, SixteenBitInputsKeepTheirSamplesAndTheirProfile) {
    // RGB at 16 bits with samples that are not multiples of 257, opaque, so the composition over
    // the fill colour leaves them alone.
    Samples s = makeSamples(33, 21, 3, 16, 17);
    const std::string icc = test::testProfile();
    for (const char* format : {"png", "tiff"}) {
        SCOPED_TRACE(format);
        Collected out;
        std::string error;
        ASSERT_TRUE(std::strcmp(format, "png") == 0 ? writePng(outputOf(s, icc), out.sink(), error)
                                                    : writeTiff(outputOf(s, icc), out.sink(), error));
        const QString path = write(QString("deep.") + format, out.bytes);
        ImageExtras extras;
        const Intake in = read(path, true, extras);
        ASSERT_EQ(in.status, IntakeStatus::Loaded) << in.reason.toStdString();
        EXPECT_TRUE(extras.icc == icc) << "profile of " << extras.icc.size() << " bytes, expected " << icc.size();
        EXPECT_EQ(extras.sourceDepth, 16);
        ASSERT_NE(extras.deep, nullptr);
        // The 16-bit copy must hold the three channels as written, with no alpha added.
        EXPECT_EQ(extras.deep->samples, s.values);
        // The comparison's raster is the same picture rounded to 8 bits.
        for (int y = 0; y < s.height; ++y) {
            for (int x = 0; x < s.width; ++x) {
                const Pixel p = in.image->at(x, y);
                // Adding half the divisor rounds to the nearest value: 1000 gives 287767 / 65535 =
                // 4, where plain truncation would give 3.
                ASSERT_EQ(redOf(p), (s.at(x, y, 0) * 255u + 32767u) / 65535u) << x << "," << y;
                ASSERT_EQ(blueOf(p), (s.at(x, y, 2) * 255u + 32767u) / 65535u) << x << "," << y;
            }
        }
        // Reads the same file again without asking for the deep copy; the picture must still load.
        ImageExtras shallow;
        ASSERT_EQ(read(path, false, shallow).status, IntakeStatus::Loaded);
        EXPECT_EQ(shallow.deep, nullptr) << "the 16-bit copy is kept only when asked for";
    }
}

TEST_F(CliPicture, TransparencyIsComposedOverTheFillColourAsForOtherFormats) {
    // The same RGBA picture as PNG (read by Qt, the existing path) and as TIFF and WebP (read by
    // their libraries) gives the same raster.
    const Samples s = makeSamples(40, 30, 4, 8, 19);
    Collected png, tiff, webp;
    std::string error;
    ASSERT_TRUE(writePng(outputOf(s), png.sink(), error));
    ASSERT_TRUE(writeTiff(outputOf(s), tiff.sink(), error));
    ASSERT_TRUE(writeWebp(outputOf(s), std::nullopt, webp.sink(), error));
    ImageExtras extras;
    const Intake a = read(write("a.png", png.bytes), false, extras);
    const Intake b = read(write("a.tif", tiff.bytes), false, extras);
    const Intake c = read(write("a.webp", webp.bytes), false, extras);
    ASSERT_EQ(a.status, IntakeStatus::Loaded);
    ASSERT_EQ(b.status, IntakeStatus::Loaded) << b.reason.toStdString();
    ASSERT_EQ(c.status, IntakeStatus::Loaded) << c.reason.toStdString();
    // The PNG raster serves as the reference for the other two, so a difference in how either is
    // composed over the fill colour shows here.
    EXPECT_TRUE(sameRgb(*a.image, *b.image));
    EXPECT_TRUE(sameRgb(*a.image, *c.image));
}

TEST_F(CliPicture, DamagedTiffAndWebpAreRefusedWithAReason) {
    for (const char* format : {"tiff", "webp"}) {
        SCOPED_TRACE(format);
        const std::string whole = encoded(format);
        ImageExtras extras;
        // Keeps the first half of the file, so the header is still there and the failure comes
        // from what is missing after it.
        const Intake in = read(write(QString("cut.") + format, whole.substr(0, whole.size() / 2)),
                               false, extras);
        EXPECT_EQ(in.status, IntakeStatus::Undecodable);
        EXPECT_EQ(in.image, nullptr);
        EXPECT_FALSE(in.reason.isEmpty());
        EXPECT_EQ(in.title, kReadErrorTitle);
    }
}

// The EXIF orientations as the specification of the tag draws them: where the stored picture's
// top-left pixel ends up, for a stored 3 x 2 picture.
struct Orientation {
    // The EXIF value, from 1 to 8; 1 means the picture is shown as stored.
    int tag;
    // Tags 5 to 8 swap the sides, so the stored 3 x 2 is shown as 2 x 3.
    int width, height;  // as displayed
    // For tag 6, a quarter turn clockwise, the stored top-left ends at the top right: (1, 0) in a
    // picture 2 wide.
    int cornerX, cornerY;  // where stored (0,0) is shown
};
// No two rows share both size and corner, so those two checks are enough to tell all eight tags
// apart.
const Orientation kOrientations[] = {
    {1, 3, 2, 0, 0}, {2, 3, 2, 2, 0}, {3, 3, 2, 2, 1}, {4, 3, 2, 0, 1},
    {5, 2, 3, 0, 0}, {6, 2, 3, 1, 0}, {7, 2, 3, 1, 2}, {8, 2, 3, 0, 2},
};

TEST(Orientation, EachTagTurnsThePictureAsViewersShowIt) {
    Raster stored(3, 2, 0);
    // Each pixel carries its own position: red is 0, 80 or 160 for the column, green 0 or 80 for
    // the row.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) stored.at(x, y) = makePixel(x * 80, y * 80, 7, 0xFF);
    for (const Orientation& o : kOrientations) {
        SCOPED_TRACE(o.tag);
        const Raster shown = orientRaster(stored, o.tag);
        ASSERT_EQ(shown.width(), o.width);
        ASSERT_EQ(shown.height(), o.height);
        EXPECT_EQ(shown.at(o.cornerX, o.cornerY), stored.at(0, 0));
        // Every stored pixel appears exactly once.
        std::vector<int> seen(6, 0);
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) {
                const Pixel p = shown.at(x, y);
                // Recovers the stored index y * 3 + x from the colours: green 80 and red 160 give
                // 1 * 3 + 2 = 5.
                ++seen[std::size_t(greenOf(p) / 80 * 3 + redOf(p) / 80)];
            }
        // A pixel lost would leave a 0 and one shown twice a 2.
        EXPECT_EQ(seen, std::vector<int>(6, 1));
    }
}

/// A JPEG of `image` with an EXIF block giving `orientation` and, when `icc` is not empty, the
/// profile split over two APP2 segments.
std::string jpegWith(const QImage& image, int orientation, const std::string& icc) {
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 95);
    // The explicit length keeps the zero bytes inside the literal. After the Exif marker comes a
    // big-endian TIFF header, pointing to a directory at offset 8 that holds one entry.
    std::string exif("Exif\0\0MM\0\x2A\0\0\0\x08\0\x01", 16);
    // Tag 0x0112 (orientation), type 3 for a 16-bit value, count 1.
    exif += std::string("\x01\x12\0\x03\0\0\0\x01", 8);
    // The value field is 4 bytes wide; in big-endian order the 16-bit value fills the first two
    // and the rest is padding.
    exif += char(0), exif += char(orientation), exif += std::string(2, '\0');
    // A zero offset: no further directory.
    exif += std::string(4, '\0');
    std::string segments;
    const auto segment = [&segments](unsigned marker, const std::string& payload) {
        // A JPEG segment's length includes its own two bytes but not the marker. The EXIF payload
        // of 32 bytes is thus announced as 34. The field has 16 bits, so a payload may have at
        // most 65533 bytes.
        const std::size_t n = payload.size() + 2;
        segments += char(0xFF), segments += char(marker), segments += char(n >> 8),
            segments += char(n & 0xFF);
        segments += payload;
    };
    segment(0xE1, exif);
    if (!icc.empty()) {
        const std::size_t half = icc.size() / 2;
        // Each part begins with a zero-terminated identifier, its number counted from 1 and the
        // total number of parts; a reader joins them by these numbers. With an odd profile size
        // the second part is one byte longer.
        segment(0xE2, std::string("ICC_PROFILE\0\x01\x02", 14) + icc.substr(0, half));
        segment(0xE2, std::string("ICC_PROFILE\0\x02\x02", 14) + icc.substr(half));
    }
    std::string bytes = jpeg.toStdString();
    // Offset 2 lies just behind the start-of-image marker, ahead of the segments Qt wrote.
    bytes.insert(2, segments);
    return bytes;
}

// Takes the table made for the 3 x 2 picture and uses it on a 40 x 24 one: only whether a corner
// coordinate is zero matters, as that tells the near side from the far one.
TEST_F(CliPicture, JpegOrientationIsAppliedAndItsProfileRead) {
    QImage img(40, 24, QImage::Format_RGB32);
    img.fill(Qt::white);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) img.setPixel(x, y, qRgb(0, 0, 0));  // a dark top-left corner
    const std::string icc = test::testProfile();
    for (const Orientation& o : kOrientations) {
        SCOPED_TRACE(o.tag);
        ImageExtras extras;
        const Intake in = read(write("o.jpg", jpegWith(img, o.tag, icc)), false, extras);
        ASSERT_EQ(in.status, IntakeStatus::Loaded) << in.reason.toStdString();
        EXPECT_EQ(extras.orientation, o.tag);
        EXPECT_TRUE(extras.icc == icc) << "profile of " << extras.icc.size() << " bytes, expected " << icc.size();
        // Tags 5 to 8 exchange width and height.
        const bool swapped = o.tag >= 5;
        ASSERT_EQ(in.image->width(), swapped ? 24 : 40);
        ASSERT_EQ(in.image->height(), swapped ? 40 : 24);
        // The dark corner lies where the tag puts the stored top-left.
        const int x = o.cornerX == 0 ? 2 : in.image->width() - 3;
        // Looks two pixels in from the corner, well inside the 8-pixel dark square and away from
        // its blurred border: in a picture 24 high, y is 2 or 21.
        const int y = o.cornerY == 0 ? 2 : in.image->height() - 3;
        // JPEG is lossy, so black need not come back as exactly 0; the limit still lies far from
        // the white around the square.
        EXPECT_LT(greenOf(in.image->at(x, y)), 60u);
    }
}

}  // namespace
}  // namespace zorvane::files
