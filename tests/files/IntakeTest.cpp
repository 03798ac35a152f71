/*
 * Runs loadPicture, which tests the file name's type before decoding, and decodeImageFile, which
 * goes by content alone, against files written for the purpose, and compares the resulting Intake
 * with known pixels or an expected refusal. Each IntakeTest case gets its own temporary folder,
 * writes its bytes there through write, and passes the path to one reader or both. The outcome
 * then goes to expectImage or expectRefused, which hold the common rules for a loaded and a
 * refused Intake. Input comes from Qt's encoders or from the byte builders in namespace test,
 * often with single header fields overwritten afterwards. The TypeDescription cases check the name
 * test separately, without loading a picture.
 */
#include "ImageIntake.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "FileFixtures.h"
#include "WorkImage.h"

namespace zorvane::files {
namespace {

using test::makeBmp;
using test::sixColours;

// Holds the temporary folder that a test works in. GoogleTest makes a new fixture object for each
// test, so file names such as "cut.jpg" can be reused between tests without clashing.
class IntakeTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to write into
    // a folder that could not be created.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString path(const QString& name) const { return dir_.filePath(name); }
    // Returns the full path so that a call can be nested directly in loadPicture. Writing the same
    // name again within a test is expected: the loops over cuts and layouts reuse one file name.
    // The check is EXPECT because ASSERT needs a function returning void.
    QString write(const QString& name, const QByteArray& bytes) const {
        const QString p = path(name);
        EXPECT_TRUE(test::writeBytes(p, bytes)) << p.toStdString();
        return p;
    }
    // Its destructor removes the folder and what was written there, so paths from path() are good
    // only while the fixture lives.
    QTemporaryDir dir_;
};

// Text added to failed checks, so that an unexpected status shows up together with the reader's
// own reason for it.
std::string describe(const Intake& r) {
    return "status " + std::to_string(int(r.status)) + ", reason: " + r.reason.toStdString();
}

// The ASSERT checks come before any pixel is read: a missing image or a wrong size would make the
// loop dereference an empty image or run outside it. In a helper, ASSERT leaves only the helper,
// and the calling test continues with its next line.
void expectImage(const Intake& r, const Raster& expected) {
    ASSERT_EQ(r.status, IntakeStatus::Loaded) << describe(r);
    ASSERT_TRUE(r.image);
    EXPECT_EQ(r.width, expected.width());
    EXPECT_EQ(r.height, expected.height());
    ASSERT_EQ(r.image->width(), expected.width());
    ASSERT_EQ(r.image->height(), expected.height());
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x) {
            // Only the colour bits are compared, so the expected raster may carry any fourth byte.
            // The loaded image may not: the next check demands 0xFF there, whatever the file
            // stored.
            EXPECT_EQ(r.image->at(x, y) & kRgbMask, expected.at(x, y) & kRgbMask)
                << "pixel " << x << "," << y;
            EXPECT_EQ(r.image->at(x, y) >> 24, 0xFFu) << "fourth byte at " << x << "," << y;
        }
}

// Not suited to NotAccepted, where title and message stay empty. The other refusals must bring a
// title, a message for the user and a reason, and must not hand out a partly decoded image.
void expectRefused(const Intake& r, IntakeStatus status) {
    EXPECT_EQ(r.status, status) << describe(r);
    EXPECT_FALSE(r.image);
    EXPECT_EQ(r.title, kReadErrorTitle);
    EXPECT_FALSE(r.message.isEmpty());
    EXPECT_FALSE(r.reason.isEmpty());
}

// Colours that change along both axes make swapped axes or shifted rows visible, and give the
// encoders more data than a flat image would. The scale stops short of 255: with w = 64 the last
// column has 63 * 255 / 64 = 251.
QImage gradient(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, 128));
    return image;
}

TEST_F(IntakeTest, JpegDecodesLikeQtReaderDoes) {
    const QByteArray jpeg = test::encodeWithQt(gradient(64, 48), "JPEG", 90);
    // The extension is in capitals on purpose, so the type test has to ignore case for this load
    // to succeed.
    const QString p = write("photo.JPG", jpeg);
    // JPEG is lossy, so the gradient itself cannot serve as the expected result. Decoding the same
    // bytes with Qt gives the values that both readers must match exactly.
    QImage reference;
    ASSERT_TRUE(reference.loadFromData(jpeg, "JPEG"));
    reference = reference.convertToFormat(QImage::Format_RGB32);
    Raster expected(64, 48, 0);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) expected.at(x, y) = reference.pixel(x, y);
    expectImage(loadPicture(p), expected);
    expectImage(decodeImageFile(p), expected);
}

TEST_F(IntakeTest, GreyJpegDecodes) {
    QImage grey(16, 8, QImage::Format_Grayscale8);
    grey.fill(77);
    // At quality 100 the quantisation steps are 1, so a flat grey survives exactly: each block has
    // the single coefficient (77 - 128) * 8 = -408 and decodes to 77 again. That permits an exact
    // comparison below, with the one grey channel spread over red, green and blue.
    const QString p = write("grey.jpeg", test::encodeWithQt(grey, "JPEG", 100));
    const Intake r = loadPicture(p);
    ASSERT_EQ(r.status, IntakeStatus::Loaded) << describe(r);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(r.image->at(x, y), makePixel(77, 77, 77, 0xFF));
}

