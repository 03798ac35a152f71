// The application icon, its generator and the desktop entry.
#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "AppIcon.h"

namespace {

// The path points into the source tree, so the tests read the committed files themselves.
const QString kResources = QStringLiteral(ZORVANE_SOURCE_DIR "/resources");

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Little-endian: bytes 18 00 (hex) give 24. The uchar casts keep bytes from 0x80 up from turning
// negative. The caller makes sure that at + 1 lies inside the array.
quint16 u16(const QByteArray& b, int at) {
    return quint16(uchar(b[at])) | quint16(uchar(b[at + 1])) << 8;
}
quint32 u32(const QByteArray& b, int at) {
    return quint32(u16(b, at)) | quint32(u16(b, at + 2)) << 16;
}

}  // namespace

class ResourcesTest : public QObject {
    Q_OBJECT

  private slots:
    // 64, 32, 16 pixels in 24-bit colour and in 256 colours, and 16 pixels in 16 colours; each
    // entry's own header agrees with the directory, and Qt reads every image.
    void icoHoldsTheSevenImages() {
        const QByteArray ico = read(kResources + "/zorvane.ico");
        // The fixed header takes six bytes: a zero, type 1 for icons, and the image count.
        QVERIFY(ico.size() > 6);
        QCOMPARE(u16(ico, 0), quint16(0));
        QCOMPARE(u16(ico, 2), quint16(1));
        QCOMPARE(u16(ico, 4), quint16(7));
        const QList<QPair<int, int>> expected = {{64, 24}, {32, 24}, {16, 24}, {64, 8},
                                                 {32, 8},  {16, 8},  {16, 4}};
        for (int i = 0; i < 7; ++i) {
            // Directory entries of 16 bytes follow the header, so entry 2 starts at byte 38.
            const int e = 6 + 16 * i;
            const int size = uchar(ico[e]);
            const int bits = u16(ico, e + 6);
            QCOMPARE(qMakePair(size, bits), expected[i]);
            // The colour count is one byte and cannot hold 256, so 8-bit and 24-bit entries store
            // 0.
            QCOMPARE(int(uchar(ico[e + 2])), bits == 4 ? 16 : 0);
            const quint32 length = u32(ico, e + 8);
            const quint32 offset = u32(ico, e + 12);
            // Checked first, because the reads below go through this offset.
            QVERIFY(offset + length <= quint32(ico.size()));
            QCOMPARE(int(u32(ico, int(offset) + 4)), size);      // width
            QCOMPARE(int(u32(ico, int(offset) + 8)), 2 * size);  // height: colours and mask
            QCOMPARE(int(u16(ico, int(offset) + 14)), bits);
            // Four bytes per palette colour: 64 at 4 bits, 1024 at 8 bits, none at 24.
            const int paletteSize = bits <= 8 ? 4 << bits : 0;
            // Rows are padded to whole 32-bit words. The 16-pixel, 4-bit image has 8-byte colour
            // rows and 4-byte mask rows: 40 + 64 + 16 * (8 + 4) = 296 bytes.
            const int rowBytes = ((size * bits + 31) / 32) * 4;
            const int maskRow = ((size + 31) / 32) * 4;
            QCOMPARE(int(length), 40 + paletteSize + size * (rowBytes + maskRow));
        }
        QBuffer buffer;
        buffer.setData(ico);
        QImageReader reader(&buffer, "ico");
        QCOMPARE(reader.imageCount(), 7);
        for (int i = 0; i < 7; ++i) {
            QVERIFY(reader.jumpToImage(i));
            const QImage img = reader.read();
            QVERIFY2(!img.isNull(), qPrintable(reader.errorString()));
            QCOMPARE(img.width(), expected[i].first);
            // The figure's yellow sits in the middle of every image.
            QCOMPARE(img.pixel(img.width() / 2, img.height() * 3 / 4) & 0xFFFFFFu, QRgb(0xFFFF00));
        }
    }

    // The committed files are what the committed script makes.
    void generatorOutputIsCommitted() {
        const QString python = QStandardPaths::findExecutable("python3");
        if (python.isEmpty()) QSKIP("python3 is not installed");
        QTemporaryDir out;
        QProcess p;
        p.start(python, {kResources + "/make_icon.py", out.path()});
        // False if the script did not start or ran over a minute; the exit code means something
        // only after this.
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        QStringList files = {"zorvane.ico"};
        for (int s : {16, 32, 48, 64, 128, 256})
            files << QStringLiteral("icons/zorvane-%1.png").arg(s);
        for (const QString& f : files) {
            // Compared byte for byte, so a change to the script's output needs the regenerated
            // files committed with it.
            QVERIFY2(read(out.filePath(f)) == read(kResources + "/" + f),
                     qPrintable(f + " differs from what make_icon.py makes"));
        }
    }

    void windowIconHasEverySize() {
        const QIcon icon = zorvane::resources::applicationIcon();
        for (int s : {16, 32, 48, 64, 128, 256}) {
            // QIcon scales larger pictures down on request, so the pixmap size alone would not
            // prove that this size is present.
            QVERIFY2(icon.availableSizes().contains(QSize(s, s)), qPrintable(QString::number(s)));
            QCOMPARE(icon.pixmap(QSize(s, s)).size(), QSize(s, s));
        }
    }

    void desktopEntryStartsTheProgram() {
        const QString entry = QString::fromUtf8(read(kResources + "/zorvane.desktop"));
        const QStringList lines = entry.split('\n');
        QCOMPARE(lines.first(), QStringLiteral("[Desktop Entry]"));
        for (const char* line : {"Type=Application", "Name=Zorvane", "Exec=zorvane", "Icon=zorvane",
                                 "Terminal=false"}) {
            // Whole lines must match; a trailing space or carriage return fails.
            QVERIFY2(lines.contains(QString::fromLatin1(line)), line);
        }
    }
};

QTEST_MAIN(ResourcesTest)
#include "ResourcesTest.moc"
