// Files made to mislead the intake: headers promising more than the data holds, GIF frames
// without pixels, variants of a format the decoder does not read, empty files, link loops. Each
// is refused with a message naming the real cause; the well-formed files closest to them (the
// best compression a format allows) still load.
#include <unistd.h>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>

#include "FileFixtures.h"
#include "HostileFixtures.h"
#include "ImageIntake.h"
#include "LibjpegFixtures.h"

namespace zorvane::files {
namespace {

using test::gifFile;
using test::lzwCodes;
using test::packLzw;
using test::repeated;
using test::runLengthBmp;

// One row of a size test. A row with loads set must come back Loaded; any other must be
// Undecodable with the damaged-file message. The what text is held by pointer, so it has to
// outlive the run, as the string literals used here do.
struct SizeCase {
    const char* what;
    QByteArray bytes;
    bool loads;
};

std::string describe(const Intake& r);

// Googletest builds a new fixture for each test, so each test works in its own temporary directory
// and cannot see files left by another one.
class HostileIntake : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no test goes on to write into a
    // directory that was not created.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    // The suffix in name matters, because the window's reader goes by it. A failed write is
    // recorded without stopping, since a fatal assertion is not possible in a function that
    // returns a value; the caller then reads whatever is at the path.
    QString write(const QString& name, const QByteArray& bytes) const {
        const QString p = dir_.filePath(name);
        EXPECT_TRUE(test::writeBytes(p, bytes)) << p.toStdString();
        return p;
    }
    /// Each case through the command-line reader and, unless told otherwise, the window's.
    void checkSizeCases(const char* name, const std::vector<SizeCase>& cases,
                        bool windowReadsIt = true) const;
    // Removes the directory and its contents when the fixture is destroyed.
    QTemporaryDir dir_;
};

// Text for failure output. The status appears as its plain number because the enum has no stream
// operator here.
std::string describe(const Intake& r) {
    return "status " + std::to_string(int(r.status)) + ", reason: " + r.reason.toStdString();
}

/// Both readers, the window's (by name) and the command-line tool's (by content).
std::vector<Intake> readBoth(const QString& path) {
    return {loadPicture(path), decodeImageFile(path)};
}

// All cases are written in turn under the same name, so each one must be read before the next is
// written. Checks are non-fatal, and one failing case does not hide the ones after it.
void HostileIntake::checkSizeCases(const char* name, const std::vector<SizeCase>& cases,
                                   bool windowReadsIt) const {
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QString p = write(name, c.bytes);
        const std::vector<Intake> results =
            windowReadsIt ? readBoth(p) : std::vector<Intake>{decodeImageFile(p)};
        for (const Intake& r : results) {
            if (c.loads) {
                EXPECT_EQ(r.status, IntakeStatus::Loaded) << describe(r);
            } else {
                // Only the status and message are compared. The reason text is left to the tests
                // that look for a particular cause.
                EXPECT_EQ(r.status, IntakeStatus::Undecodable) << describe(r);
                EXPECT_EQ(r.message, kDamagedMessage);
            }
        }
    }
}

// --- GIF frames whose data holds no picture ------------------------------------------------------