TEST_F(IntakeTest, TruncatedJpegIsRefused) {
    // Progressive files spread each pixel over several scans, so a cut one can still yield a
    // complete but coarse picture. Both encodings must be refused all the same.
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        const QByteArray jpeg = test::encodeWithQt(gradient(256, 256), "JPEG", 90, progressive);
        // Guarantees that the cuts below are distinct: half of more than 2000 bytes is at least
        // 1000, well beyond the fixed cut at 400.
        ASSERT_GT(jpeg.size(), 2000);
        // Loading the whole file first shows that the refusals below come from the cut and not
        // from the encoding.
        EXPECT_EQ(loadPicture(write("whole.jpg", jpeg)).status, IntakeStatus::Loaded);
        // The last cut loses only the end-of-image marker.
        for (qsizetype keep : {jpeg.size() / 2, qsizetype(400), jpeg.size() - 2}) {
            SCOPED_TRACE(keep);
            const QString p = write("cut.jpg", jpeg.left(keep));
            expectRefused(loadPicture(p), IntakeStatus::Undecodable);
            expectRefused(decodeImageFile(p), IntakeStatus::Undecodable);
        }
    }
}

TEST_F(IntakeTest, DamagedJpegIsRefused) {
    // Scrambled entropy-coded bytes (no marker created or destroyed): Qt decodes garbage and
    // only prints a warning.
    const QByteArray jpeg = test::encodeWithQt(gradient(256, 256), "JPEG", 90);
    QByteArray scrambled = jpeg;
    for (qsizetype i = jpeg.size() / 2; i < jpeg.size() / 2 + 64; ++i) {
        const char v = char(scrambled[i] ^ 0x5A);
        if (std::uint8_t(v) != 0xFF && std::uint8_t(scrambled[i]) != 0xFF) scrambled[i] = v;
    }
    // The file keeps its full length and its end, so a check for a missing tail would not catch
    // it. The refusal has to come from what the decoder reports about the data.
    expectRefused(loadPicture(write("scrambled.jpg", scrambled)), IntakeStatus::Undecodable);
}

TEST_F(IntakeTest, JpegWithAWarningAboutMetadataLoads) {
    // An unknown JFIF revision draws a warning from libjpeg (while the header is read); every
    // pixel is still there, so it must not count as damage.
    QByteArray jpeg = test::encodeWithQt(gradient(32, 32), "JPEG", 90);
    // The JFIF name sits at offset 6, after the 2-byte start marker, the 2-byte segment marker and
    // the 2-byte length. With its closing zero it fills bytes 6 to 10, which puts the major
    // revision at byte 11, changed next.
    ASSERT_EQ(jpeg.mid(6, 5), QByteArray("JFIF\0", 5));
    jpeg[11] = char(7);
    const Intake r = loadPicture(write("future.jpg", jpeg));
    EXPECT_EQ(r.status, IntakeStatus::Loaded) << describe(r);
}

TEST_F(IntakeTest, JpegAboveQtsDefaultAllocationLimitLoads) {
    // 5800 x 5800 x 4 bytes is above the 128 MB Qt refuses by default.
    QImage big(5800, 5800, QImage::Format_RGB32);
    big.fill(qRgb(30, 60, 90));
    const QString p = write("big.jpg", test::encodeWithQt(big, "JPEG", 80));
    // Gives up the source pixels before loading, so that two images of this size are not held at
    // once.
    big = QImage();
    const Intake r = loadPicture(p);
    ASSERT_EQ(r.status, IntakeStatus::Loaded) << describe(r);
    EXPECT_EQ(r.image->width(), 5800);
    EXPECT_EQ(r.image->height(), 5800);
    // Opposite corners are enough to show that decoding reached the last row and column. The
    // tolerance of 2 covers the rounding of a lossy encoding at quality 80.
    for (const Pixel p : {r.image->at(0, 0), r.image->at(5799, 5799)}) {
        EXPECT_NEAR(int(redOf(p)), 30, 2);
        EXPECT_NEAR(int(greenOf(p)), 60, 2);
        EXPECT_NEAR(int(blueOf(p)), 90, 2);
    }
}

// --- type description -------------------------------------------------------------------

TEST(TypeDescription, ByExtensionInAnyCase) {
    // Pairs a name with a pointer to the shared description constant, so the table can also
    // express "none of the accepted ones" by null.
    struct Case {
        const char* name;
        const QString* expected;  // null: some other description, not accepted
    };
    const Case cases[] = {
        {"a.jpg", &kJpegDescription},
        {"a.JPG", &kJpegDescription},
        {"a.Jpeg", &kJpegDescription},
        {"a.jpe", &kJpegDescription},
        {"a.gif", &kGifDescription},
        {"a.GiF", &kGifDescription},
        {"a.bmp", &kBitmapDescription},
        {"a.BMP", &kBitmapDescription},
        {"a.bMp", &kBitmapDescription},
        {"a.png", nullptr},
        {"a.PNG", nullptr},
        {"a.tif", nullptr},
        {"a.bmp.txt", nullptr},
        {"a", nullptr},
        {"bmp", nullptr},
        {"a.jpg.", nullptr},
    };
    // These names belong to no file on disk, so the description has to come from the text of the
    // name alone. Only the last extension counts: "a.bmp.txt" and "a.jpg." are rejected, and so is
    // "bmp", which has no dot.
    for (const Case& c : cases) {
        const QString d = typeDescription(QString::fromLatin1(c.name));
        if (c.expected) {
            EXPECT_EQ(d, *c.expected) << c.name;
            EXPECT_TRUE(isAcceptedDescription(d)) << c.name;
        } else {
            EXPECT_FALSE(isAcceptedDescription(d)) << c.name << " described as " << d.toStdString();
        }
    }
}

TEST(TypeDescription, ComparedExactly) {
    EXPECT_TRUE(isAcceptedDescription(QStringLiteral("JPEG イメージ")));
    EXPECT_TRUE(isAcceptedDescription(QStringLiteral("GIF イメージ")));
    EXPECT_TRUE(isAcceptedDescription(QStringLiteral("ビットマップ イメージ")));
    // Each string is one small step from an accepted one: letter case, a full-width space, no
    // space, a space at either end, half-width katakana, English wording, or nothing at all.
    // Trimming or Unicode folding before the comparison would let some of them through.
    for (const char* near :
         {"jpeg イメージ", "Gif イメージ", "JPEG　イメージ", "ビットマップイメージ",
          "ビットマップ イメージ ", " GIF イメージ", "JPEG ｲﾒｰｼﾞ", "JPEG image", ""})
        EXPECT_FALSE(isAcceptedDescription(QString::fromUtf8(near))) << near;
}

