/*
 * Checks saving a raster as a BMP through SavePicFile and savedFileName: the name that results,
 * the exact bytes, and what is on disk after a success or a failure. The fixture gives its tests a
 * fresh temporary folder, and many of them list it afterwards, so that a leftover temporary file
 * shows up as an extra entry. Saved pictures are read back with the program's own loader and, in
 * one test, with Qt as well. Saves that need lower privileges, a file size limit or a hidden /proc
 * run in a child process, which reports through its exit status and leaves the test process
 * unchanged.
 */
#include "ImageIntake.h"

#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include "ChildProcess.h"
#include "FileFixtures.h"

namespace zorvane::files {
namespace {

// The standard fixes the mt19937 sequence, so the same size and seed give the same pixels
// everywhere. Alpha is forced to 0xFF, since the 24-bit file cannot carry it.
Raster noise(int w, int h, unsigned seed) {
    Raster r = Raster::uninitialized(w, h);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) r.at(x, y) = Pixel(rng()) | 0xFF000000u;
    return r;
}

// Each byte goes through uint8_t before it is shifted; a plain char may be signed, and a byte of
// 0x80 or more would then spread ones over the higher bits. The bytes 4E 00 00 00 give 78. The
// caller must make sure that at + 3 is inside the array.
std::uint32_t le32(const QByteArray& b, int at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 |
           std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

using zorvane::test::exitStatusInChild;

class SaveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Reachable for the unprivileged child of the read-only test.
        ASSERT_EQ(::chmod(QFile::encodeName(dir_.path()).constData(), 0755), 0);
    }
    QString path(const QString& name) const { return dir_.filePath(name); }
    // Hidden and System are included so that dot files and broken links are listed too; without
    // them a leftover could go unseen. Sorting by name lets the tests compare with a fixed list.
    QStringList entries(const QString& folder = {}) const {
        return QDir(folder.isEmpty() ? dir_.path() : folder)
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDir::Name);
    }
    QTemporaryDir dir_;
};

TEST(SavedFileName, EndingRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"/out/result", "/out/result.bmp"},
        {"/out/result.bmp", "/out/result.bmp"},
        {"/out/result.BMP", "/out/result.BMP"},
        {"/out/result.bMp", "/out/result.bMp"},
        {"/out/result.jpg", "/out/result.jpg.bmp"},
        {"/out/result.bmp.jpg", "/out/result.bmp.jpg.bmp"},
        {"/out/result.bm", "/out/result.bm.bmp"},
        {"/out/result.bmp ", "/out/result.bmp .bmp"},
        {"/out/resultbmp", "/out/resultbmp.bmp"},
        {".bmp", ".bmp"},
        {"bmp", "bmp.bmp"},
        {"a", "a.bmp"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(savedFileName(QString::fromLatin1(in)), QString::fromLatin1(out)) << in;
        EXPECT_EQ(savedFileName(NativePath{in}).bytes, QByteArray(out)) << in;
    }
    // Full-width letters are not the ASCII ending, so .bmp is still added.
    EXPECT_EQ(savedFileName(QStringLiteral("結果．ｂｍｐ")), QStringLiteral("結果．ｂｍｐ.bmp"));
}

TEST_F(SaveTest, WritesA24BitBottomUpBmp) {
    const Raster image = test::sixColours();
    ASSERT_TRUE(SavePicFile(image, path("out")));
    const QByteArray b = test::readBytes(path("out.bmp"));
    ASSERT_EQ(b.size(), 54 + 2 * 12);  // rows of 9 bytes padded to 12
    EXPECT_EQ(b.left(2), QByteArray("BM"));
    // The fields from here on are the file size (78), the start of the pixels (14 + 40 = 54), the
    // size of the info header, then width and height.
    EXPECT_EQ(le32(b, 2), std::uint32_t(b.size()));
    EXPECT_EQ(le32(b, 10), 54u);
    EXPECT_EQ(le32(b, 14), 40u);
    EXPECT_EQ(le32(b, 18), 3u);
    EXPECT_EQ(le32(b, 22), 2u);  // positive height: bottom row first
    // Two 16-bit fields read at once: the plane count 1 in the low half and 24 bits per pixel in
    // the high half.
    EXPECT_EQ(le32(b, 26), 1u | (24u << 16));
    EXPECT_EQ(le32(b, 30), 0u);
    // The size of the pixel data: 2 rows of 12 bytes.
    EXPECT_EQ(le32(b, 34), 24u);
    // The bottom row (10,20,30) (200,150,100) (1,128,254) comes first, as blue, green, red.
    const QByteArray firstRow("\x1E\x14\x0A\x64\x96\xC8\xFE\x80\x01\0\0\0", 12);
    EXPECT_EQ(b.mid(54, 12), firstRow);
    // The explicit length is needed because the data begins with a zero byte, where a plain C
    // string would end.
    const QByteArray secondRow("\0\0\xFF\0\xFF\0\xFF\0\0\0\0\0", 12);
    EXPECT_EQ(b.mid(66, 12), secondRow);
    EXPECT_EQ(entries(), QStringList{"out.bmp"});
}

