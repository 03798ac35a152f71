// The result window: the stretched picture covers the client area at every size.
#include <QTest>

#include "Imager.h"
#include "ResultWindow.h"

using namespace zorvane;
using namespace zorvane::ui;

namespace {

// 2 x 2: red, green on top; blue, white below.
QImage quadrants() {
    // Four distinct colours, one for each corner, so a picture that is mirrored, turned or cut off
    // puts a wrong colour under at least one of the probes below.
    QImage img(2, 2, QImage::Format_RGB32);
    img.setPixel(0, 0, qRgb(255, 0, 0));
    img.setPixel(1, 0, qRgb(0, 255, 0));
    img.setPixel(0, 1, qRgb(0, 0, 255));
    img.setPixel(1, 1, qRgb(255, 255, 255));
    return img;
}

}  // namespace

class ResultWindowTest : public QObject {
    Q_OBJECT

  private slots:
    // The flat and the tall sizes are far from the picture's 1:1 shape. A window that kept the
    // proportions would leave bars there, and the corner probes would hit them.
    void stretchesOverTheWholeClientArea_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("as created") << QSize(315, 219);
        QTest::newRow("enlarged") << QSize(640, 480);
        QTest::newRow("wide and flat") << QSize(700, 40);
        QTest::newRow("narrow and tall") << QSize(30, 500);
    }

    // Each quadrant of the picture fills the matching quadrant of the window, to the last pixel
    // row and column: nothing is cut off and the proportions follow the window.
    void stretchesOverTheWholeClientArea() {
        QFETCH(QSize, size);
        ResultWindow window;
        window.showResult(quadrants(), QStringLiteral("切り抜き画像：2×2"));
        window.show();
        // The resize comes after the window is exposed, so the test covers a change of size on a
        // live window and not just the first layout. The comparison that follows polls, because a
        // window system may apply the new size later.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.resize(size);
        QTRY_COMPARE(window.size(), size);
        QCOMPARE(window.imager()->geometry(), QRect(QPoint(0, 0), size));

        const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        // grab() works in device pixels: at a ratio of 2 a 315 x 219 window gives a 630 x 438
        // shot. The probes are therefore computed from the shot's own width and height, not from
        // `size`.
        QCOMPARE(shot.size(), size * shot.devicePixelRatio());
        const int w = shot.width(), h = shot.height();
        struct Probe {
            int x, y;
            QRgb colour;
        };
        // The probes sit in the corners and one pixel to either side of the seams. At width 315
        // they are columns 156 and 158; the centre of column 157 falls exactly on the seam, where
        // either colour could be picked, so it is left out.
        for (const Probe& p :
             {Probe{0, 0, qRgb(255, 0, 0)}, Probe{w / 2 - 1, h / 2 - 1, qRgb(255, 0, 0)},
              Probe{w - 1, 0, qRgb(0, 255, 0)}, Probe{w / 2 + 1, h / 2 - 1, qRgb(0, 255, 0)},
              Probe{0, h - 1, qRgb(0, 0, 255)}, Probe{w / 2 - 1, h / 2 + 1, qRgb(0, 0, 255)},
              Probe{w - 1, h - 1, qRgb(255, 255, 255)}}) {
            QVERIFY2(shot.pixel(p.x, p.y) == p.colour,
                     qPrintable(QStringLiteral("pixel (%1, %2) of %3x%4 is %5")
                                    .arg(p.x)
                                    .arg(p.y)
                                    .arg(w)
                                    .arg(h)
                                    .arg(shot.pixel(p.x, p.y) & 0xFFFFFF, 6, 16, QChar('0'))));
        }
    }

    // The sizes are chosen for their rounding: ratios that do not divide evenly, a picture of one
    // pixel, a single row, and 50 x 300 to 70 x 41, which grows across and shrinks down.
    void paintsThePixelsOfTheFastStretch_data() {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("widget");
        QTest::newRow("3x2 enlarged unevenly") << QSize(3, 2) << QSize(315, 219);
        QTest::newRow("7x5 to a prime size") << QSize(7, 5) << QSize(101, 67);
        QTest::newRow("shrunk") << QSize(640, 480) << QSize(315, 219);
        QTest::newRow("shrunk in one axis only") << QSize(50, 300) << QSize(70, 41);
        QTest::newRow("one pixel") << QSize(1, 1) << QSize(33, 17);
        QTest::newRow("thin line") << QSize(97, 1) << QSize(300, 7);
        QTest::newRow("same size") << QSize(64, 48) << QSize(64, 48);
    }

    // Every shown pixel is the one QImage::scaled picks for a fast stretch to the widget's size,
    // whether the whole widget is painted or only an exposed part of it.
    void paintsThePixelsOfTheFastStretch() {
        QFETCH(QSize, picture);
        QFETCH(QSize, widget);
        QImage image(picture, QImage::Format_RGB32);
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                // Neighbouring pixels differ, so a source coordinate that is off by one shows:
                // pixel (1, 0) is (37, 5, 17) and pixel (0, 1) is (11, 71, 17).
                image.setPixel(x, y, qRgb((x * 37 + y * 11) & 0xFF, (x * 5 + y * 71) & 0xFF,
                                          (x * y * 3 + 17) & 0xFF));
            }
        }
        const QImage expected =
            image.scaled(widget, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                .convertToFormat(QImage::Format_RGB32);
        Imager imager;
        imager.setPicture(image);
        imager.resize(widget);
        // The whole widget, an inner part that starts off the origin, and the last pixel alone.
        // For 33 x 17 the inner part is 17 x 9 at (11, 4). A painter that scaled relative to the
        // exposed part would fail on the second.
        const QRect parts[] = {QRect(QPoint(0, 0), widget),
                               QRect(widget.width() / 3, widget.height() / 4,
                                     widget.width() / 2 + 1, widget.height() / 2 + 1),
                               QRect(widget.width() - 1, widget.height() - 1, 1, 1)};
        for (const QRect& part : parts) {
            QImage shot(widget, QImage::Format_RGB32);
            // A marker colour, so that pixels left unpainted do not pass by chance on whatever the
            // fresh image's memory held.
            shot.fill(qRgb(1, 2, 3));
            // render() puts the region's top left corner at the given offset. Passing the part's
            // own corner keeps widget and image coordinates equal, so both images can be read at
            // the same (x, y).
            imager.render(&shot, part.topLeft(), QRegion(part));
            for (int y = part.top(); y <= part.bottom(); ++y) {
                for (int x = part.left(); x <= part.right(); ++x) {
                    QVERIFY2(shot.pixel(x, y) == expected.pixel(x, y),
                             qPrintable(QStringLiteral("pixel (%1, %2) painted in %3,%4 %5x%6")
                                            .arg(x)
                                            .arg(y)
                                            .arg(part.x())
                                            .arg(part.y())
                                            .arg(part.width())
                                            .arg(part.height())));
                }
            }
        }
    }

    void newWindowHasItsFirstSizeAndFrame() {
        ResultWindow window;
        QCOMPARE(window.size(), QSize(315, 219));
        QCOMPARE(window.windowTitle(), QStringLiteral("切り抜き画像"));
        const Qt::WindowFlags flags = window.windowFlags();
        QVERIFY(flags & Qt::Window);
        QVERIFY(!window.parentWidget());  // shown without an owner
        // With this attribute an explicit close() deletes the window, so a window on the stack, as
        // in these tests, has to end by leaving its scope.
        QVERIFY(window.testAttribute(Qt::WA_DeleteOnClose));
        QVERIFY(window.minimumSize().width() < 315 && window.maximumSize().width() > 315);
        QCOMPARE(window.imager()->objectName(), QStringLiteral("Imager"));
        QVERIFY(!window.windowIcon().isNull());
        window.setWindowState(Qt::WindowMaximized);  // maximisable
        QVERIFY(window.windowState() & Qt::WindowMaximized);
    }

    // The window's copy shares the raster and keeps it alive after its owner let it go.
    void imageOfKeepsTheRasterAlive() {
        auto raster = std::make_shared<Raster>(3, 2, makePixel(10, 20, 30, 0));
        // A weak pointer observes the raster without owning it, so expired() tells exactly when
        // the last owner is gone.
        std::weak_ptr<const Raster> watch = raster;
        QImage image = imageOf(std::move(raster));
        QVERIFY(!watch.expired());
        QCOMPARE(image.size(), QSize(3, 2));
        QCOMPARE(image.pixel(2, 1), qRgb(10, 20, 30));  // the fourth byte is no transparency
        // Dropping the last QImage that uses the pixels must also release the raster, otherwise
        // each shown result would stay in memory.
        image = QImage();
        QVERIFY(watch.expired());
        QVERIFY(imageOf(nullptr).isNull());
    }
};

QTEST_MAIN(ResultWindowTest)
#include "ResultWindowTest.moc"