// The bytes are a valid bitmap but the name says PNG; a description drawn from the content would
// be accepted here.
TEST(TypeDescription, IgnoresContent) {
    QTemporaryDir dir;
    const QString p = dir.filePath("photo.png");
    ASSERT_TRUE(test::writeBytes(p, makeBmp(sixColours(), 24)));
    EXPECT_FALSE(isAcceptedDescription(typeDescription(p)));
}

// --- existence ----------------------------------------------------------------------------

TEST_F(IntakeTest, MissingFileIsNotFoundWithTheMessage) {
    // The null QString stands for an empty path, which must be reported like a missing file and
    // not as a type that is silently ignored.
    for (const Intake& r : {loadPicture(path("none.bmp")), decodeImageFile(path("none.bmp")),
                            loadPicture(QString())}) {
        expectRefused(r, IntakeStatus::NotFound);
        EXPECT_EQ(r.message, QStringLiteral("ファイルが存在しません。"));
        EXPECT_EQ(r.title, QStringLiteral("ファイルの読み込みエラー"));
    }
}

TEST_F(IntakeTest, NameWithANulIsNotFound) {
    // Cut at the NUL, the name would be that of another file, which exists.
    write("real", makeBmp(sixColours(), 24));
    // The QString keeps the NUL in its middle, while a C system call would stop there and open
    // "real". decodeImageFile would then load that valid bitmap, so NotFound proves that the whole
    // name was considered.
    const QString cut = path("real") + QChar(u'\0') + QStringLiteral(".bmp");
    expectRefused(loadPicture(cut), IntakeStatus::NotFound);
    expectRefused(decodeImageFile(cut), IntakeStatus::NotFound);
}

TEST_F(IntakeTest, FolderAndDanglingLinkAreNotFound) {
    ASSERT_TRUE(QDir(dir_.path()).mkdir("folder.bmp"));
    // The first argument is the link's target and the second the link itself. gone.bmp is never
    // created, so the link exists while what it points to does not.
    ASSERT_TRUE(QFile::link(path("gone.bmp"), path("dangling.bmp")));
    for (const char* name : {"folder.bmp", "dangling.bmp"}) {
        expectRefused(loadPicture(path(name)), IntakeStatus::NotFound);
        expectRefused(decodeImageFile(path(name)), IntakeStatus::NotFound);
    }
}

TEST_F(IntakeTest, DeviceIsNotFound) {
    // /dev/zero has no end, so reading it to the end would never finish. Its name has no accepted
    // extension either, and the result is still NotFound, not NotAccepted: the check for a regular
    // file comes before the type test.
    expectRefused(loadPicture(QStringLiteral("/dev/zero")), IntakeStatus::NotFound);
    expectRefused(decodeImageFile(QStringLiteral("/dev/zero")), IntakeStatus::NotFound);
}

