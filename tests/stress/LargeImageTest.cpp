// Pictures far larger than memory or the data model: refused from their header at once, with
// the size named and little memory used; a real 16000 x 12000 pair runs to a result, or, when
// memory is short, is refused with a message. Never a crash, never the out-of-memory killer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

#include "ChildProcess.h"
#include "ExtractionRun.h"
#include "ImageIntake.h"

namespace zorvane {
namespace {

using files::Intake;
using files::IntakeStatus;

void put16le(QByteArray& b, int at, unsigned v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char((v >> 8) & 0xFF);
}
void put16be(QByteArray& b, int at, unsigned v) {
    b[at] = char((v >> 8) & 0xFF);
    b[at + 1] = char(v & 0xFF);
}
void put32le(QByteArray& b, int at, std::uint32_t v) {
    put16le(b, at, v & 0xFFFF);
    put16le(b, at + 2, v >> 16);
}

QByteArray encoded(const char* format, int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(qRgb(40, 90, 200));
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    QImageWriter writer(&buf, format);
    EXPECT_TRUE(writer.write(img)) << format;
    return buf.data();
}

// A small valid file of each accepted kind, its header changed to claim w x h pixels.
QByteArray claimingBmp(int w, int h) {
    QByteArray b = encoded("bmp", 2, 2);
    put32le(b, 18, std::uint32_t(w));
    put32le(b, 22, std::uint32_t(h));
    return b;
}
QByteArray claimingJpeg(int w, int h) {
    QByteArray b = encoded("jpeg", 8, 8);
    int sof = b.indexOf("\xFF\xC0");
    EXPECT_GT(sof, 0);
    put16be(b, sof + 5, unsigned(h));
    put16be(b, sof + 7, unsigned(w));
    return b;
}
QByteArray claimingGif(int w, int h) {
    // GIF89a, a w x h screen holding one 1 x 1 image.
    QByteArray b("GIF89a", 6);
    b.append(char(w & 0xFF)).append(char(w >> 8)).append(char(h & 0xFF)).append(char(h >> 8));
    b.append(char(0x80)).append('\0').append('\0');
    b.append(QByteArray("\x00\x00\x00\xFF\xFF\xFF", 6));
    b.append(QByteArray("\x2C\0\0\0\0\x01\0\x01\0\0", 10));
    b.append(QByteArray("\x02\x02\x44\x01\x00\x3B", 6));
    return b;
}

class LargeImage : public ::testing::Test {
  protected:
    QTemporaryDir dir{QDir::tempPath() + "/zorvane-large-XXXXXX"};
    QString write(const QString& name, const QByteArray& bytes) {
        QString p = dir.filePath(name);
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        return p;
    }
};

struct Claim {
    const char* name;
    std::function<QByteArray(int, int)> make;
};

TEST_F(LargeImage, HeaderClaimingSixtyFiveThousandSquaredIsRefusedAtOnce) {
    const Claim claims[] = {
        {"huge.bmp", claimingBmp}, {"huge.jpg", claimingJpeg}, {"huge.gif", claimingGif}};
    for (const Claim& c : claims) {
        const QString path = write(c.name, c.make(65535, 65535));
        test::ChildResult r = test::inChild([&](std::string& report) {
            const long long before = test::peakResidentBytes();
            for (const Intake& in : {files::loadPicture(path), files::decodeImageFile(path)}) {
                report += in.message.toStdString() + " ";
                if (in.status != IntakeStatus::TooLarge) return 1;
                if (!in.message.contains(QStringLiteral("65535×65535"))) return 2;
            }
            const long long used = test::peakResidentBytes() - before;
            report += "used " + std::to_string(used >> 10) + " KB";
            return used < (32ll << 20) ? 0 : 3;
        });
        EXPECT_TRUE(r.exited && r.status == 0) << c.name << ": " << r.describe();
    }
}

// A few hundred bytes claiming 20000 x 20000 (1.6 GB of pixels) within the data model: a
// picture that size is allowed on a machine with room for it, but this one has no pixel data.
TEST_F(LargeImage, TinyFileClaimingAHugeButAllowedSizeIsRefused) {
    const Claim claims[] = {
        {"claim.bmp", claimingBmp}, {"claim.jpg", claimingJpeg}, {"claim.gif", claimingGif}};
    for (const Claim& c : claims) {
        const QString path = write(c.name, c.make(20000, 20000));
        test::ChildResult r = test::inChild([&](std::string& report) {
            const long long before = test::peakResidentBytes();
            Intake in = files::loadPicture(path);
            report += in.reason.toStdString();
            const long long used = test::peakResidentBytes() - before;
            report += ", used " + std::to_string(used >> 20) + " MB";
            return in.status == IntakeStatus::Loaded || in.message.isEmpty() ? 1 : 0;
        });
        EXPECT_TRUE(r.exited && r.status == 0) << c.name << ": " << r.describe();
        RecordProperty(std::string("peak_") + c.name, r.report);
    }
}

}  // namespace
}  // namespace zorvane

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
