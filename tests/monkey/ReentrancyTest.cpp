// Handlers that run inside the yield of a long run's threshold pass: a second run, a load, a
// save, closing the result window, closing the main window. Each must finish without a crash,
// with the outcome the run's contract gives: the interrupted run goes on with its own key and
// settings, and after the pass uses the images and the tick as they are then.
#include <functional>
#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "ExtractionRun.h"
#include "ImageIntake.h"
#include "MainForm.h"
#include "ResultWindow.h"
#include "UiHarness.h"

using namespace zorvane;
using namespace zorvane::ui;
using namespace zorvane::ui::test;

namespace {

// Tall, so that the threshold pass yields 600 times.
constexpr int kW = 24, kH = 600;
const QRect kFigure(4, 100, 10, 300);

// The result of one undisturbed run on `character` and `background`, and its key image.
struct Reference {
    std::shared_ptr<const Raster> result, key;
};
Reference referenceRun(const QString& character, const QString& background) {
    struct Host : RunHost {
        std::string toleranceText() override { return ""; }
        std::string mergeText() override { return ""; }
        bool samePart() override { return false; }
        void setProgress(std::string_view) override {}
        void showResult(std::shared_ptr<const Raster>, std::string_view) override {}
    } host;
    WorkImages im;
    im.Picture1.setPicture(files::loadPicture(character).image);
    im.Picture2.setPicture(files::loadPicture(background).image);
    ExtractionRun(im, host);
    return {im.Picture4.image(), im.Picture3.image()};
}

}  // namespace