TEST_F(IntakeTest, NamedPipeIsNotFoundAndNeverBlocks) {
    const QByteArray fifo = QFile::encodeName(path("pipe.bmp"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    for (bool cli : {false, true}) {
        // Opening a pipe for reading normally waits for a writer, and none exists here. Running
        // the reader on its own thread lets the test notice that within ten seconds. The lambda
        // holds references to cli and fifo, so the future must be finished before this round of
        // the loop ends.
        auto pending = std::async(std::launch::async, [&] {
            return cli ? decodeImageFile(QFile::decodeName(fifo))
                       : loadPicture(QFile::decodeName(fifo));
        });
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Release the blocked reader so that the test can end, then fail.
            const int w = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
            pending.wait();
            FAIL() << "reading a named pipe blocked";
        }
        expectRefused(pending.get(), IntakeStatus::NotFound);
    }
}

TEST_F(IntakeTest, LinkToAFileLoadsIt) {
    const QString real = write("real.bmp", makeBmp(sixColours(), 24));
    ASSERT_TRUE(QFile::link(real, path("link.bmp")));
    expectImage(loadPicture(path("link.bmp")), sixColours());
}

// --- accepted types and content -------------------------------------------------------------

TEST_F(IntakeTest, OtherTypesAreIgnoredSilently) {
    const QByteArray jpeg = test::encodeWithQt(test::toQImage(sixColours()), "JPEG");
    const QByteArray png = test::encodeWithQt(test::toQImage(sixColours()), "PNG");
    // "photo.png" and "jpeg.png" share an extension but not their content: even a genuine JPEG is
    // passed over when its name is of another type. No title and no message means there is nothing
    // to show the user.
    for (const auto& [name, bytes] :
         {std::pair{"photo.png", png}, std::pair{"jpeg.png", jpeg},
          std::pair{"bitmap.tif", makeBmp(sixColours(), 24)}, std::pair{"noextension", jpeg}}) {
        const Intake r = loadPicture(write(QString::fromLatin1(name), bytes));
        EXPECT_EQ(r.status, IntakeStatus::NotAccepted) << name;
        EXPECT_FALSE(r.image) << name;
        EXPECT_TRUE(r.message.isEmpty()) << name;
        EXPECT_TRUE(r.title.isEmpty()) << name;
        // The command-line reader goes by content instead.
        EXPECT_EQ(decodeImageFile(path(QString::fromLatin1(name))).status, IntakeStatus::Loaded)
            << name;
    }
}

TEST_F(IntakeTest, PngNamedBmpIsUndecodableForTheWindowButReadByTheCli) {
    const QString p =
        write("really-png.bmp", test::encodeWithQt(test::toQImage(sixColours()), "PNG"));
    // The name passes the type test, but PNG is not among the contents the window reader decodes,
    // so the file counts as damaged instead of being ignored.
    expectRefused(loadPicture(p), IntakeStatus::Undecodable);
    expectImage(decodeImageFile(p), sixColours());
}

TEST_F(IntakeTest, ContentOfAnotherAcceptedTypeLoads) {
    // The name passes the type test; the content decides the decoder.
    const QString p = write("bitmap.jpg", makeBmp(sixColours(), 24));
    expectImage(loadPicture(p), sixColours());
}

TEST_F(IntakeTest, TextNamedBmpIsUndecodable) {
    expectRefused(loadPicture(write("notes.bmp", "just some text, no picture")),
                  IntakeStatus::Undecodable);
    // An empty file exists and has an accepted name, so it must be reported as undecodable,
    // neither missing nor ignored.
    expectRefused(loadPicture(write("empty.gif", "")), IntakeStatus::Undecodable);
}

// --- BMP layouts ------------------------------------------------------------------------------

TEST_F(IntakeTest, BmpLayoutsDecodeToTheSamePixels) {
    struct Layout {
        int bits;
        int infoSize;
        bool topDown;
        std::uint8_t fourth;
    };
    // The second number is the size of the info header: 40 for the basic one, 108 and 124 for the
    // later, longer ones. The last number fills the fourth byte of 32-bit pixels. Whether it is 0,
    // 0x12 or 0x80, expectImage wants 0xFF in the result, so it must not act as transparency.
    const Layout layouts[] = {
        {24, 40, false, 0},  {24, 40, true, 0},  {32, 40, false, 0},  {32, 40, true, 0x12},
        {32, 108, false, 0}, {32, 124, true, 0}, {24, 124, false, 0}, {32, 124, false, 0x80},
    };
    // Widths 1 to 5 exercise every row padding of 24-bit rows.
    for (int w = 1; w <= 5; ++w) {
        // A 24-bit row is filled up to a multiple of 4 bytes. Widths 1 to 5 take 3, 6, 9, 12 and
        // 15 bytes and so need 1, 2, 3, 0 and 1 bytes of padding.
        Raster image(w, 3, 0);
        // Each pixel gets a colour of its own, for example (200, 200, 249) at x = 4, y = 2. A
        // flipped row order or a misjudged padding therefore changes the result.
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < w; ++x) image.at(x, y) = makePixel(x * 50, y * 100, 255 - x - y);
        for (const Layout& l : layouts) {
            SCOPED_TRACE(testing::Message() << "w " << w << " bits " << l.bits << " header "
                                            << l.infoSize << " top-down " << l.topDown);
            const QString p =
                write("l.bmp", makeBmp(image, l.bits, l.infoSize, l.topDown, l.fourth));
            expectImage(loadPicture(p), image);
            expectImage(decodeImageFile(p), image);
        }
    }
}

TEST_F(IntakeTest, PaletteBmpDecodes) {
    const std::vector<std::uint32_t> palette = {0xFF0000, 0x00FF00, 0x0000FF, 0x123456};
    const QString p = write("palette.bmp", test::makeBmp8(3, 2, {0, 1, 2, 3, 2, 1}, palette));
    Raster expected(3, 2, 0);
    const std::uint8_t idx[] = {0, 1, 2, 3, 2, 1};
    for (int i = 0; i < 6; ++i) {
        // Palette entries are written as 0xRRGGBB: 0x123456 splits into 0x12, 0x34 and 0x56.
        // Position i runs along the top row first, so i = 4 is x = 1, y = 1 and uses index 2,
        // blue.
        const std::uint32_t c = palette[idx[i]];
        expected.at(i % 3, i / 3) = makePixel(c >> 16, (c >> 8) & 0xFF, c & 0xFF, 0xFF);
    }
    expectImage(loadPicture(p), expected);
}

