// The PNG writer zorvane-cli used before its own: Qt's, at the quality setting the tool had (50),
// one thread. Reads raw RGBA (width x height x 4 bytes, straight alpha) and writes a PNG, so that
// the formats benchmark can time and size Qt's encoding of the very pixels the tool writes.
// Usage: qt_png_peer WIDTH HEIGHT IN.rgba OUT.png
#include <cstdio>
#include <cstdlib>

#include <QFile>
#include <QImage>
#include <QImageWriter>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: qt_png_peer WIDTH HEIGHT IN.rgba OUT.png\n");
        return 2;
    }
    const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
    QFile in(QString::fromLocal8Bit(argv[3]));
    if (!in.open(QIODevice::ReadOnly)) return 1;
    const QByteArray bytes = in.readAll();
    if (bytes.size() != qsizetype(w) * h * 4) return 1;
    const QImage image(reinterpret_cast<const uchar*>(bytes.constData()), w, h, qsizetype(w) * 4,
                       QImage::Format_RGBA8888);
    QImageWriter writer(QString::fromLocal8Bit(argv[4]), "png");
    writer.setQuality(50);
    return writer.write(image) ? 0 : 1;
}