// White makes each pixel byte 0xFF, so a padding byte that is not zero cannot be mistaken for a
// pixel.
TEST_F(SaveTest, RowPaddingIsZero) {
    for (int w = 1; w <= 9; ++w) {
        SCOPED_TRACE(w);
        Raster white(w, 3, 0xFFFFFFFFu);
        ASSERT_TRUE(SavePicFile(white, path("pad.bmp")));
        const QByteArray b = test::readBytes(path("pad.bmp"));
        // Rounds the row up to a multiple of 4: width 5 gives 15 bytes, (15 + 3) / 4 * 4 = 16, so
        // one byte of padding; width 4 gives 12 and none.
        const int stride = (w * 3 + 3) / 4 * 4;
        ASSERT_EQ(b.size(), 54 + 3 * stride);
        for (int y = 0; y < 3; ++y)
            for (int i = 0; i < stride; ++i)
                EXPECT_EQ(std::uint8_t(b[54 + y * stride + i]), i < w * 3 ? 0xFF : 0x00)
                    << "row " << y << " byte " << i;
    }
}

// The widths 1, 2, 7, 640 and 3 need 1, 2, 3, 0 and 3 bytes of padding, so each possible padding
// occurs.
TEST_F(SaveTest, RoundTripGivesTheSamePixels) {
    for (const auto& [w, h] : {std::pair{1, 1}, std::pair{2, 3}, std::pair{7, 5}, std::pair{640, 3},
                               std::pair{3, 700}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const Raster image = noise(w, h, unsigned(w * 1000 + h));
        ASSERT_TRUE(SavePicFile(image, path("round.BMP")));
        const Intake ours = loadPicture(path("round.BMP"));
        ASSERT_EQ(ours.status, IntakeStatus::Loaded) << ours.reason.toStdString();
        EXPECT_TRUE(sameRgb(*ours.image, image));
        // A common reader agrees.
        const QImage qt(path("round.BMP"));
        // Must stop the test on a mismatch: a picture Qt could not read has size 0 x 0, and the
        // loop below would ask for pixels outside it.
        ASSERT_EQ(qt.size(), QSize(w, h));
        // One flag for the whole picture, so that a wrong file gives one failure and not one for
        // each pixel.
        bool same = true;
        for (int y = 0; y < h && same; ++y)
            for (int x = 0; x < w && same; ++x)
                same = (qt.pixel(x, y) & kRgbMask) == (image.at(x, y) & kRgbMask);
        EXPECT_TRUE(same);
    }
}

TEST_F(SaveTest, ReplacesAnExistingFileKeepingItsPermissions) {
    const QByteArray target = QFile::encodeName(path("keep.bmp"));
    ASSERT_TRUE(test::writeBytes(path("keep.bmp"), "old content"));
    // Set explicitly, because the mode of a new file depends on the umask. 0640 also differs from
    // the usual default, so a replacement with fresh permissions would be noticed.
    ASSERT_EQ(::chmod(target.constData(), 0640), 0);
    ASSERT_TRUE(SavePicFile(noise(4, 4, 1), path("keep.bmp")));
    struct stat st;
    ASSERT_EQ(::stat(target.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(test::readBytes(path("keep.bmp")).left(2), QByteArray("BM"));
    EXPECT_EQ(entries(), QStringList{"keep.bmp"});
}

TEST_F(SaveTest, EmptyImageOrNameWritesNothing) {
    EXPECT_FALSE(SavePicFile(Raster(), path("empty")));
    EXPECT_FALSE(SavePicFile(noise(2, 2, 3), QString()));
    EXPECT_TRUE(entries().isEmpty());
}

// A C path function would stop at the NUL and see a valid out.bmp; the empty folder shows that no
// such shortened name was written.
TEST_F(SaveTest, NameWithANulWritesNothing) {
    const QString cut = path("out.bmp") + QChar(u'\0') + QStringLiteral("x.bmp");
    EXPECT_FALSE(SavePicFile(noise(2, 2, 3), cut));
    EXPECT_TRUE(entries().isEmpty());
}

TEST_F(SaveTest, LongestNameIsWritten) {
    // 251 + ".bmp" = 255 bytes, the most a name may have; the temporary name must fit too.
    const QString name = QString(251, QLatin1Char('n')) + QStringLiteral(".bmp");
    ASSERT_TRUE(SavePicFile(noise(2, 2, 3), path(name)));
    EXPECT_EQ(entries(), QStringList{name});
}

TEST_F(SaveTest, FailsIntoAMissingFolder) {
    EXPECT_FALSE(SavePicFile(noise(2, 2, 3), path("no/such/folder/out.bmp")));
    EXPECT_TRUE(entries().isEmpty());
}

// The name "taken" becomes "taken.bmp", which is a folder here. The entry inside shows that the
// folder was neither emptied nor swapped for another.
TEST_F(SaveTest, AFolderOfThatNameStays) {
    ASSERT_TRUE(QDir(dir_.path()).mkpath("taken.bmp/inside"));
    EXPECT_FALSE(SavePicFile(noise(2, 2, 3), path("taken")));
    EXPECT_TRUE(QFileInfo(path("taken.bmp")).isDir());
    EXPECT_EQ(entries(path("taken.bmp")), QStringList{"inside"});
    EXPECT_EQ(entries(), QStringList{"taken.bmp"});
}

TEST_F(SaveTest, ReadOnlyFolderLeavesTheOldFile) {
    ASSERT_TRUE(QDir(dir_.path()).mkdir("locked"));
    const QString target = path("locked/result.bmp");
    ASSERT_TRUE(test::writeBytes(target, "precious"));
    // With the file itself writable, writing straight into it would succeed, so this test also
    // catches a save that falls back to overwriting in place. The folder is locked last, as the
    // file could not be created in it afterwards.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0666), 0);  // the file is writable
    ASSERT_EQ(::chmod(QFile::encodeName(path("locked")).constData(), 0555), 0);
    const Raster image = noise(8, 8, 5);
    int result;
    if (::geteuid() == 0) {
        // Root ignores permission bits: the save runs in a child that gives up root.
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "no unprivileged user to run the save as";
        result = exitStatusInChild([&] {
            // The group goes first: once the user id is given up, the process may no longer change
            // its group.
            if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) return 3;
            // Separates a folder the child cannot reach from a save that failed as intended;
            // otherwise a bad setup would count as a pass.
            if (::access(QFile::encodeName(target).constData(), W_OK) != 0) return 4;
            return SavePicFile(image, target) ? 1 : 0;
        });
        if (result == 3) GTEST_SKIP() << "cannot give up root here";
        ASSERT_NE(result, 4) << "the unprivileged child cannot reach the folder";
    } else {
        result = SavePicFile(image, target) ? 1 : 0;
    }
    EXPECT_EQ(result, 0) << "the save reported success in a read-only folder";
    EXPECT_EQ(test::readBytes(target), QByteArray("precious"));
    EXPECT_EQ(entries(path("locked")), QStringList{"result.bmp"});
    ::chmod(QFile::encodeName(path("locked")).constData(), 0755);
}

TEST_F(SaveTest, ReadOnlyFileIsNotReplaced) {
    // The folder is writable, so the file could be replaced; its owner protected it, though.
    ASSERT_TRUE(QDir(dir_.path()).mkdir("mine"));
    const QString target = path("mine/result.bmp");
    ASSERT_TRUE(test::writeBytes(target, "protected"));
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0444), 0);
    const Raster image = noise(4, 4, 9);
    int result;
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "no unprivileged user to run the save as";
        // The child must own both the folder and the file, so that the file's 0444 mode is the
        // only thing that stands against the replacement.
        for (const char* p : {"mine", "mine/result.bmp"})
            ASSERT_EQ(
                ::chown(QFile::encodeName(path(p)).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        result = exitStatusInChild([&] {
            if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) return 3;
            return SavePicFile(image, target) ? 1 : 0;
        });
        if (result == 3) GTEST_SKIP() << "cannot give up root here";
    } else {
        result = SavePicFile(image, target) ? 1 : 0;
    }
    EXPECT_EQ(result, 0) << "a read-only file was replaced";
    EXPECT_EQ(test::readBytes(target), QByteArray("protected"));
    EXPECT_EQ(entries(path("mine")), QStringList{"result.bmp"});
}