TEST_F(IntakeTest, EveryBmpLayoutDecodes) {
    using test::BmpRecipe;
    using test::packRows;
    using test::rasterOf;
    // The bytes within A and B all differ, so reading the channels in the wrong order cannot go
    // unnoticed.
    constexpr std::uint32_t A = 0x112233, B = 0xAABBCC, C = 0xFF0000, D = 0x00FF80;
    struct Case {
        const char* what;
        BmpRecipe recipe;
        Raster expected;
        bool sameAsQt;  // Qt's reader gives the same pixels (a second opinion)
    };
    // Nine pixels per row need one bit more than a byte holds, so the ninth must be taken from the
    // top bit of the second byte.
    const std::vector<std::uint32_t> bits1 = {0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 1, 0, 0};
    std::vector<std::uint32_t> rgb1;
    for (auto v : bits1) rgb1.push_back(v ? B : A);
    // Fields narrower or wider than 8 bits are scaled to 0..255 and rounded: 16 of 31 gives 131.6,
    // so 132 (0x84); 32 of 63 gives 129.5, so 130 (0x82); 512 of 1023 gives 127.6, so 128 (0x80).
    // Plain bit shifts would miss some of these. With the red mask at 0x000000FF, the value
    // 0x00332211 reads as red 0x11, green 0x22, blue 0x33.
    Case cases[] = {
        {"1 bit, 9 wide",
         {40, 9, 2, 1, 0, {A, B}, 0, {}, packRows(9, 2, 1, bits1)},
         rasterOf(9, 2, rgb1),
         true},
        {"4 bits, index past the table is black",
         {40, 3, 2, 4, 0, {A, B, C}, 3, {}, packRows(3, 2, 4, {0, 1, 2, 2, 5, 0})},
         rasterOf(3, 2, {A, B, C, C, 0, A}),
         false},
        {"1 bit, oldest header with 3-byte colours",
         {12, 2, 2, 1, 0, {C, D}, 0, {}, packRows(2, 2, 1, {1, 0, 0, 1})},
         rasterOf(2, 2, {D, C, C, D}),
         true},
        {"24 bits, 64-byte header",
         {64, 2, 1, 24, 0, {}, 0, {}, packRows(2, 1, 24, {C, D})},
         rasterOf(2, 1, {C, D}),
         false},
        {"16 bits, default 5-5-5",
         {40, 3, 1, 16, 0, {}, 0, {}, packRows(3, 1, 16, {0x7C00, 0x03E0 | 0x0010, 0x7FFF})},
         rasterOf(3, 1, {0xFF0000, 0x00FF84, 0xFFFFFF}),
         false},
        {"16 bits, 5-6-5 fields",
         {40, 2, 1, 16, 3, {}, 0, {0xF800, 0x07E0, 0x001F}, packRows(2, 1, 16, {0xF800, 0x0400})},
         rasterOf(2, 1, {0xFF0000, 0x008200}),
         false},
        {"32 bits, fields in another order",
         {108,
          2,
          1,
          32,
          3,
          {},
          0,
          {0x000000FF, 0x0000FF00, 0x00FF0000},
          packRows(2, 1, 32, {0x00332211, 0xFF0000CC})},
         rasterOf(2, 1, {0x112233, 0xCC0000}),
         true},
        {"32 bits, 10-bit fields",
         {124,
          1,
          1,
          32,
          3,
          {},
          0,
          {0x3FF00000, 0x000FFC00, 0x000003FF},
          packRows(1, 1, 32, {0x3FF00000u | (512u << 10) | 0u})},
         rasterOf(1, 1, {0xFF8000}),
         false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray bytes = test::buildBmp(c.recipe);
        expectImage(loadPicture(write("layout.bmp", bytes)), c.expected);
        // Qt is compared with the expected raster and not with loadPicture's image. It thus checks
        // the hand-written table itself, in the cases where both readers are known to agree.
        if (c.sameAsQt) {
            QImage qt;
            ASSERT_TRUE(qt.loadFromData(bytes, "BMP"));
            for (int y = 0; y < c.expected.height(); ++y)
                for (int x = 0; x < c.expected.width(); ++x)
                    EXPECT_EQ(qt.pixel(x, y) & kRgbMask, c.expected.at(x, y) & kRgbMask);
        }
    }
}

TEST_F(IntakeTest, RunLengthBmpDecodes) {
    using test::rasterOf;
    // P0 is not black, so pixels that the stream never sets can be told apart: they must show
    // palette entry 0, not zeroed memory.
    constexpr std::uint32_t P0 = 0x101010, P1 = 0xFF0000, P2 = 0x00FF00, P3 = 0x0000FF;
    // 8 bits, 4 x 3, bottom row first: a run, literals with padding, a move that skips pixels.
    const QByteArray rle8(
        "\x04\x01\x00\x00"
        "\x00\x03\x02\x03\x02\x00\x01\x01\x00\x00"
        "\x00\x02\x01\x00\x02\x03\x00\x01",
        22);
    // In RLE4 a run alternates between the two halves of its byte: 04 12 gives 1, 2, 1, 2. The
    // literal 00 03 31 20 gives 3, 1, 2 and leaves the last half byte unused. The length 12 is
    // passed because the data contains zero bytes, at which a plain C string would end.
    const QByteArray rle4(
        "\x04\x12\x00\x00"
        "\x00\x03\x31\x20\x01\x03\x00\x01",
        12);
    struct Case {
        const char* what;
        int bits;
        std::uint32_t compression;
        int height;
        QByteArray data;
        Raster expected;
    };
    // The RLE8 stream read from the bottom: 04 01 fills the last row with P1. Then 00 03 gives the
    // literals P2, P3, P2, a padding byte follows, and 01 01 adds P1. In the top row 00 02 01 00
    // moves one pixel right and 02 03 sets two P3, so the first and fourth pixels remain P0.
    Case cases[] = {
        {"RLE8", 8, 1, 3, rle8, rasterOf(4, 3, {P0, P3, P3, P0, P2, P3, P2, P1, P1, P1, P1, P1})},
        {"RLE4", 4, 2, 2, rle4, rasterOf(4, 2, {P3, P1, P2, P0, P1, P2, P1, P2})},
        {"RLE8 without end marker after the last row", 8, 1, 1, QByteArray("\x04\x02\x00\x00", 4),
         rasterOf(4, 1, {P2, P2, P2, P2})},
        {"RLE8 run past the row end is cut", 8, 1, 1, QByteArray("\x09\x03\x00\x01", 4),
         rasterOf(4, 1, {P3, P3, P3, P3})},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::BmpRecipe recipe{40, 4,  c.height, c.bits, c.compression, {P0, P1, P2, P3},
                               4,  {}, c.data};
        expectImage(loadPicture(write("rle.bmp", test::buildBmp(recipe))), c.expected);
    }
    // Cut anywhere before its end, the stream is refused.
    for (qsizetype keep = 0; keep < rle8.size(); keep += 3) {
        SCOPED_TRACE(keep);
        // keep takes 0, 3, 6 and so on up to 21. At 21 only the last byte of the 22 is gone,
        // leaving half an end marker in a top row that is not full. A missing marker is accepted
        // only after a complete last row, as in the table above.
        test::BmpRecipe recipe{40, 4, 3, 8, 1, {P0, P1, P2, P3}, 4, {}, rle8.left(keep)};
        expectRefused(loadPicture(write("rle.bmp", test::buildBmp(recipe))),
                      IntakeStatus::Undecodable);
    }
}

TEST_F(IntakeTest, TruncatedOrDamagedBmpIsRefused) {
    // Seven pixels of 3 bytes take 21 bytes, padded to 24 per row. That makes a cut of 10 bytes
    // end inside a row and a cut of 24 remove exactly one row.
    Raster image(7, 5, makePixel(9, 8, 7, 0xFF));
    const QByteArray good24 = makeBmp(image, 24);
    const QByteArray good32 = makeBmp(image, 32, 124, true);
    const QByteArray good8 = test::makeBmp8(3, 2, {0, 1, 0, 1, 0, 1}, {0xFF0000, 0x00FF00});
    QByteArray zeroWidth = good24;
    // Positions in the file: the data offset is at 10, the info header size at 14, the width at
    // 18, the height at 22, the bits per pixel at 28 and the compression at 30. Each copy changes
    // one field and leaves the rest valid, so that field alone explains the refusal.
    test::put32(zeroWidth, 18, 0);
    QByteArray oddBits = good24;
    test::put16(oddBits, 28, 7);
    QByteArray badHeaderSize = good24;
    test::put32(badHeaderSize, 14, 1000);
    QByteArray offsetPastEnd = good24;
    test::put32(offsetPastEnd, 10, 100000);
    QByteArray unknownCompression = good24;
    test::put32(unknownCompression, 30, 77);
    // 0x7C01 has bits 10 to 14 and bit 0 set. A colour field must be one unbroken group of bits,
    // otherwise it cannot be read with a shift and a scale.
    QByteArray gappyMask =
        test::buildBmp({40, 1, 1, 16, 3, {}, 0, {0x7C01, 0x03E0, 0x001E}, QByteArray(4, '\0')});
    // The negative height marks rows stored from the top down, which the format does not allow
    // together with run-length data.
    QByteArray topDownRle =
        test::buildBmp({40, 1, -1, 8, 1, {0}, 1, {}, QByteArray("\x00\x01", 2)});
    QByteArray rleWrongBits =
        test::buildBmp({40, 1, 1, 24, 1, {}, 0, {}, QByteArray("\x00\x01", 2)});
    // Compression 4 announces an embedded JPEG stream, with 0 bits per pixel as the format
    // prescribes for it.
    QByteArray jpegInside = test::buildBmp({40, 1, 1, 0, 4, {}, 0, {}, QByteArray(16, '\0')});
    // The smallest cuts matter most. Taking one byte from the 32-bit file removes only the unused
    // fourth byte of its last pixel, and it still counts as incomplete. Taking two bytes from the
    // palette file removes one padding byte and one real pixel.
    const std::pair<const char*, QByteArray> cases[] = {
        {"mask with a gap", gappyMask},
        {"top-down run-length", topDownRle},
        {"run-length with 24 bits", rleWrongBits},
        {"JPEG inside", jpegInside},
        {"cut in a row", good24.left(good24.size() - 10)},
        {"cut at a row boundary", good24.left(good24.size() - 24)},
        {"header only", good24.left(54)},
        {"cut in the header", good24.left(20)},
        {"just BM", "BM"},
        {"32-bit cut", good32.left(good32.size() - 1)},
        {"palette cut", good8.left(good8.size() - 2)},
        {"zero width", zeroWidth},
        {"7 bits per pixel", oddBits},
        {"unknown header size", badHeaderSize},
        {"data offset past the end", offsetPastEnd},
        {"unknown compression", unknownCompression},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        const QString p = write("bad.bmp", bytes);
        expectRefused(loadPicture(p), IntakeStatus::Undecodable);
        expectRefused(decodeImageFile(p), IntakeStatus::Undecodable);
    }
}

TEST_F(IntakeTest, HugeClaimedSizeIsRefusedQuicklyAndNamesTheSize) {
    // A 58-byte file claiming 65535 x 65535 pixels (16 GB): refused from its header.
    QByteArray header = makeBmp(Raster(1, 1, 0), 24);
    test::put32(header, 18, 65535);
    test::put32(header, 22, 65535);
    const QString p = write("huge.bmp", header);
    for (const Intake& r : {loadPicture(p), decodeImageFile(p)}) {
        expectRefused(r, IntakeStatus::TooLarge);
        // The message for the user writes the size with a multiplication sign, the reason with a
        // plain letter x. Width and height are filled in although no image is returned.
        EXPECT_TRUE(r.message.contains(QStringLiteral("65535×65535"))) << r.message.toStdString();
        EXPECT_TRUE(r.reason.contains(QStringLiteral("65535x65535"))) << r.reason.toStdString();
        EXPECT_EQ(r.width, 65535);
        EXPECT_EQ(r.height, 65535);
    }
}

TEST_F(IntakeTest, HugeJpegIsRefusedFromItsHeader) {
    QByteArray jpeg = test::encodeWithQt(gradient(16, 16), "JPEG", 90);
    // FF C0 opens the frame header of a baseline JPEG. After the marker come 2 bytes of length and
    // 1 of precision, so the height is at offsets 5 and 6 and the width at 7 and 8, high byte
    // first: FF DC is 65500.
    const qsizetype sof = jpeg.indexOf("\xFF\xC0");
    ASSERT_GT(sof, 0);
    // 65500 x 65500, the most a JPEG decoder takes.
    for (int i : {5, 7}) jpeg[sof + i] = char(0xFF);
    for (int i : {6, 8}) jpeg[sof + i] = char(0xDC);
    const Intake r = loadPicture(write("huge.jpg", jpeg));
    expectRefused(r, IntakeStatus::TooLarge);
    EXPECT_TRUE(r.message.contains(QStringLiteral("65500×65500"))) << r.message.toStdString();
}

TEST_F(IntakeTest, HugeGifScreenIsRefused) {
    // The frame stays 2 x 1 and only the screen size, at bytes 6 and 8, is raised. The limit must
    // therefore apply to the screen, which sets the size of the resulting image.
    QByteArray gif = test::makeGif(2, 1, {0xFF0000, 0, 0, 0}, {{0, 0}});
    test::put16(gif, 6, 65535);
    test::put16(gif, 8, 65535);
    expectRefused(loadPicture(write("huge.gif", gif)), IntakeStatus::TooLarge);
}

// --- JPEG -------------------------------------------------------------------------------------

// --- GIF --------------------------------------------------------------------------------------

constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

TEST_F(IntakeTest, AnimatedGifGivesItsFirstFrame) {
    // The later frames are plain white and plain green, so showing the last frame or drawing the
    // frames over each other would change the picture.
    const QByteArray gif =
        test::makeGif(3, 2, {kRed, kGreen, kBlue, kWhite},
                      {{0, 1, 2, 3, 2, 1}, {3, 3, 3, 3, 3, 3}, {1, 1, 1, 1, 1, 1}});
    Raster expected(3, 2, 0);
    const Pixel first[6] = {makePixel(255, 0, 0),     makePixel(0, 255, 0), makePixel(0, 0, 255),
                            makePixel(255, 255, 255), makePixel(0, 0, 255), makePixel(0, 255, 0)};
    for (int i = 0; i < 6; ++i) expected.at(i % 3, i / 3) = first[i];
    expectImage(loadPicture(write("anim.gif", gif)), expected);
    expectImage(decodeImageFile(path("anim.gif")), expected);
}

TEST_F(IntakeTest, TransparentGifPixelsShowTheFillColour) {
    // Index 1 is green in the colour table but declared transparent, so neither green nor an empty
    // pixel may appear at x = 1.
    const QByteArray gif = test::makeGif(2, 1, {kRed, kGreen, 0, 0}, {{0, 1}}, /*transparent=*/1);
    Raster expected(2, 1, 0);
    expected.at(0, 0) = makePixel(255, 0, 0);
    expected.at(1, 0) = kFillColour;
    expectImage(loadPicture(write("clear.gif", gif)), expected);
}

TEST_F(IntakeTest, GifFrameSmallerThanTheScreen) {
    // The screen around the first frame has no pixels of its own in the file; they must still be
    // defined (run under valgrind, an undefined pixel shows here).
    const QByteArray gif =
        test::makeGif(4, 2, {kRed, kGreen, kBlue, kWhite}, {{2, 3}}, -1, 1, 1, 2, 1);
    const Intake r = loadPicture(write("inset.gif", gif));
    ASSERT_EQ(r.status, IntakeStatus::Loaded) << describe(r);
    ASSERT_EQ(r.image->width(), 4);
    ASSERT_EQ(r.image->height(), 2);
    EXPECT_EQ(r.image->at(1, 1), makePixel(0, 0, 255, 0xFF));
    EXPECT_EQ(r.image->at(2, 1), makePixel(255, 255, 255, 0xFF));
    // The rest shows the screen's background colour (entry 0).
    for (const auto& [x, y] : {std::pair{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {3, 1}})
        EXPECT_EQ(r.image->at(x, y), makePixel(255, 0, 0, 0xFF)) << x << "," << y;
}

/// `gif`, one frame written by makeGif, with that frame given a 4-entry colour table of its own,
/// `local`; the global table is dropped unless `keepGlobal`.
QByteArray withLocalTable(QByteArray gif, const std::vector<std::uint32_t>& local,
                          bool keepGlobal) {
    // The offset is 33: 13 bytes of signature and screen header, 12 for four global colours of 3
    // bytes, and 8 for the control block. It holds only for a 4-entry global table and a single
    // control block before the frame.
    constexpr qsizetype kDescriptorAt = 13 + 12 + 8;  // after the global table and control block
    EXPECT_EQ(gif[kDescriptorAt], char(0x2C));
    QByteArray table;
    for (const std::uint32_t c : local)
        for (const int shift : {16, 8, 0}) table.append(char((c >> shift) & 0xFF));
    // The descriptor is 10 bytes long and its colour table follows directly. This has to happen
    // before the global table is removed, because that removal moves everything after it 12 bytes
    // forward and kDescriptorAt would no longer fit.
    gif.insert(kDescriptorAt + 10, table);
    // The top bit announces a local table, and the low three bits give its size as 2 to the power
    // of (1 + 1) = 4 entries. `local` must therefore hold exactly four colours.
    gif[kDescriptorAt + 9] = char(0x81);
    if (!keepGlobal) {
        gif.remove(13, 12);
        // Clears the flag for a global table as well. Left set, the decoder would read the next 12
        // bytes, the control block and the start of the descriptor, as colours.
        gif[10] = '\0';
    }
    return gif;
}

TEST_F(IntakeTest, GifFirstFrameWithItsOwnColourTable) {
    // A 2 x 1 frame at (1, 1) of a 4 x 3 screen. Qt's reader looks up the colour it clears the
    // screen around such a frame with in the frame's table before reading that table: under
    // valgrind, the pixels the frame does not set showed memory that was never written.
    const std::vector<std::uint32_t> local = {kRed, kGreen, kBlue, kWhite};
    const Pixel red = makePixel(255, 0, 0), green = makePixel(0, 255, 0),
                blue = makePixel(0, 0, 255);
    // around is the colour expected outside the frame, first and second are the frame's two
    // pixels. A frame list with one entry makes the pixel data stop early, and the pixel left
    // unset must look like the surroundings.
    struct Case {
        const char* name;
        bool keepGlobal;
        int transparent;
        std::vector<std::uint8_t> frame;
        Pixel around, first, second;
    };
    const Case cases[] = {
        {"no global table, a transparent colour", false, 0, {1, 2}, kFillColour, green, blue},
        {"no global table, the data ends inside the frame",
         false,
         0,
         {1},
         kFillColour,
         green,
         kFillColour},
        // Without transparency the background entry clears the screen, from the frame's table.
        {"a global table, no transparent colour", true, -1, {1, 2}, red, green, blue},
        {"no global table, no transparent colour", false, -1, {1, 2}, red, green, blue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The global table is grey in all four entries, so any colour wrongly taken from it stands
        // out. The frame's own table is the only source of red, green and blue.
        const QByteArray gif =
            withLocalTable(test::makeGif(4, 3, {0x808080, 0x808080, 0x808080, 0x808080}, {c.frame},
                                         c.transparent, 1, 1, 2, 1),
                           local, c.keepGlobal);
        Raster expected(4, 3, c.around);
        expected.at(1, 1) = c.first;
        expected.at(2, 1) = c.second;
        expectImage(loadPicture(write("local.gif", gif)), expected);
    }
}

TEST_F(IntakeTest, TruncatedGifIsRefused) {
    const std::vector<std::uint8_t> frame(64 * 8, 2);
    const QByteArray gif = test::makeGif(64, 8, {kRed, kGreen, kBlue, kWhite}, {frame});
    // Thirteen bytes leave just the signature and screen header. Forty bytes end inside the frame
    // descriptor, which covers bytes 33 to 42. Unlike a frame whose data ends early in a complete
    // file, a cut file is refused.
    for (qsizetype keep : {gif.size() / 2, qsizetype(40), qsizetype(13)}) {
        SCOPED_TRACE(keep);
        expectRefused(loadPicture(write("cut.gif", gif.left(keep))), IntakeStatus::Undecodable);
    }
}

// --- PNG (command-line tool only) ---------------------------------------------------------------

TEST_F(IntakeTest, PngWithAlphaShowsTheFillColourThroughIt) {
    QImage image(3, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(200, 100, 50, 255));
    // With alpha 0 the stored colour must vanish completely, so 200, 100, 50 may leave no trace in
    // the result.
    image.setPixel(1, 0, qRgba(200, 100, 50, 0));
    image.setPixel(2, 0, qRgba(0, 0, 0, 128));
    const Intake r = decodeImageFile(write("alpha.png", test::encodeWithQt(image, "PNG")));
    ASSERT_EQ(r.status, IntakeStatus::Loaded) << describe(r);
    EXPECT_EQ(r.image->at(0, 0), makePixel(200, 100, 50, 0xFF));
    EXPECT_EQ(r.image->at(1, 0), kFillColour);
    // Black at 128/255 over 240 grey: 240 * 127 / 255 = 119.5, rounded to 120.
    EXPECT_EQ(r.image->at(2, 0), makePixel(120, 120, 120, 0xFF));
}

TEST_F(IntakeTest, TruncatedPngIsRefused) {
    const QByteArray png = test::encodeWithQt(gradient(128, 128), "PNG");
    // A PNG ends with a 12-byte closing chunk, so removing 13 bytes also takes the last byte of
    // the chunk before it. Forty bytes hold the 8-byte signature, the 25-byte header chunk and the
    // first 7 bytes of the next chunk.
    for (qsizetype keep : {png.size() / 2, png.size() - 13, qsizetype(40)}) {
        SCOPED_TRACE(keep);
        expectRefused(decodeImageFile(write("cut.png", png.left(keep))), IntakeStatus::Undecodable);
    }
}

// --- paths --------------------------------------------------------------------------------------

TEST_F(IntakeTest, PathsWithAnyCharactersLoad) {
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("画像 フォルダ")));
    // The path mixes Japanese text, spaces and a full-width number sign, in the folder as well as
    // in the file name.
    const QString p =
        write(QStringLiteral("画像 フォルダ/キャラ 1 ＃.bmp"), makeBmp(sixColours(), 24));
    expectImage(loadPicture(p), sixColours());
    expectImage(decodeImageFile(p), sixColours());
}

TEST_F(IntakeTest, NonUtf8NameLoadsThroughItsNativeBytes) {
    // The bytes FF and FE occur nowhere in UTF-8, and E9 must be followed by continuation bytes,
    // so this name has no exact QString form. NativePath carries the bytes unchanged to the system
    // call.
    const QByteArray name = QFile::encodeName(dir_.path()) + "/bild-\xFF\xFE-\xE9.bmp";
    // QFile cannot create it (the name does not survive QString): the system call can.
    const QByteArray bytes = makeBmp(sixColours(), 24);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    ::close(fd);
    expectImage(loadPicture(NativePath{name}), sixColours());
    expectImage(decodeImageFile(NativePath{name}), sixColours());
    // Through QString the name is lost (its bytes become U+FFFD), so the file is not found.
    EXPECT_EQ(loadPicture(QFile::decodeName(name)).status, IntakeStatus::NotFound);
    ::unlink(name.constData());  // QTemporaryDir cannot name it either
}

TEST_F(IntakeTest, UnreadableFileIsRefused) {
    const QString p = write("secret.bmp", makeBmp(sixColours(), 24));
    ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), 0), 0);
    // Without root, mode 0 is enough to make the open fail. The file does exist, so the result is
    // Undecodable with its own message and not NotFound.
    if (::geteuid() != 0) {
        const Intake r = loadPicture(p);
        expectRefused(r, IntakeStatus::Undecodable);
        EXPECT_EQ(r.message, kUnreadableMessage);
        return;
    }
    // Root reads every file: the load runs in a child that gives up root.
    ASSERT_EQ(::chmod(QFile::encodeName(dir_.path()).constData(), 0755), 0);
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no unprivileged user to read as";
    // Giving up root cannot be undone within a process, so it happens in a child while the test
    // process keeps its rights for cleaning up. The child reports only through its exit code: 0
    // for the expected refusal, 1 for another result, 3 if it could not change user.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group has to change first: once the user is no longer root, setgid would be refused.
        // Leaving through _exit skips destructors and exit handlers, so the child does not delete
        // the folder that the parent still uses.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
        const Intake r = loadPicture(p);
        ::_exit(r.status == IntakeStatus::Undecodable && r.message == kUnreadableMessage &&
                        r.reason.contains(QStringLiteral("cannot be read"))
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code, so this must hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot give up root here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "an unreadable file was not refused as unreadable";
}

}  // namespace
}  // namespace zorvane::files
