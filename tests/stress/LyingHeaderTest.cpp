// Tiny files whose headers claim 20000 x 20000 pixels (16000 x 16000 for GIF, the most Qt's GIF
// reader takes) that their data cannot fill: refused as damaged before the picture is
// allocated, so that each costs the process a few megabytes instead of gigabytes, and the
// refusal comes at once. Each file is read in a child process that measures its own peak.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "ChildProcess.h"
#include "HostileFixtures.h"
#include "ImageIntake.h"
#include "LibjpegFixtures.h"

namespace zorvane {
namespace {

using files::Intake;
using files::IntakeStatus;

struct Lie {
    const char* name;  // the extension tells the window's reader whether it reads the file
    QByteArray bytes;
};

std::vector<Lie> lies() {
    const QByteArray jpeg = test::solidWithQt(16, 16, QImage::Format_RGB32, "jpeg");
    const QByteArray progressive = test::solidWithQt(16, 16, QImage::Format_RGB32, "jpeg", true);
    const QByteArray twoRows("\x02\x01\x00\x00\x02\x01\x00\x00\x00\x01", 10);
    const QByteArray onePixel = test::packLzw(2, {4, 1, 5});
    test::LibjpegOptions arithmetic;  // 64 x 64, a restart marker after each of its 16 MCUs
    arithmetic.width = arithmetic.height = 64;
    arithmetic.restartInterval = 1;
    return {
        {"arithmetic-restarts.jpg",
         test::withFrameSize(test::libjpegFile(arithmetic), 20000, 20000)},
        {"baseline.jpg", test::jpegWithFrame(jpeg, 0xC0, 8, 20000, 20000)},
        {"progressive.jpg", test::jpegWithFrame(progressive, 0xC2, 8, 20000, 20000)},
        {"rle8.bmp", test::runLengthBmp(20000, 20000, 8, twoRows)},
        {"rle4.bmp", test::runLengthBmp(20000, 20000, 4, twoRows)},
        {"frame.gif", test::gifFile(16000, 16000, 16000, 16000, 2, 2, onePixel)},
        {"screen.gif", test::gifFile(16000, 16000, 1, 1, 2, 2, onePixel)},
        {"rgb.png", test::pngOfRows(20000, 20000, 2, 2)},
        {"rgba.png", test::pngOfRows(20000, 20000, 6, 2)},
        {"palette.png", test::pngOfRows(20000, 20000, 3, 2)},
    };
}

TEST(LyingHeader, TinyFileIsRefusedBeforeItsPictureIsAllocated) {
    QTemporaryDir dir(QDir::tempPath() + "/zorvane-lying-XXXXXX");
    ASSERT_TRUE(dir.isValid());
    for (const Lie& lie : lies()) {
        SCOPED_TRACE(lie.name);
        ASSERT_FALSE(lie.bytes.isEmpty());
        const QString path = dir.filePath(lie.name);
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(lie.bytes) == lie.bytes.size());
        }
        const bool windowReads = !path.endsWith(".png");
        const test::ChildResult r = test::inChild([&](std::string& report) {
            const long long before = test::peakResidentBytes();
            std::vector<Intake> results{files::decodeImageFile(path)};
            if (windowReads) results.push_back(files::loadPicture(path));
            for (const Intake& in : results) {
                report += in.reason.toStdString() + "; ";
                if (in.status != IntakeStatus::Undecodable || in.message != files::kDamagedMessage)
                    return 1;
            }
            const long long used = test::peakResidentBytes() - before;
            report += "used " + std::to_string(used >> 10) + " KB";
            return used < (32ll << 20) ? 0 : 2;
        });
        EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
        std::printf("%s (%lld bytes): %s\n", lie.name, (long long)lie.bytes.size(),
                    r.report.c_str());
    }
}

}  // namespace
}  // namespace zorvane

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