class Reentrancy : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString character_, background_, other_;

    QString file(const char* name, const QImage& img) {
        QString p = dir_.filePath(QString::fromLatin1(name));
        if (!img.save(p, "BMP")) qFatal("cannot write %s", name);
        return p;
    }

    // Starts a run whose first yield calls `during`; records that it was inside the pass.
    bool runWith(MainForm& form, const std::function<void()>& during) {
        bool inside = false;
        QTimer::singleShot(0, &form, [&] {
            inside = form.isRunning() &&
                     control<QLabel>(form, "ProgressLabel")->text() == QStringLiteral("実行中");
            during();
        });
        control<QPushButton>(form, "DoPick")->click();
        return inside;
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        character_ = file("character.bmp", scene(kW, kH, Qt::darkCyan, Qt::yellow, kFigure));
        background_ = file("background.bmp", scene(kW, kH, Qt::darkCyan));
        other_ = file("other.bmp", scene(kW, kH, QColor(10, 20, 30), Qt::magenta, {0, 0, 5, 5}));
    }

    void secondRunInsideTheYield() {
        AnsweringPrompts prompts;
        MainForm form(&prompts);
        form.LoadCharactor(character_);
        form.LoadBack(background_);
        bool innerRan = false;
        QVERIFY(runWith(form, [&] {
            control<QPushButton>(form, "DoPick")->click();
            innerRan = form.workImages().Picture4.hasPicture();
        }));
        QVERIFY(innerRan);
        QVERIFY(!form.isRunning());
        QCOMPARE(control<QLabel>(form, "ProgressLabel")->text(), QStringLiteral("完了"));
        QVERIFY(form.resultWindow());
        QCOMPARE(form.resultWindow()->windowTitle(), QStringLiteral("切り抜き画像：24×600"));
        QVERIFY(sameRgb(*form.workImages().Picture4.image(),
                        *referenceRun(character_, background_).result));
        QVERIFY(prompts.errors.empty());
    }

    void loadInsideTheYield() {
        AnsweringPrompts prompts;
        MainForm form(&prompts);
        form.LoadCharactor(character_);
        form.LoadBack(background_);
        QVERIFY(runWith(form, [&] { form.LoadCharactor(other_); }));
        // The key was made from the first character image; the composite takes the new one.
        const Reference first = referenceRun(character_, background_);
        const Raster now = files::loadPicture(other_).image->clone();
        const Raster& result = *form.workImages().Picture4.image();
        QCOMPARE(result.width(), kW);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                const bool differs = (first.key->at(x, y) & kRgbMask) == kRgbMask;
                const Pixel want = differs ? now.at(x, y) : makePixel(0, 0, 0);
                QVERIFY2(((result.at(x, y) ^ want) & kRgbMask) == 0,
                         qPrintable(QStringLiteral("pixel %1,%2").arg(x).arg(y)));
            }
        }
        QCOMPARE(control<QLineEdit>(form, "CharactorPic")->text(), other_);
    }

    void saveInsideTheYieldDoesNothing() {
        AnsweringPrompts prompts;
        const QString target = dir_.filePath(QStringLiteral("saved-during-run.bmp"));
        prompts.onDialog = [&](const FileDialogRequest&) { return std::optional<QString>(target); };
        MainForm form(&prompts);
        form.LoadCharactor(character_);
        form.LoadBack(background_);
        // A completed run first: its result is cleared when the next run starts.
        control<QPushButton>(form, "DoPick")->click();
        QVERIFY(form.workImages().Picture4.hasPicture());
        QVERIFY(runWith(form, [&] { control<QPushButton>(form, "SavePic")->click(); }));
        QVERIFY2(prompts.requests.empty(), "the save dialog opened during a run");
        QVERIFY(!QFile::exists(target));
        // Afterwards the save works.
        control<QPushButton>(form, "SavePic")->click();
        QCOMPARE(prompts.requests.size(), std::size_t(1));
        QCOMPARE(QImage(target).size(), QSize(kW, kH));
    }

    void closeResultWindowInsideTheYield() {
        AnsweringPrompts prompts;
        MainForm form(&prompts);
        form.LoadCharactor(character_);
        form.LoadBack(background_);
        control<QPushButton>(form, "DoPick")->click();
        QPointer<ResultWindow> first = form.resultWindow();
        QVERIFY(first);
        first->resize(500, 400);
        QVERIFY(runWith(form, [&] { first->close(); }));
        QVERIFY(form.resultWindow());
        QVERIFY(form.resultWindow()->isVisible());
        QCOMPARE(form.resultWindow()->size(), ResultWindow::kInitialSize);
        QCOMPARE(form.resultWindow()->windowTitle(), QStringLiteral("切り抜き画像：24×600"));
        QCOMPARE(form.resultWindow()->imager()->size(), ResultWindow::kInitialSize);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTRY_VERIFY(!first);
    }

    void closeMainWindowInsideTheYield() {
        AnsweringPrompts prompts;
        MainForm form(&prompts);
        form.show();
        form.LoadCharactor(character_);
        form.LoadBack(background_);
        control<QPushButton>(form, "DoPick")->click();
        QPointer<ResultWindow> result = form.resultWindow();
        QVERIFY(runWith(form, [&] { form.close(); }));
        QVERIFY(form.isClosing());
        QVERIFY(!form.isRunning());
        QVERIFY(!form.isVisible());
        QVERIFY(!result || !result->isVisible());
        // The abandoned run left nothing behind it and showed nothing.
        QVERIFY(!form.workImages().Picture4.hasPicture());
        QVERIFY(prompts.errors.empty());
        // A click after closing starts nothing.
        control<QPushButton>(form, "DoPick")->click();
        QVERIFY(!form.workImages().Picture4.hasPicture());
    }

    void tickChangedInsideTheYield() {
        AnsweringPrompts prompts;
        MainForm form(&prompts);
        form.LoadCharactor(character_);
        form.LoadBack(background_);
        QVERIFY(runWith(form, [&] { control<QCheckBox>(form, "SamePick")->setChecked(true); }));
        // Read after the pass: the matching part on white.
        const Raster& result = *form.workImages().Picture4.image();
        const Raster ch = files::loadPicture(character_).image->clone();
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                const bool figure = kFigure.contains(x, y);
                const Pixel want = figure ? makePixel(255, 255, 255) : ch.at(x, y);
                QVERIFY(((result.at(x, y) ^ want) & kRgbMask) == 0);
            }
        }
    }
};

QTEST_MAIN(Reentrancy)
#include "ReentrancyTest.moc"