TEST_F(SaveTest, FullDiskLeavesTheOldFile) {
    // A file size limit stands in for a full disk: the write fails part way with EFBIG.
    const QString target = path("full.bmp");
    ASSERT_TRUE(test::writeBytes(target, "precious"));
    const Raster image = noise(200, 200, 7);  // 120 KB of pixels
    // The file would be 54 + 200 * 600 = 120054 bytes, so the limits stop it before the first
    // byte, inside the header, and early and late in the pixels.
    for (rlim_t limit : {rlim_t(0), rlim_t(30), rlim_t(4096), rlim_t(100000)}) {
        SCOPED_TRACE(limit);
        // The limit and the signal setting end with the child. SIGXFSZ must be ignored, because by
        // default it kills the process before write can return its error.
        const int result = exitStatusInChild([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit rl{limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 3;
            return SavePicFile(image, target) ? 1 : 0;
        });
        ASSERT_NE(result, 3);
        EXPECT_EQ(result, 0) << "the save reported success beyond the size limit";
        EXPECT_EQ(test::readBytes(target), QByteArray("precious"));
        EXPECT_EQ(entries(), QStringList{"full.bmp"});
    }
}

TEST_F(SaveTest, WithoutProcANamedTemporaryFileDoesTheSame) {
    // The unnamed temporary file is named through /proc; hide /proc in a private mount
    // namespace so that the save falls back to a named one, then check the same promises.
    const QString target = path("fallback.bmp");
    ASSERT_TRUE(test::writeBytes(target, "precious"));
    const Raster image = noise(200, 200, 13);
    const int result = exitStatusInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 3;
        // Makes the mounts private before anything is mounted; with shared propagation the tmpfs
        // over /proc could also appear outside the child's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
        if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return 3;
        if (::access("/proc/self/fd", X_OK) == 0) return 3;
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit none;
        if (::getrlimit(RLIMIT_FSIZE, &none) != 0) return 4;
        const rlimit small{4096, none.rlim_max};  // soft only, so that it can be lifted again
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 4;
        if (SavePicFile(image, target)) return 5;  // must fail: too large for the limit
        if (test::readBytes(target) != "precious") return 6;
        // The same child and picture now save without the limit, which shows that the earlier
        // failure came from the limit and that the fallback can also succeed.
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return 4;
        return SavePicFile(image, target) ? 0 : 7;
    });
    if (result == 3) GTEST_SKIP() << "cannot hide /proc here (needs a private mount namespace)";
    EXPECT_EQ(result, 0) << "step " << result << " failed";
    EXPECT_EQ(entries(), QStringList{"fallback.bmp"}) << "a temporary file was left behind";
    const Intake back = loadPicture(target);
    ASSERT_EQ(back.status, IntakeStatus::Loaded);
    EXPECT_TRUE(sameRgb(*back.image, image));
}

