// The result window's right-click menu: the photo mode over a grey checkerboard, computed off the
// window's thread; the PNG save and the copy with transparency, of the exact result and of the
// photo-mode cut; closing the window while a photo-mode cut is on its way.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QWindow>

#include "Fixtures.h"
#include "ImageIntake.h"
#include "MainForm.h"
#include "ResultWindow.h"
#include "ScriptedPrompts.h"
#include "Startup.h"

using namespace zorvane;
using namespace zorvane::ui;
using zorvane::ui::test::ScriptedPrompts;

namespace {

constexpr int kW = 60, kH = 40;
const QColor kGround(40, 90, 160);
const QColor kFigureColour(230, 200, 20);
const QRect kFigure(10, 10, 20, 20);

// The fake photo-mode cut: opaque red on the left third, blue at alpha 128 in the middle third,
// fully transparent on the right.
enum class Band { Opaque, Half, Clear };
Band bandOf(int x) { return x < kW / 3 ? Band::Opaque : x < 2 * kW / 3 ? Band::Half : Band::Clear; }
Raster fakeCut() {
    Raster r(kW, kH, 0);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            switch (bandOf(x)) {
                case Band::Opaque:
                    r.at(x, y) = makePixel(255, 0, 0, 255);
                    break;
                case Band::Half:
                    r.at(x, y) = makePixel(0, 0, 255, 128);
                    break;
                case Band::Clear:
                    r.at(x, y) = 0;
                    break;
            }
        }
    }
    return r;
}

// A cutter that waits until the test lets it go (or it is stopped), then gives fakeCut().
struct GatedCutter {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> started{0};
    std::atomic<bool> sawStop{false};
    std::atomic<bool> onWindowThread{false};
    Qt::HANDLE windowThread = QThread::currentThreadId();

    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    PhotoCutter cutter() {
        return [this](const Raster& photo, const Raster&, const std::atomic<bool>* stop) {
            ++started;
            if (QThread::currentThreadId() == windowThread) onWindowThread = true;
            photo::PhotoResult out;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            std::unique_lock<std::mutex> lock(m);
            while (!open && !(stop && stop->load()) && std::chrono::steady_clock::now() < deadline)
                cv.wait_for(lock, std::chrono::milliseconds(5));
            if (stop && stop->load()) {
                sawStop = true;
                out.status = photo::PhotoResult::Status::Stopped;
                return out;
            }
            out.status = photo::PhotoResult::Status::Done;
            out.cutout = fakeCut();
            if (photo.width() != kW) out.cutout = Raster(photo.width(), photo.height(), 0);
            return out;
        };
    }
};

QImage decodePng(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    return reader.read();
}

QRgb checker(int x, int y) {
    return ((x / Imager::kCheckerSquare + y / Imager::kCheckerSquare) % 2) ? Imager::kCheckerDark
                                                                           : Imager::kCheckerLight;
}

bool near(int a, int b, int tolerance = 2) { return std::abs(a - b) <= tolerance; }

}  // namespace

class PhotoMenuTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString character_, background_, wide_;

    QString path(const QString& name) const { return dir_.filePath(name); }

    // A main window with the fixture pair loaded and one run done.
    void runOnce(MainForm& form) {
        form.LoadCharactor(character_);
        form.LoadBack(background_);
        form.findChild<QPushButton*>("DoPick")->click();
        QVERIFY(form.resultWindow());
    }

    // What a right-click on the picture sends: Qt turns the platform's right button press into
    // this event (QTest's clicks go past that step).
    static void rightClick(ResultWindow& window, QPoint at) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, window.imager()->mapToGlobal(at));
        QApplication::sendEvent(window.imager(), &event);
    }

    // Opens the menu as a right-click does and clicks its item `name`.
    static void clickMenuItem(ResultWindow& window, const char* name) {
        rightClick(window, QPoint(20, 20));
        QMenu* menu = window.contextMenu();
        QTRY_VERIFY(menu->isVisible());
        QAction* action = menu->findChild<QAction*>(QString::fromLatin1(name));
        QVERIFY(action);
        QVERIFY2(action->isEnabled(), name);
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        QTRY_VERIFY(!menu->isVisible());
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        character_ = path("character.bmp");
        background_ = path("background.bmp");
        wide_ = path("wide.bmp");
        QVERIFY(test::writeImage(test::sceneImage(kW, kH, kGround, kFigureColour, kFigure),
                                 character_));
        QVERIFY(test::writeImage(test::sceneImage(kW, kH, kGround), background_));
        QVERIFY(test::writeImage(test::sceneImage(kW + 1, kH, kGround), wide_));
    }

    void cleanupTestCase() { QThreadPool::globalInstance()->waitForDone(); }

    // A right-click opens the menu: three items with the exact texts, in the windows' font; the
    // photo mode is a tick, off at first; nothing about the window changed by opening it.
    void rightClickOpensTheMenu() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        runOnce(form);
        ResultWindow& window = *form.resultWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QString title = window.windowTitle();
        const QImage before = window.grab().toImage();
        rightClick(window, QPoint(30, 30));
        QMenu* menu = window.contextMenu();
        QTRY_VERIFY(menu->isVisible());
        QStringList texts;
        for (QAction* a : menu->actions()) texts << a->text();
        QCOMPARE(texts, (QStringList{"写真モード", "透過PNGで保存…", "画像をコピー"}));
        QCOMPARE(menu->font().family(), uiFont().family());
        QCOMPARE(menu->font().pointSize(), uiFont().pointSize());
        QAction* photo = menu->actions()[0];
        QVERIFY(photo->isCheckable());
        QVERIFY(!photo->isChecked());
        QTest::keyClick(menu, Qt::Key_Escape);
        QTRY_VERIFY(!menu->isVisible());
        QCOMPARE(window.windowTitle(), title);
        QCOMPARE(window.grab().toImage(), before);
        QVERIFY(prompts.requests.empty());
    }

    // The exact result as PNG and on the clipboard: its kept pixels opaque with the character's
    // colours, every other pixel transparent. SavePic still writes the exact result as BMP.
    void exactResultSavedAndCopiedWithTransparency() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        runOnce(form);
        ResultWindow& window = *form.resultWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        prompts.choices = {path("exact")};  // no ending: ".png" is appended
        clickMenuItem(window, "SavePng");
        QTRY_COMPARE(prompts.requests.size(), std::size_t(1));
        const FileDialogRequest& r = prompts.requests[0];
        QCOMPARE(r.mode, FileDialogRequest::Mode::Save);
        QCOMPARE(r.title, QStringLiteral("透過PNGで保存"));
        QCOMPARE(r.filters.size(), 1);
        QCOMPARE(r.filters[0].patterns, QStringList{"*.png"});
        QVERIFY(r.selectedFile.isEmpty());
        QTRY_VERIFY(QFileInfo::exists(path("exact.png")));
        QVERIFY(prompts.errors.empty());
        const QImage saved(path("exact.png"));
        QVERIFY(saved.hasAlphaChannel());
        clickMenuItem(window, "CopyImage");
        const QMimeData* clip = QApplication::clipboard()->mimeData();
        QVERIFY(clip && clip->hasFormat("image/png"));
        const QImage copied = decodePng(clip->data("image/png"));
        for (const QImage& img : {saved, copied}) {
            QCOMPARE(img.size(), QSize(kW, kH));
            for (int y = 0; y < kH; ++y) {
                for (int x = 0; x < kW; ++x) {
                    const QColor c = img.pixelColor(x, y);
                    if (kFigure.contains(x, y)) {
                        QVERIFY2(c.alpha() == 255 && c.rgb() == kFigureColour.rgb(),
                                 qPrintable(QStringLiteral("kept pixel %1,%2").arg(x).arg(y)));
                    } else {
                        QVERIFY2(c.alpha() == 0,
                                 qPrintable(QStringLiteral("dropped pixel %1,%2").arg(x).arg(y)));
                    }
                }
            }
        }
        // The main window's save is the exact result as a bitmap, as before.
        prompts.choices = {path("exact-save.bmp")};
        form.findChild<QPushButton*>("SavePic")->click();
        const files::Intake bmp = files::loadPicture(path("exact-save.bmp"));
        QVERIFY(bmp.image);
        QVERIFY(sameRgb(*bmp.image, *form.workImages().Picture4.image()));
        QCOMPARE(QImageReader(path("exact-save.bmp")).format(), QByteArray("bmp"));
    }

    // Same-part choice: the kept pixels are those that match, the figure is dropped.
    void samePartKeepsTheMatchingPixels() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        form.findChild<QCheckBox*>("SamePick")->setChecked(true);
        runOnce(form);
        const QImage cut = form.resultWindow()->shownCutout();
        QCOMPARE(cut.size(), QSize(kW, kH));
        QCOMPARE(cut.pixelColor(kFigure.center()).alpha(), 0);
        QCOMPARE(cut.pixelColor(2, 2).alpha(), 255);
        QCOMPARE(cut.pixel(2, 2), kGround.rgb());
    }

    // The tick: a progress text in the image's place while the cut is computed on another
    // thread; the main window goes on answering meanwhile; then the cut over the checkerboard,
    // the title unchanged. Its PNG and its copy carry the cut's own alpha. Unticked, the exact
    // result is shown again.
    void photoModeShowsTheCutOverTheCheckerboard() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        GatedCutter gate;
        form.setPhotoCutter(gate.cutter());
        runOnce(form);
        ResultWindow& window = *form.resultWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QString title = window.windowTitle();
        const QImage exact = window.imager()->picture();

        clickMenuItem(window, "PhotoMode");
        QVERIFY(window.photoMode());
        QTRY_COMPARE(gate.started.load(), 1);
        QVERIFY(window.photoComputing());
        QCOMPARE(window.imager()->placeholderText(),
                 QStringLiteral("写真モードで切り抜いています…"));
        // The main window is not blocked: typing and ticking take effect while the cut waits.
        auto* mix = form.findChild<QLineEdit*>("MixLimit");
        mix->setFocus();
        QTest::keyClicks(mix, "12");
        QCOMPARE(mix->text(), QStringLiteral("12"));
        QTest::mouseClick(form.findChild<QCheckBox*>("SamePick"), Qt::LeftButton);
        QVERIFY(form.findChild<QCheckBox*>("SamePick")->isChecked());
        QVERIFY(window.photoComputing());
        // Save and copy wait for the cut.
        rightClick(window, QPoint(20, 20));
        QTRY_VERIFY(window.contextMenu()->isVisible());
        QVERIFY(!window.contextMenu()->findChild<QAction*>("SavePng")->isEnabled());
        QVERIFY(!window.contextMenu()->findChild<QAction*>("CopyImage")->isEnabled());
        window.contextMenu()->close();

        gate.release();
        QTRY_VERIFY(!window.photoComputing());
        QVERIFY(!gate.onWindowThread);
        QVERIFY(window.imager()->placeholderText().isEmpty());
        QCOMPARE(window.windowTitle(), title);

        const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(shot.size(), window.size());
        for (int y = 0; y < shot.height(); y += 3) {
            for (int x = 0; x < shot.width(); ++x) {
                const int sx = int((x + 0.5) * kW / shot.width());
                if (sx == kW / 3 - 1 || sx == kW / 3 || sx == 2 * kW / 3 - 1 || sx == 2 * kW / 3) {
                    continue;  // the band edges
                }
                const QColor got(shot.pixel(x, y));
                const QColor grey(checker(x, y));
                bool ok = false;
                switch (bandOf(sx)) {
                    case Band::Opaque:
                        ok = got.rgb() == qRgb(255, 0, 0);
                        break;
                    case Band::Clear:
                        ok = got.rgb() == grey.rgb();
                        break;
                    case Band::Half:
                        ok = near(got.red(), grey.red() * 127 / 255) &&
                             near(got.green(), grey.green() * 127 / 255) &&
                             near(got.blue(), 128 + grey.blue() * 127 / 255);
                        break;
                }
                QVERIFY2(
                    ok,
                    qPrintable(
                        QStringLiteral("shown pixel %1,%2 is %3").arg(x).arg(y).arg(got.name())));
            }
        }

        prompts.choices = {path("photo.PNG")};  // ends in .png already: used as given
        clickMenuItem(window, "SavePng");
        QTRY_VERIFY(QFileInfo::exists(path("photo.PNG")));
        QVERIFY(!QFileInfo::exists(path("photo.PNG.png")));
        clickMenuItem(window, "CopyImage");
        const QImage copied = decodePng(QApplication::clipboard()->mimeData()->data("image/png"));
        for (const QImage& img : {QImage(path("photo.PNG")), copied}) {
            QCOMPARE(img.size(), QSize(kW, kH));
            for (int x = 0; x < kW; ++x) {
                const QColor c = img.pixelColor(x, kH / 2);
                switch (bandOf(x)) {
                    case Band::Opaque:
                        QVERIFY(c.alpha() == 255 && c.rgb() == qRgb(255, 0, 0));
                        break;
                    case Band::Half:
                        QVERIFY(c.alpha() == 128 && c.blue() == 255 && c.red() == 0);
                        break;
                    case Band::Clear:
                        QCOMPARE(c.alpha(), 0);
                        break;
                }
            }
        }

        clickMenuItem(window, "PhotoMode");
        QVERIFY(!window.photoMode());
        QCOMPARE(window.imager()->picture(), exact);
        QVERIFY(!window.imager()->picture().hasAlphaChannel());
        QCOMPARE(window.windowTitle(), title);
        // Ticked again: the cut already made is shown at once.
        clickMenuItem(window, "PhotoMode");
        QVERIFY(!window.photoComputing());
        QCOMPARE(gate.started.load(), 1);
        QVERIFY(window.imager()->picture().hasAlphaChannel());
    }

    // Closing the result window while the cut is on its way: the worker is told to stop, the
    // window goes away, and nothing touches it afterwards; the next run opens a new window.
    void closingDuringAComputationIsSafe() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        GatedCutter gate;
        form.setPhotoCutter(gate.cutter());
        runOnce(form);
        QPointer<ResultWindow> window = form.resultWindow();
        window->setPhotoMode(true);
        QTRY_COMPARE(gate.started.load(), 1);
        window->close();
        QTRY_VERIFY(gate.sawStop.load());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTRY_VERIFY(!window);
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        form.findChild<QPushButton*>("DoPick")->click();
        QVERIFY(form.resultWindow());
        QVERIFY(!form.resultWindow()->photoMode());
        QVERIFY(prompts.errors.empty());
    }

    // Closing the main window while the cut is on its way closes the result window with it.
    void closingTheMainWindowDuringAComputationIsSafe() {
        ScriptedPrompts prompts;
        GatedCutter gate;
        QPointer<ResultWindow> window;
        {
            MainForm form(&prompts);
            form.setPhotoCutter(gate.cutter());
            form.show();
            runOnce(form);
            window = form.resultWindow();
            window->setPhotoMode(true);
            QTRY_COMPARE(gate.started.load(), 1);
            form.close();
            QTRY_VERIFY(gate.sawStop.load());
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!window);
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }

    // A new run while the photo mode is ticked cuts the new result's pictures.
    void newRunInPhotoModeComputesAgain() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        GatedCutter gate;
        gate.release();
        form.setPhotoCutter(gate.cutter());
        runOnce(form);
        ResultWindow& window = *form.resultWindow();
        window.setPhotoMode(true);
        QTRY_VERIFY(!window.photoComputing());
        QCOMPARE(gate.started.load(), 1);
        form.findChild<QPushButton*>("DoPick")->click();
        QVERIFY(window.photoMode());
        QTRY_COMPARE(gate.started.load(), 2);
        QTRY_VERIFY(!window.photoComputing());
        QVERIFY(!window.shownCutout().isNull());
    }

    // Pictures of different sizes have no photo-mode cut: the window says why, and there is
    // nothing to save or copy.
    void differentSizesAreExplained() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        GatedCutter gate;
        form.setPhotoCutter(gate.cutter());
        form.LoadCharactor(character_);
        form.LoadBack(wide_);
        form.findChild<QPushButton*>("DoPick")->click();
        ResultWindow& window = *form.resultWindow();
        window.setPhotoMode(true);
        QVERIFY(!window.photoComputing());
        QCOMPARE(gate.started.load(), 0);
        QCOMPARE(window.imager()->placeholderText(), kPhotoSizeMismatchText);
        QVERIFY(window.shownCutout().isNull());
    }

    // The photo library itself, on a small pair: the figure comes out opaque, the ground clear.
    void realPhotoCut() {
        QImage ground(96, 64, QImage::Format_RGB32);
        for (int y = 0; y < ground.height(); ++y)
            for (int x = 0; x < ground.width(); ++x)
                ground.setPixel(x, y, qRgb(60 + x, 100 + y / 2, 150 - x / 2));
        QImage figure = ground;
        for (int y = 16; y < 48; ++y)
            for (int x = 30; x < 66; ++x) figure.setPixel(x, y, qRgb(230, 40, 40));
        QVERIFY(test::writeImage(figure, path("real-character.bmp")));
        QVERIFY(test::writeImage(ground, path("real-background.bmp")));
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        form.LoadCharactor(path("real-character.bmp"));
        form.LoadBack(path("real-background.bmp"));
        form.findChild<QPushButton*>("DoPick")->click();
        ResultWindow& window = *form.resultWindow();
        window.setPhotoMode(true);
        QTRY_VERIFY_WITH_TIMEOUT(!window.photoComputing(), 60000);
        const QImage cut = window.shownCutout();
        QVERIFY2(!cut.isNull(), qPrintable(window.imager()->placeholderText()));
        QCOMPARE(cut.size(), QSize(96, 64));
        QVERIFY(cut.pixelColor(48, 32).alpha() > 200);
        QVERIFY(cut.pixelColor(5, 5).alpha() < 50);
    }

    // Under a real X server (ZORVANE_SCREENSHOT names the file): the result window in the photo
    // mode as the server shows it, kept for a look, and checked where it can be: the figure
    // opaque in its colour, the ground showing the checkerboard.
    void screenshotUnderX11() {
        const QByteArray out = qgetenv("ZORVANE_SCREENSHOT");
        if (out.isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("only under Xvfb, with ZORVANE_SCREENSHOT set");
        // A photo pair as a camera gives it: sensor noise of its own in each picture, a figure
        // with a soft edge.
        std::mt19937 rng(5);
        std::uniform_int_distribution<int> noise(-5, 5);
        auto grain = [&](int v) { return std::clamp(v + noise(rng), 0, 255); };
        QImage ground(240, 160, QImage::Format_RGB32), figure(240, 160, QImage::Format_RGB32);
        for (int y = 0; y < ground.height(); ++y) {
            for (int x = 0; x < ground.width(); ++x) {
                const int r = 70 + x / 3, g = 110 + y / 3, b = 170 - x / 4;
                ground.setPixel(x, y, qRgb(grain(r), grain(g), grain(b)));
                const double d = std::hypot(x - 120.0, y - 80.0);
                const double a = std::clamp(46.0 - d, 0.0, 2.0) / 2.0;  // two pixels of edge
                figure.setPixel(
                    x, y,
                    qRgb(grain(int(a * 220 + (1 - a) * r)), grain(int(a * 60 + (1 - a) * g)),
                         grain(int(a * 40 + (1 - a) * b))));
            }
        }
        QVERIFY(test::writeImage(figure, path("shot-character.bmp")));
        QVERIFY(test::writeImage(ground, path("shot-background.bmp")));
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        form.show();
        form.LoadCharactor(path("shot-character.bmp"));
        form.LoadBack(path("shot-background.bmp"));
        form.findChild<QPushButton*>("DoPick")->click();
        ResultWindow& window = *form.resultWindow();
        window.resize(480, 320);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        clickMenuItem(window, "PhotoMode");
        QTRY_VERIFY_WITH_TIMEOUT(!window.photoComputing(), 60000);
        QVERIFY2(!window.shownCutout().isNull(), qPrintable(window.imager()->placeholderText()));
        QTest::qWait(300);  // the server has the new picture
        const QImage shot = window.screen()
                                ->grabWindow(window.winId())
                                .toImage()
                                .convertToFormat(QImage::Format_RGB32);
        QVERIFY(shot.save(QString::fromLocal8Bit(out), "PNG"));
        qInfo("screenshot: %s (%dx%d)", out.constData(), shot.width(), shot.height());
        QCOMPARE(shot.size(), QSize(480, 320));
        const QColor centre(shot.pixel(240, 160));
        QVERIFY2(near(centre.red(), 220, 8) && near(centre.green(), 60, 8),
                 qPrintable(centre.name()));
        QCOMPARE(shot.pixel(4, 4), checker(4, 4));
        QCOMPARE(shot.pixel(12, 4), checker(12, 4));
        QVERIFY(checker(4, 4) != checker(12, 4));
    }
};

QTEST_MAIN(PhotoMenuTest)
#include "PhotoMenuTest.moc"