TEST_F(HostileIntake, GifFrameWithoutPixelsIsRefusedAsDamaged) {
    // With code size 2 the clear code is 4 and the end code 5, each 3 bits wide: 4 | 5 << 3 =
    // 0x2C, so the sub-blocks are 01 2C 00.
    const QByteArray clearAndEnd = packLzw(2, {4, 5});
    // One pixel of index 1 between clear and end: 4 | 1 << 3 | 5 << 6 = 0x14C, stored low byte
    // first as 02 4C 01 00. The code size rows below reuse these bytes unchanged and alter only
    // the size byte in front of them.
    const QByteArray onePixel = packLzw(2, {4, 1, 5});
    struct Case {
        const char* what;
        int minCodeSize;
        QByteArray blocks;
    };
    // The "no data at all" row holds just the zero terminator, so the list of sub-blocks is empty
    // but properly closed.
    const Case cases[] = {
        {"only a clear and an end code", 2, clearAndEnd},
        {"only clear codes, then the end code", 2, packLzw(2, {4, 4, 4, 5})},
        {"no data at all", 2, QByteArray(1, '\0')},
        {"code size 0", 0, onePixel},
        {"code size 1", 1, onePixel},
        {"code size 9", 9, onePixel},
        {"code size 12", 12, onePixel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString p = write("black.gif", gifFile(4, 4, 4, 4, 2, c.minCodeSize, c.blocks));
        for (const Intake& r : readBoth(p)) {
            EXPECT_EQ(r.status, IntakeStatus::Undecodable) << describe(r);
            EXPECT_EQ(r.message, kDamagedMessage);
            EXPECT_FALSE(r.image);
        }
    }
}

// Goes past the status and compares pixels, so a decoder that widened its codes at the wrong
// moment would show up as a wrong picture.
TEST_F(HostileIntake, GifWithEveryValidCodeSizeLoads) {
    // 1-bit pictures use code size 2; 8-bit ones 8. The frame is a diagonal in the last colour.
    for (int bits = 1; bits <= 8; ++bits) {
        SCOPED_TRACE(bits);
        // GIF allows no code size below 2, so a two-colour picture is packed with 2 while its
        // table has two entries. The last entry of the grey ramp is white for each table size, as
        // last * 255 / last = 255.
        const int minCodeSize = std::max(2, bits), last = (1 << bits) - 1;
        std::vector<std::uint8_t> indices(5 * 3, 0);
        // In a row-major 5 x 3 frame pixel (i, i) is at i * 5 + i, so indices 0, 6 and 12 are set.
        for (int i = 0; i < 3; ++i) indices[std::size_t(i * 5 + i)] = std::uint8_t(last);
        const QString p =
            write("valid.gif", gifFile(5, 3, 5, 3, bits, minCodeSize,
                                       packLzw(minCodeSize, lzwCodes(minCodeSize, indices))));
        const Intake r = loadPicture(p);
        ASSERT_EQ(r.status, IntakeStatus::Loaded) << describe(r);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
                EXPECT_EQ(r.image->at(x, y) & kRgbMask, x == y ? 0xFFFFFFu : 0u) << x << "," << y;
    }
}

// --- Lying sizes, and the most compressed honest files ---------------------------------------

TEST_F(HostileIntake, RunLengthBmpMustStoreWhatItClaims) {
    // 3000 x 3000 is 9 M pixels, more than a file may leave unstored; 2048 x 2048 is exactly the
    // 4 Mi pixels it may.
    const QByteArray endOfBitmap("\x00\x01", 2), endOfRow("\x00\x00", 2);
    // An RLE move: escape 00, code 02, then 0 columns and 255 rows. The explicit length is needed
    // because the text contains zero bytes, at which a plain C string would end.
    const QByteArray moveUp255("\x00\x02\x00\xFF", 4);
    const QByteArray solidRow8 = repeated(QByteArray("\xFF\x01", 2), 3000 / 255) +
                                 QByteArray("\xC3\x01", 2) + endOfRow;  // 11 x 255 + 195
    // In RLE4 the run length counts pixels, not bytes, and the value byte holds two indices used
    // in turn. 0x11 therefore paints index 1 throughout, and the row needs the same run lengths as
    // in RLE8.
    const QByteArray solidRow4 =
        repeated(QByteArray("\xFF\x11", 2), 3000 / 255) + QByteArray("\xC3\x11", 2) + endOfRow;
    // Each of the two rows stores a run of only two pixels before its row end, so 4 pixels are
    // painted in total.
    const QByteArray twoRows =
        QByteArray("\x02\x01", 2) + endOfRow + QByteArray("\x02\x01", 2) + endOfRow + endOfBitmap;
    // Row ends count as storing a row even when no pixel is painted: 3000 of them are accepted for
    // 3000 rows without an end marker, while 2999 are refused. An end marker straight away does
    // not excuse 9 M absent pixels, though it does for the 2048-row picture.
    checkSizeCases(
        "rle.bmp",
        {
            {"RLE8, two stored rows of a 3000-row picture", runLengthBmp(3000, 3000, 8, twoRows),
             false},
            {"RLE4, two stored rows of a 3000-row picture", runLengthBmp(3000, 3000, 4, twoRows),
             false},
            {"RLE8, only the end marker", runLengthBmp(3000, 3000, 8, endOfBitmap), false},
            {"RLE8, the rows end without an end marker",
             runLengthBmp(3000, 3000, 8, repeated(endOfRow, 2999)), false},
            {"RLE8, two stored rows of a 2048-row picture (within what may stay unstored)",
             runLengthBmp(2048, 2048, 8, twoRows), true},
            {"RLE8, a solid picture in runs of 255",
             runLengthBmp(3000, 3000, 8, repeated(solidRow8, 3000) + endOfBitmap), true},
            {"RLE4, a solid picture in runs of 255",
             runLengthBmp(3000, 3000, 4, repeated(solidRow4, 3000)), true},
            {"RLE8, row ends only", runLengthBmp(3000, 3000, 8, repeated(endOfRow, 3000)), true},
            {"RLE8, moves of 255 rows, then the end marker on the last row",
             runLengthBmp(
                 3000, 3000, 8,
                 repeated(moveUp255, 3000 / 255) + QByteArray("\x00\x02\x00\x2C", 4) + endOfBitmap),
             true},
        });
}

// The size cases check only that a picture loads; this one checks what was painted. It also has no
// end marker, so the last row end has to be enough to finish the picture.
TEST_F(HostileIntake, RunLengthSolidPictureHasItsColour) {
    // A row takes 26 bytes: eleven runs of 255, one of 195 (0xC3) and the row end. The whole
    // picture is 78,000 bytes of data for 9 M pixels.
    const QByteArray row =
        repeated(QByteArray("\xFF\x01", 2), 3000 / 255) + QByteArray("\xC3\x01\x00\x00", 4);
    const Intake r =
        loadPicture(write("solid.bmp", runLengthBmp(3000, 3000, 8, repeated(row, 3000))));
    ASSERT_EQ(r.status, IntakeStatus::Loaded) << describe(r);
    // The four corners and the centre. The right-hand corners are painted by the short last run,
    // so they catch a row that stops early or shifts into the next.
    for (const auto& [x, y] : {std::pair{0, 0}, {2999, 0}, {1500, 1500}, {0, 2999}, {2999, 2999}})
        EXPECT_EQ(r.image->at(x, y) & kRgbMask, 0x102030u) << x << "," << y;
}

TEST_F(HostileIntake, GifMustStoreWhatItClaims) {
    // One colour is LZW's best case: each code written covers one pixel more than the last, 1, 2,
    // 3 and so on, until the table is full. The 4090 codes that fill it cover 8,366,095 pixels, so
    // a 3000 x 3000 frame also uses the full table, at 4091 pixels a code.
    const auto solid = [](int w, int h) {
        return packLzw(2, lzwCodes(2, std::vector<std::uint8_t>(std::size_t(w) * h, 3)));
    };
    // The same pixel data serves three claims. On the 1 x 1 frame it is complete, and there it is
    // the screen size that is not backed by data.
    const QByteArray onePixel = packLzw(2, {4, 3, 5});
    checkSizeCases("lie.gif",
                   {
                       {"a 3000 x 3000 frame holding one pixel",
                        gifFile(3000, 3000, 3000, 3000, 2, 2, onePixel), false},
                       {"a 1 x 1 frame on a 3000 x 3000 screen",
                        gifFile(3000, 3000, 1, 1, 2, 2, onePixel), false},
                       {"a 2048 x 2048 frame holding one pixel (within what may stay unstored)",
                        gifFile(2048, 2048, 2048, 2048, 2, 2, onePixel), true},
                       {"a solid 3000 x 3000 frame at LZW's best compression",
                        gifFile(3000, 3000, 3000, 3000, 2, 2, solid(3000, 3000)), true},
                   });
}

TEST_F(HostileIntake, JpegMustStoreWhatItClaims) {
    // These two 16 x 16 pictures are real files. Only the size in their frame header is replaced
    // below; the marker and precision passed are the ones they are expected to have already, so
    // the scan still holds data for 16 x 16.
    const QByteArray small = test::solidWithQt(16, 16, QImage::Format_RGB32, "jpeg");
    const QByteArray grey = test::solidWithQt(16, 16, QImage::Format_Grayscale8, "jpeg", true);
    std::vector<SizeCase> cases = {
        {"baseline 16 x 16 claiming 6000 x 6000", test::jpegWithFrame(small, 0xC0, 8, 6000, 6000),
         false},
        {"progressive grey 16 x 16 claiming 6000 x 6000",
         test::jpegWithFrame(grey, 0xC2, 8, 6000, 6000), false},
    };
    // One colour at the least data per block a Huffman coder can write (fitted tables).
    for (const bool progressive : {false, true})
        for (const bool optimised : {false, true})
            for (const auto format : {QImage::Format_RGB32, QImage::Format_Grayscale8})
                cases.push_back(
                    {"solid 3000 x 2000",
                     test::solidWithQt(3000, 2000, format, "jpeg", progressive, optimised), true});
    checkSizeCases("lie.jpg", cases);
}

// Arithmetic coding has no least size per block (libjpeg stores a solid picture in a few hundred
// bytes whatever its size), so such files are judged by their restart markers alone, and every
// whole one decodes to the pixels Qt's reader gives.
TEST_F(HostileIntake, ArithmeticAndRestartJpegsLoadAsQtDecodesThem) {
    using test::LibjpegOptions;
    struct Case {
        const char* what;
        LibjpegOptions options;
    };
    // Builds options from a common base of 37 x 21, which is a multiple of neither 8 nor 16, so
    // the right and bottom blocks are partly filled. The change runs last and can therefore
    // override the size.
    const auto with = [](auto change) {
        LibjpegOptions o;
        o.width = 37;
        o.height = 21;
        change(o);
        return o;
    };
    const Case cases[] = {
        {"arithmetic, 4:2:0", with([](LibjpegOptions&) {})},
        {"arithmetic, 4:4:4", with([](LibjpegOptions& o) { o.fullChroma = true; })},
        {"arithmetic, grey", with([](LibjpegOptions& o) { o.components = 1; })},
        {"arithmetic, progressive", with([](LibjpegOptions& o) { o.progressive = true; })},
        {"arithmetic, grey progressive", with([](LibjpegOptions& o) {
             o.components = 1;
             o.progressive = true;
         })},
        {"arithmetic, one pixel", with([](LibjpegOptions& o) { o.width = o.height = 1; })},
        {"arithmetic, a restart after every MCU",
         with([](LibjpegOptions& o) { o.restartInterval = 1; })},
        {"arithmetic, restarts dividing the MCUs evenly",  // 3 x 2 MCUs of 16 x 16
         with([](LibjpegOptions& o) {
             // 6 MCUs at an interval of 3 make two intervals with one marker between them. None
             // follows the last interval, so a plain 6 / 3 would expect one marker too many.
             o.width = 48;
             o.height = 32;
             o.restartInterval = 3;
         })},
        {"arithmetic progressive, restarts (single-component scans count blocks)",
         with([](LibjpegOptions& o) {
             // At 37 x 21 with 4:2:0 an interleaved scan has 3 x 2 = 6 MCUs, needing 2 markers at
             // this interval. A luma-only scan counts 5 x 3 = 15 blocks of 8 x 8 and needs 7.
             o.progressive = true;
             o.restartInterval = 2;
         })},
        {"Huffman, restarts", with([](LibjpegOptions& o) {
             o.arithmetic = false;
             o.restartInterval = 2;
         })},
        {"Huffman grey progressive, restarts", with([](LibjpegOptions& o) {
             // Grey at 37 x 21 is 15 blocks, so an interval of 5 again divides the scan evenly:
             // three intervals, two markers.
             o.arithmetic = false;
             o.components = 1;
             o.progressive = true;
             o.restartInterval = 5;
         })},
        {"arithmetic, solid 3000 x 2000 in a few hundred bytes", with([](LibjpegOptions& o) {
             o.width = 3000;
             o.height = 2000;
             o.solid = true;
         })},
        {"arithmetic, solid 3000 x 2000 with restarts", with([](LibjpegOptions& o) {
             o.width = 3000;
             o.height = 2000;
             o.solid = true;
             o.restartInterval = 7;
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray bytes = test::libjpegFile(c.options);
        ASSERT_FALSE(bytes.isEmpty());
        // The bound covers only the solid picture without restarts. With an interval of 7 its 188
        // x 125 MCUs need 3357 markers, which alone take 6714 bytes.
        if (c.options.solid && c.options.restartInterval == 0) {
            EXPECT_LT(bytes.size(), 1000);
        }
        const QString p = write("arith.jpg", bytes);
        QImageReader reader(p, "jpeg");
        // Qt's result is the reference. Converting to RGB32 gives 32 bits per pixel, also for grey
        // files, so the scan lines can be read as Pixel below. A failed read stays null through
        // the conversion and is caught by the next check.
        const QImage expected = reader.read().convertToFormat(QImage::Format_RGB32);
        ASSERT_FALSE(expected.isNull()) << reader.errorString().toStdString();
        for (const Intake& r : readBoth(p)) {
            // These checks are fatal because the loop below dereferences the image and indexes it
            // by the expected size; a missing or smaller picture would be read out of bounds.
            ASSERT_EQ(r.status, IntakeStatus::Loaded) << describe(r);
            ASSERT_EQ(r.image->width(), expected.width());
            ASSERT_EQ(r.image->height(), expected.height());
            // Differences are counted and checked once, since a check per pixel could print
            // millions of failures for the 3000 x 2000 pictures.
            int differing = 0;
            for (int y = 0; y < expected.height(); ++y) {
                const auto* want = reinterpret_cast<const Pixel*>(expected.constScanLine(y));
                for (int x = 0; x < expected.width(); ++x)
                    differing += (r.image->row(y)[x] | 0xFF000000u) != (want[x] | 0xFF000000u);
            }
            EXPECT_EQ(differing, 0);
        }
    }
}

// The restart interval in the header fixes how many markers a scan of the claimed size must have,
// so a shortage can be found by counting them, even with arithmetic coding.
TEST_F(HostileIntake, JpegWithoutItsRestartMarkersIsRefusedBeforeDecoding) {
    using test::LibjpegOptions;
    LibjpegOptions arithmetic;
    arithmetic.width = 64;
    arithmetic.height = 64;
    arithmetic.restartInterval = 1;  // 16 MCUs of 16 x 16: 15 restart markers
    // Copied after the size and interval are set, so all three variants share them and differ only
    // in the coding.
    LibjpegOptions huffman = arithmetic;
    huffman.arithmetic = false;
    LibjpegOptions progressive = arithmetic;
    progressive.progressive = true;
    // Claiming 6000 x 6000 raises the count to 375 x 375 = 140,625 MCUs, which needs 140,624
    // markers where the file has 15. The cut scan keeps its true size and loses data instead.
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"arithmetic 64 x 64 claiming 6000 x 6000",
         test::withFrameSize(test::libjpegFile(arithmetic), 6000, 6000)},
        {"arithmetic, its scan cut to 60 bytes, the end marker kept",
         test::withScanCutTo(test::libjpegFile(arithmetic), 60)},
        {"Huffman 64 x 64 claiming 6000 x 6000",
         test::withFrameSize(test::libjpegFile(huffman), 6000, 6000)},
        {"arithmetic progressive 64 x 64 claiming 6000 x 6000",
         test::withFrameSize(test::libjpegFile(progressive), 6000, 6000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.bytes.isEmpty());
        for (const Intake& r : readBoth(write("restarts.jpg", c.bytes))) {
            EXPECT_EQ(r.status, IntakeStatus::Undecodable) << describe(r);
            EXPECT_EQ(r.message, kDamagedMessage);
            // The message is the same for other kinds of damage; only the reason shows that the
            // marker count caused the refusal.
            EXPECT_TRUE(r.reason.contains(QLatin1String("restart intervals"))) << describe(r);
        }
    }
}

TEST_F(HostileIntake, PngMustStoreWhatItClaims) {
    std::vector<SizeCase> cases;
    // Grey, RGB, palette and RGBA have 1, 3, 1 and 4 bytes per pixel, so the data expected for the
    // same size differs. For RGBA a row is 1 + 4 x 6000 = 24,001 bytes with its filter byte:
    // 48,002 bytes are present where 144,006,000 are claimed.
    for (const int colourType : {0, 2, 3, 6}) {
        cases.push_back({"two rows of 6000", test::pngOfRows(6000, 6000, colourType, 2), false});
        cases.push_back({"every row, at zlib's best compression",
                         test::pngOfRows(3000, 3000, colourType, 3000), true});
    }
    cases.push_back({"Qt's writer, one colour",
                     test::solidWithQt(3000, 3000, QImage::Format_RGB32, "png"), true});
    // The window's reader is left out, so PNG is tested through decodeImageFile alone.
    checkSizeCases("lie.png", cases, /*windowReadsIt=*/false);
}

// --- Messages that name the cause --------------------------------------------------------------

TEST_F(HostileIntake, RefusalsNameTheRealCause) {
    const QByteArray jpeg = test::solidWithQt(16, 16, QImage::Format_RGB32, "jpeg");
    // The message must match in full, while reason is only a part that the reported reason has to
    // contain.
    struct Case {
        const char* what;
        const char* name;
        QByteArray bytes;
        IntakeStatus status;
        QString message;
        const char* reason;
    };
    // The JPEG rows change header fields only and keep the scan of an ordinary 16 x 16 picture, so
    // the header alone must give the cause. A zero dimension counts as damage, an unread variant
    // as unsupported. The "0x48" in the first reason is width 0 by height 48, not a hexadecimal
    // number.
    const Case cases[] = {
        {"JPEG of width 0", "w0.jpg", test::jpegWithFrame(jpeg, 0xC0, 8, 0, 48),
         IntakeStatus::Undecodable, kDamagedMessage, "a frame of 0x48 pixels"},
        {"JPEG of height 0", "h0.jpg", test::jpegWithFrame(jpeg, 0xC0, 8, 64, 0),
         IntakeStatus::Undecodable, kDamagedMessage, "a frame of 64x0 pixels"},
        {"12-bit JPEG", "deep.jpg", test::jpegWithFrame(jpeg, 0xC1, 12, 16, 16),
         IntakeStatus::Undecodable, kUnsupportedMessage, "12-bit JPEG is not supported"},
        {"lossless JPEG", "lossless.jpg", test::jpegWithFrame(jpeg, 0xC3, 8, 16, 16),
         IntakeStatus::Undecodable, kUnsupportedMessage, "lossless JPEG is not supported"},
        {"hierarchical JPEG", "levels.jpg", test::jpegWithFrame(jpeg, 0xC5, 8, 16, 16),
         IntakeStatus::Undecodable, kUnsupportedMessage, "hierarchical JPEG is not supported"},
        {"empty .bmp", "empty.bmp", QByteArray(), IntakeStatus::Undecodable, kEmptyFileMessage,
         "the file is empty"},
        {"empty .gif", "empty.gif", QByteArray(), IntakeStatus::Undecodable, kEmptyFileMessage,
         "the file is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Intake& r : readBoth(write(c.name, c.bytes))) {
            EXPECT_EQ(r.status, c.status) << describe(r);
            EXPECT_EQ(r.message, c.message) << r.message.toStdString();
            EXPECT_EQ(r.title, kReadErrorTitle);
            EXPECT_TRUE(r.reason.contains(QLatin1String(c.reason))) << r.reason.toStdString();
        }
    }
}

TEST_F(HostileIntake, LinkLoopIsNotFoundAndSaysSo) {
    const QString a = dir_.filePath("a.bmp"), b = dir_.filePath("b.bmp");
    // A symbolic link may point at a name that does not exist yet, so the first link can be made
    // before the second closes the loop.
    ASSERT_EQ(::symlink(QFile::encodeName(b).constData(), QFile::encodeName(a).constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(a).constData(), QFile::encodeName(b).constData()), 0);
    for (const Intake& r : readBoth(a)) {
        EXPECT_EQ(r.status, IntakeStatus::NotFound) << describe(r);
        EXPECT_EQ(r.message, kNotFoundMessage);  // the window's own text stays
        EXPECT_EQ(r.reason.toStdString(), "a loop of symbolic links");
    }
    // A link to nothing is still only missing.
    const QString dangling = dir_.filePath("gone.bmp");
    // The relative target is resolved from the link's own directory, where no file of that name is
    // created. The reason must differ from the loop's, so the two causes can be told apart.
    ASSERT_EQ(::symlink("nowhere.bmp", QFile::encodeName(dangling).constData()), 0);
    EXPECT_EQ(loadPicture(dangling).reason.toStdString(), "no such file");
}

}  // namespace
}  // namespace zorvane::files