TEST_F(SaveTest, SymlinkStaysALinkAndItsTargetIsReplaced) {
    ASSERT_TRUE(QDir(dir_.path()).mkdir("real"));
    const QString real = path("real/picture.bmp");
    ASSERT_TRUE(test::writeBytes(real, "old"));
    // The link's text is relative to the folder that holds the link, not to the working directory
    // of the test.
    ASSERT_EQ(::symlink("real/picture.bmp", QFile::encodeName(path("link.bmp")).constData()), 0);
    const Raster image = noise(5, 3, 11);
    ASSERT_TRUE(SavePicFile(image, path("link.bmp")));
    EXPECT_TRUE(QFileInfo(path("link.bmp")).isSymLink());
    const Intake back = loadPicture(real);
    ASSERT_EQ(back.status, IntakeStatus::Loaded);
    EXPECT_TRUE(sameRgb(*back.image, image));
    EXPECT_EQ(entries(), (QStringList{"link.bmp", "real"}));
    EXPECT_EQ(entries(path("real")), QStringList{"picture.bmp"});
}

TEST_F(SaveTest, NonUtf8NameIsWrittenExactly) {
    // 0xE4 followed by a plain letter is not valid UTF-8. The b is written as \x62 because a
    // literal b would be taken as another digit of the hex escape before it.
    const QByteArray name = QFile::encodeName(dir_.path()) + "/erg\xE4\x62nis";
    ASSERT_TRUE(SavePicFile(noise(3, 3, 2), NativePath{name}));
    struct stat st;
    EXPECT_EQ(::stat((name + ".bmp").constData(), &st), 0);
    const Intake back = decodeImageFile(NativePath{name + ".bmp"});
    EXPECT_EQ(back.status, IntakeStatus::Loaded) << back.reason.toStdString();
    ::unlink((name + ".bmp").constData());  // QTemporaryDir cannot name it either
}

}  // namespace
}  // namespace zorvane::files
