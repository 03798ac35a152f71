// The main window: layout, title, focus, the numeric guards, drops, loads, runs and closing.
#include <map>
#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QDropEvent>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "Fixtures.h"
#include "MainForm.h"
#include "NumericGuard.h"
#include "PathBox.h"
#include "ResultWindow.h"
#include "ScriptedPrompts.h"
#include "Startup.h"

using namespace zorvane;
using namespace zorvane::ui;
using zorvane::ui::test::ScriptedPrompts;

namespace {

// Finds a control below the form by type and object name, at any depth. A miss ends the whole test
// program through qFatal, so callers may use the pointer unchecked. The type cannot be deduced
// from the arguments: a plain child(form, "DoPick") yields a QWidget*, the same type focusWidget()
// returns, which the focus comparison needs.
template <class W = QWidget>
W* child(MainForm& form, const char* name) {
    W* w = form.findChild<W*>(QString::fromLatin1(name));
    if (!w) qFatal("no control %s", name);
    return w;
}

// Converts a place from twips to pixels at 15 twips per pixel, so twips(1800, 120, 2895, 270)
// becomes x 120, y 8, 193 wide and 18 high. The division drops remainders; the places in
// layout_data() all divide evenly, and a new row should do so too.
QRect twips(int x, int y, int w, int h) { return QRect(x / 15, y / 15, w / 15, h / 15); }

// One colour of the result of a run as the pixel's RGB.
QRgb rgbAt(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFFu; }

// The windows still open: with none left the application ends (it quits on its last window;
// the start-up test watches the real program do so).
QStringList openWindows() {
    // topLevelWidgets() also lists hidden windows, among them closed ones still waiting to be
    // deleted, so visibility decides what counts as open. Returning names rather than a count lets
    // a failed comparison show which window was left.
    QStringList names;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible()) names << w->objectName();
    }
    return names;
}

}  // namespace

// Drives a real MainForm through its controls, its load methods and Qt events, and checks what the
// user would see as well as the work images behind it. Qt Test calls initTestCase() first to write
// the shared image files, then runs each remaining slot, with a slot named like another plus
// "_data" supplying that one's rows. Tests share nothing but the files: each test of the window
// builds its own form on its own ScriptedPrompts, which is declared first so that it outlives the
// form pointing to it. Work meant to happen in the middle of a run is queued with a zero timer
// before the button is clicked, because the click returns only when the run has ended.
class MainFormTest : public QObject {
    Q_OBJECT

  private:
    // Removed with everything in it when the test object goes. Tests that need other images write
    // them here under names of their own, so the shared files stay as initTestCase() made them.
    QTemporaryDir dir_;
    QString path(const QString& name) const { return dir_.filePath(name); }

    // A character image with a red figure on grey and its background, h rows tall.
    void writeScene(int w, int h) {
        // The figure covers the pixels 1 to 2 in both directions, since a QRect's bottom() and
        // right() are the last row and column inside it. With 6 x 4 pixels, (0, 0) and (5, 3) are
        // ground and (1, 1) and (2, 2) are figure, which the run tests rely on.
        const QColor grey(100, 100, 100);
        QVERIFY(
            test::writeImage(test::sceneImage(w, h, grey, QColor(200, 30, 30), QRect(1, 1, 2, 2)),
                             path("chara.bmp")));
        QVERIFY(test::writeImage(test::sceneImage(w, h, grey), path("back.bmp")));
    }

  private slots:
    // Writes the files the tests share. The sizes carry meaning: chara.bmp and back.bmp are 6 x 4
    // while other.bmp is 5 x 3, so a width of 6 or 5 tells which image a form holds. If a check
    // fails here, Qt Test runs none of the test functions.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        writeScene(6, 4);
        QVERIFY(test::writeImage(test::sceneImage(5, 3, Qt::blue), path("other.bmp")));
        QVERIFY(test::writeImage(test::sceneImage(5, 3, Qt::blue), path("picture.png"), "PNG"));
        // A directory whose name looks like an image file: a test of the extension or of mere
        // existence would let it through.
        QVERIFY(QDir(dir_.path()).mkdir("folder.bmp"));
        QFile broken(path("broken.bmp"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        // Starts with the two letters of the BMP signature but has no valid header after them, so
        // the file is found and opened and the failure comes from decoding it.
        broken.write("BM this is no bitmap");
        broken.close();
    }

    // One row per control. With sizesToText set, only the top left corner of the place is compared
    // and its width and height go unused; otherwise the whole rectangle must match.
    void layout_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("place");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("sizesToText");
        auto row = [](const char* name, QRect place, const QString& text, bool autoSize) {
            QTest::newRow(name) << QString::fromLatin1(name) << place << text << autoSize;
        };
        row("Label2", twips(120, 120, 1635, 180), "抜き出すキャラクタ画像", true);
        row("CharactorPic", twips(1800, 120, 2895, 270), "", false);
        row("CharactorDlg", twips(4680, 120, 375, 255), "...", false);
        row("Label1", twips(960, 480, 720, 180), "背景画像", true);
        row("BackPick", twips(1800, 480, 2895, 270), "", false);
        row("BackDlg", twips(4680, 480, 375, 255), "...", false);
        row("ProgressLabel", twips(0, 840, 1455, 255), "", false);
        row("DoPick", twips(1560, 840, 1695, 375), "背景を抜き取り", false);
        row("SavePic", twips(3360, 840, 1935, 375), "抜き取った画像の保存", false);
        row("Label3", twips(0, 1365, 1995, 180), "近い色なら切り抜く（64まで）", true);
        row("MixLimit", twips(2040, 1320, 615, 270), "", false);
        row("Label6", twips(2760, 1365, 180, 180), "色", true);
        row("Label4", twips(3000, 1365, 1830, 180), "近い点をまとめる（50まで）", true);
        row("PicZoom", twips(4920, 1320, 615, 270), "", false);
        row("Label5", twips(5640, 1365, 180, 180), "％", true);
        row("SamePick", twips(3240, 1680, 2415, 180), "一致する部分を切り出す", false);
    }

    // Builds a new form for each row and checks one control's text, place and font. The form is
    // not shown, so the place has to be set by the time the constructor returns.
    void layout() {
        QFETCH(QString, name);
        QFETCH(QRect, place);
        QFETCH(QString, text);
        QFETCH(bool, sizesToText);
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        QWidget* w = form.findChild<QWidget*>(name);
        QVERIFY2(w, qPrintable("missing control " + name));

        // The text comes from whichever of the three kinds the control is. QAbstractButton covers
        // both the push buttons and the check box. An empty field gives an empty string, which
        // compares equal to the "" of its row.
        QString shown;
        if (auto* l = qobject_cast<QLabel*>(w)) shown = l->text();
        if (auto* b = qobject_cast<QAbstractButton*>(w)) shown = b->text();
        if (auto* e = qobject_cast<QLineEdit*>(w)) shown = e->text();
        QCOMPARE(shown, text);

        if (sizesToText) {
            QCOMPARE(w->pos(), place.topLeft());
            // The expected size is measured with the label's own font, because the text's width
            // depends on the font the system really supplies. A size taken from the row would hold
            // for one font alone.
            const QSize textSize = QFontMetrics(w->font()).size(Qt::TextSingleLine, text);
            QCOMPARE(w->size(), textSize);
        } else {
            QCOMPARE(w->geometry(), place);
        }
        // font() gives the family that was asked for, even where the system replaces it with
        // another. What it resolves to is the concern of japaneseTextsHaveGlyphs(), which asks
        // QFontInfo.
        QCOMPARE(w->font().family(), QStringLiteral("MS UI Gothic"));
        QCOMPARE(w->font().pointSize(), 9);
        QCOMPARE(w->font().weight(), QFont::Normal);
    }

    // A label that sized itself wider than its place would reach under the next control and
    // lose the end of its text there.
    void labelsStayClearOfTheControls() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        // Direct children only, so that all geometries share the form's coordinates and can be
        // intersected with one another.
        const QList<QWidget*> all = form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        for (QWidget* label : all) {
            // ProgressLabel is left out because it does not size itself to its text; layout()
            // already holds it to an exact rectangle.
            if (!qobject_cast<QLabel*>(label) || label->objectName() == "ProgressLabel") continue;
            for (QWidget* other : all) {
                // Labels are not compared with each other, only with the controls that could cover
                // them.
                if (other == label || qobject_cast<QLabel*>(other)) continue;
                QVERIFY2(!label->geometry().intersects(other->geometry()),
                         qPrintable(QStringLiteral("%1 reaches under %2 in %3")
                                        .arg(label->objectName(), other->objectName(),
                                             QFontInfo(label->font()).family())));
            }
        }
    }

    void centredTextAndPlainBoxes() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        QVERIFY(child<QLabel>(form, "ProgressLabel")->alignment() & Qt::AlignHCenter);
        QVERIFY(child<QLineEdit>(form, "MixLimit")->alignment() & Qt::AlignHCenter);
        QVERIFY(child<QLineEdit>(form, "PicZoom")->alignment() & Qt::AlignHCenter);
        for (const char* name : {"CharactorPic", "BackPick", "MixLimit", "PicZoom"}) {
            auto* e = child<QLineEdit>(form, name);
            QVERIFY2(!e->isReadOnly(), name);
            // QLineEdit stops at 32767 characters unless told otherwise and cuts longer text, so
            // the form has to raise the limit itself. The shift binds tighter than the comparison:
            // the bound is 1073741824.
            QVERIFY2(e->maxLength() >= 1 << 30, name);  // no practical length limit
        }
        auto* same = child<QCheckBox>(form, "SamePick");
        QVERIFY(!same->isChecked());
        // The tick box is drawn whole inside the check box's one-line place.
        QStyleOptionButton option;
        // Copies the check box's rectangle, state and font into the option, so the style computes
        // the tick box for the control as it really is. The place is 12 pixels high (180 twips),
        // and a style's usual indicator can be taller than that.
        option.initFrom(same);
        const QRect box =
            same->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, same);
        QVERIFY2(same->rect().contains(box), qPrintable(QStringLiteral("tick box %1x%2 at %3,%4")
                                                            .arg(box.width())
                                                            .arg(box.height())
                                                            .arg(box.x())
                                                            .arg(box.y())));
    }

    // Every text must come out in real glyphs: the Japanese Gothic substitute is found and holds
    // each character.
    void japaneseTextsHaveGlyphs() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        // QFontInfo reports the font actually in use, while form.font() reports the request. The
        // test accepts either the requested family itself or one of the listed substitutes.
        const QFontInfo info(form.font());
        QVERIFY2(
            japaneseGothicSubstitutes().contains(info.family()) || info.family() == kUiFontFamily,
            qPrintable("the font resolved to " + info.family()));
        const QFontMetrics metrics(form.font());
        for (QWidget* w : form.findChildren<QWidget*>()) {
            QString text;
            if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
            if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
            // Going through UCS-4 keeps a character outside the 16-bit range in one piece; walking
            // the QString would look up the two halves of its surrogate pair. Line edits give no
            // text here, as they start empty.
            for (char32_t c : text.toUcs4()) {
                QVERIFY2(
                    metrics.inFontUcs4(c),
                    qPrintable(QStringLiteral("no glyph for %1 in %2 of %3")
                                   .arg(QString::fromUcs4(&c, 1), w->objectName(), info.family())));
            }
        }
    }

    void titleAndFrame() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        QCOMPARE(form.windowTitle(), QStringLiteral(ZORVANE_TEST_TITLE));
        // Together with the line above, this pins the macro and the written title to the same
        // text, so a change of version has to be made here as well.
        QCOMPARE(form.windowTitle(), QStringLiteral("Zorvane 1.0.0"));
        // Equal minimum and maximum sizes are what keep the window from being resized, whatever
        // the window manager offers.
        QCOMPARE(form.minimumSize(), QSize(392, 128));
        QCOMPARE(form.maximumSize(), QSize(392, 128));
        const Qt::WindowFlags flags = form.windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(flags & Qt::WindowSystemMenuHint);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(!form.windowIcon().isNull());
        QVERIFY(form.windowIcon().availableSizes().contains(QSize(16, 16)));
    }

    // Checks the starting focus, then walks the whole tab chain by real key presses.
    void tabOrderAndFocus() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        form.show();
        // The application has no focus widget until one of its windows is active, so the key
        // presses below would have no target without this wait.
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QTRY_COMPARE(QApplication::focusWidget(), child(form, "DoPick"));
        const QStringList expected = {"SavePic",      "CharactorPic", "BackPick",
                                      "CharactorDlg", "BackDlg",      "MixLimit",
                                      "PicZoom",      "SamePick",     "DoPick"};
        QStringList visited;
        // Nine presses for nine controls. The last one has to arrive back at DoPick, where the
        // walk began, which also shows that no further control sits in the chain.
        for (int i = 0; i < expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(visited, expected);
    }

    void enterPressesTheFocusedButtonOnly_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("pressed");  // the button clicked, or "" for none
        // Each button gets three rows and each other control below gets three, 24 in all. Return
        // and keypad Enter are separate key codes in Qt, so handling one does not cover the other.
        for (const char* b : {"DoPick", "SavePic", "CharactorDlg", "BackDlg"}) {
            QTest::addRow("Return on %s", b) << b << int(Qt::Key_Return) << b;
            QTest::addRow("keypad Enter on %s", b) << b << int(Qt::Key_Enter) << b;
            QTest::addRow("Escape on %s", b) << b << int(Qt::Key_Escape) << "";
        }
        for (const char* f : {"MixLimit", "PicZoom", "CharactorPic", "SamePick"}) {
            QTest::addRow("Return in %s", f) << f << int(Qt::Key_Return) << "";
            QTest::addRow("keypad Enter in %s", f) << f << int(Qt::Key_Enter) << "";
            QTest::addRow("Escape in %s", f) << f << int(Qt::Key_Escape) << "";
        }
    }

    // Enter and Return press the push button that has the focus, once; no button is a default
    // button, so the keys in any other control, and Escape anywhere, press nothing.
    void enterPressesTheFocusedButtonOnly() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(QString, pressed);
        ScriptedPrompts prompts;  // every dialog the press opens is cancelled at once
        MainForm form(&prompts);
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        std::map<QString, std::unique_ptr<QSignalSpy>> clicks;
        // Every push button gets a spy, not just the focused one, so a press that lands on another
        // button is caught too. The spies are in place before the key is sent, since they count
        // from the moment they are made.
        for (QPushButton* b : form.findChildren<QPushButton*>()) {
            QVERIFY2(!b->isDefault() && !b->autoDefault(), qPrintable(b->objectName()));
            clicks[b->objectName()] = std::make_unique<QSignalSpy>(b, &QPushButton::clicked);
        }
        QWidget* target = form.findChild<QWidget*>(focus);
        QVERIFY(target);
        target->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), target);
        // A real keypad Enter arrives with the keypad modifier set; without it the event would not
        // look like the key being tested.
        const Qt::KeyboardModifiers mods =
            key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
        QTest::keyClick(target, Qt::Key(key), mods);
        for (const auto& [name, spy] : clicks) {
            QCOMPARE(spy->count(), name == pressed ? 1 : 0);
        }
        // DoPick and SavePic are clicked as well, but with no images loaded neither asks for a
        // file, so a request is expected from the two "..." buttons alone.
        if (pressed == "CharactorDlg" || pressed == "BackDlg") {
            QCOMPARE(prompts.requests.size(), std::size_t(1));  // the open dialog was shown
        } else {
            QVERIFY(prompts.requests.empty());
        }
        // Escape is among the keys, and it must neither hide the window nor move the focus.
        QVERIFY(form.isVisible());
        QCOMPARE(QApplication::focusWidget(), target);
    }

    // The state straight after construction. The empty number fields matter: the guard would turn
    // an empty text into "0", so it must act on changes and not on the initial value.
    void startsEmpty() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        for (const char* name : {"CharactorPic", "BackPick", "MixLimit", "PicZoom"}) {
            QVERIFY2(child<QLineEdit>(form, name)->text().isEmpty(), name);
        }
        QVERIFY(!form.workImages().Picture1.hasPicture());
        QVERIFY(!form.workImages().Picture2.hasPicture());
        QVERIFY(!form.resultWindow());
        QVERIFY(form.dialogMemory().DlgFileName.isEmpty());
        QVERIFY(form.dialogMemory().DlgLastPath.isEmpty());
    }

    // Typed key by key: the guard runs after every key.
    void guardTyped_data() {
        // MixLimit allows up to 64 and PicZoom up to 50. The guard looks at the text after each
        // key, so a text that is harmless when complete can still be changed on the way there.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QStringList>("afterEachKey");
        // 6 is within 64 and stays; the next key makes 65, which is above it, and the text is
        // replaced by the maximum.
        QTest::newRow("6 then 5") << "MixLimit"
                                  << "65" << QStringList{"6", "64"};
        QTest::newRow("64 stays") << "MixLimit"
                                  << "64" << QStringList{"6", "64"};
        QTest::newRow("51 in PicZoom") << "PicZoom"
                                       << "51" << QStringList{"5", "50"};
        QTest::newRow("lone minus") << "MixLimit"
                                    << "-" << QStringList{"0"};
        QTest::newRow("lone point") << "PicZoom"
                                    << "." << QStringList{"0"};
        QTest::newRow("letter") << "MixLimit"
                                << "a" << QStringList{"0"};
        // The lone "-" is no number and turns into "0". The 5 is then typed behind that zero,
        // giving "05", which reads as 5 and is left as it stands. A negative value therefore
        // cannot be typed from the front, though it can be pasted.
        QTest::newRow("minus then 5") << "MixLimit"
                                      << "-5" << QStringList{"0", "05"};
        // "1" stays, "1e" is not yet a number and becomes "0", and the 3 lands behind it as "03".
        QTest::newRow("exponent typed") << "MixLimit"
                                        << "1e3" << QStringList{"1", "0", "03"};
        // "12." with nothing after the point already counts as a number; otherwise the third key
        // would reset the field to "0" and no decimals could be typed.
        QTest::newRow("decimals") << "PicZoom"
                                  << "12.5" << QStringList{"1", "12", "12.", "12.5"};
    }

    void guardTyped() {
        QFETCH(QString, field);
        QFETCH(QString, keys);
        QFETCH(QStringList, afterEachKey);
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        auto* edit = form.findChild<QLineEdit*>(field);
        edit->setFocus();
        for (int i = 0; i < keys.size(); ++i) {
            // One key per step, so the text can be compared between keys. Sending the whole string
            // at once would show the end state alone.
            QTest::keyClicks(edit, keys.mid(i, 1));
            QCOMPARE(edit->text(), afterEachKey.at(i));
        }
    }

    // Pasted in one step: the guard sees the whole text, and a replacement raises exactly one
    // more change, which the guard leaves alone.
    void guardPasted_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("expected");
        // There is no lower limit: -5 is a number not above 64, so the text stays.
        QTest::newRow("-5 stays") << "MixLimit"
                                  << "-5"
                                  << "-5";
        // The comparison uses the rounded value, and a half goes to the even neighbour: 64.5
        // counts as 64 and passes, while 64.6 counts as 65 and is replaced. The rounding serves
        // the comparison only, so an accepted text keeps its decimals.
        QTest::newRow("64.5 rounds to 64") << "MixLimit"
                                           << "64.5"
                                           << "64.5";
        QTest::newRow("64.6 rounds to 65") << "MixLimit"
                                           << "64.6"
                                           << "64";
        // Rounding halves upwards would make this 51 and replace the text; with halves going to
        // the even number it is 50 and stays.
        QTest::newRow("50.5 rounds to 50") << "PicZoom"
                                           << "50.5"
                                           << "50.5";
        QTest::newRow("50.6 rounds to 51") << "PicZoom"
                                           << "50.6"
                                           << "50";
        QTest::newRow("1e3") << "MixLimit"
                             << "1e3"
                             << "64";
        QTest::newRow("1e9") << "MixLimit"
                             << "1e9"
                             << "64";
        QTest::newRow("-1e9 stays") << "MixLimit"
                                    << "-1e9"
                                    << "-1e9";
        // Larger than a double can hold, about 1.8e308, yet it has to be treated as too large and
        // not as text that is no number, which would give "0".
        QTest::newRow("beyond double") << "PicZoom"
                                       << "1e400"
                                       << "50";
        QTest::newRow("below double stays") << "PicZoom"
                                            << "-1e400"
                                            << "-1e400";
        QTest::newRow("letters") << "PicZoom"
                                 << "abc"
                                 << "0";
        // Full-width digits are not read as digits, so the text is handled like letters and
        // becomes "0", not 64.
        QTest::newRow("full-width digits") << "MixLimit"
                                           << "６４"
                                           << "0";
        // Blanks around a number are ignored when it is read: 70 is above 64, hence the maximum.
        // Had they made it invalid, the result would be "0".
        QTest::newRow("blanks around") << "MixLimit"
                                       << " 70 "
                                       << "64";
    }

    void guardPasted() {
        QFETCH(QString, field);
        QFETCH(QString, pasted);
        QFETCH(QString, expected);
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        auto* edit = form.findChild<QLineEdit*>(field);
        // Connected before the paste, so it counts both the change made by the paste and the one
        // made by the guard.
        QSignalSpy changes(edit, &QLineEdit::textChanged);
        QApplication::clipboard()->setText(pasted);
        // Reading the text back shows whether the clipboard works at all; without one the row is
        // skipped, as paste() would insert nothing or something else.
        if (QApplication::clipboard()->text() != pasted) QSKIP("no clipboard on this platform");
        edit->paste();
        QCOMPARE(edit->text(), expected);
        // One change for the paste, plus one if the guard replaced the text. A third would mean
        // that the guard had acted on its own replacement.
        QCOMPARE(changes.count(), expected == pasted ? 1 : 2);
    }

    // Deleting the whole text puts "0" in its place, so a field that has been edited does not
    // return to the empty state it started in.
    void guardAfterDeletingAll() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        auto* edit = child<QLineEdit>(form, "MixLimit");
        edit->setFocus();
        QTest::keyClicks(edit, "12");
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QCOMPARE(edit->text(), QStringLiteral("0"));
    }

    // The guard function's own table: it must end after its own replacement.
    void guardReplacementIsStable_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maximum");
        // Only texts that must be replaced belong in this list, because the test demands a
        // replacement for each. They cover empty and unfinished input as well as values above the
        // limit.
        for (const char* t : {"", "-", ".", "x", "65", "1e9", "1e400", "64.6", "+", "1e"}) {
            QTest::newRow(t) << QString::fromLatin1(t) << 64;
        }
    }

    void guardReplacementIsStable() {
        QFETCH(QString, text);
        QFETCH(int, maximum);
        const std::optional<QString> first = guardReplacement(text, maximum);
        QVERIFY(first.has_value());
        QVERIFY(*first == "0" || *first == QString::number(maximum));
        // Setting the replacement raises another text change, which runs the guard again. If "0"
        // or the maximum were not accepted in turn, the field would keep changing itself.
        QVERIFY(!guardReplacement(*first, maximum).has_value());
    }

    // Drops go through real drop events onto the path boxes.
    void drops_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("errorTitle");
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<bool>("loads");
        // A null string stands for "no error expected"; drops() tells the two cases apart by
        // whether the title is empty.
        const QString none;
        QTest::newRow("one file on the character box")
            << "CharactorPic" << QStringList{"chara.bmp"} << none << none << true;
        QTest::newRow("one file on the background box")
            << "BackPick" << QStringList{"back.bmp"} << none << none << true;
        QTest::newRow("three files")
            << "BackPick" << QStringList{"chara.bmp", "back.bmp", "other.bmp"} << kFileCountTitle
            << kFileCountMessage << false;
        // The number of files is checked ahead of their existence: with two files the count
        // message appears, although one of them is missing.
        QTest::newRow("two files, one missing")
            << "CharactorPic" << QStringList{"chara.bmp", "nothing.bmp"} << kFileCountTitle
            << kFileCountMessage << false;
        QTest::newRow("a folder") << "CharactorPic" << QStringList{"folder.bmp"}
                                  << "ファイルの読み込みエラー"
                                  << "ファイルが存在しません。" << false;
        QTest::newRow("a missing file")
            << "BackPick" << QStringList{"nothing.bmp"} << "ファイルの読み込みエラー"
            << "ファイルが存在しません。" << false;
        // The file exists and is a valid image, yet the drop ends without a message and without a
        // load.
        QTest::newRow("a PNG") << "CharactorPic" << QStringList{"picture.png"} << none << none
                               << false;
    }

    // Loads other.bmp into the box under test, drops the row's files on it and checks the message,
    // the path shown and the image held. The other box's image must stay empty throughout.
    void drops() {
        QFETCH(QString, box);
        QFETCH(QStringList, files);
        QFETCH(QString, errorTitle);
        QFETCH(QString, errorText);
        QFETCH(bool, loads);
        ScriptedPrompts answers;
        ScriptedPrompts* prompts = &answers;
        MainForm form(prompts);
        const bool character = box == "CharactorPic";
        // Something loaded before, to see that a refused drop keeps it.
        if (character)
            form.LoadCharactor(path("other.bmp"));
        else
            form.LoadBack(path("other.bmp"));
        // Held as references into the form's work images, so the checks at the end read the state
        // after the drop.
        const WorkImage& target =
            character ? form.workImages().Picture1 : form.workImages().Picture2;
        const WorkImage& untouched =
            character ? form.workImages().Picture2 : form.workImages().Picture1;
        auto* edit = form.findChild<QLineEdit*>(box);
        QCOMPARE(edit->text(), path("other.bmp"));

        QMimeData data;
        QList<QUrl> urls;
        for (const QString& f : files) urls << QUrl::fromLocalFile(path(f));
        data.setUrls(urls);
        // A line edit by itself inserts dropped text. Offering text next to the files shows that
        // the box's own handling takes the place of that default.
        data.setText("dragged text must never be inserted");
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit, &drop);
        QCoreApplication::processEvents();  // the drop is handled once it has completed

        if (errorTitle.isEmpty()) {
            QCOMPARE(prompts->errors.size(), size_t(0));
        } else {
            QCOMPARE(prompts->errors.size(), size_t(1));
            QCOMPARE(prompts->errors[0].title, errorTitle);
            QCOMPARE(prompts->errors[0].text, errorText);
        }
        // A drop that loads shows the new path; any other leaves the earlier path standing, so
        // that the box keeps naming the image in use.
        QCOMPARE(edit->text(), loads ? path(files.first()) : path("other.bmp"));
        // The rows that load use 6-pixel-wide images and the earlier one is 5 wide, so the width
        // alone tells whether the image was replaced.
        QCOMPARE(target.width(), loads ? 6 : 5);
        QVERIFY(!untouched.hasPicture());
    }

    void dropWithoutFilesDoesNothing() {
        ScriptedPrompts answers;
        ScriptedPrompts* prompts = &answers;
        MainForm form(prompts);
        auto* edit = child<QLineEdit>(form, "CharactorPic");
        QMimeData data;
        data.setText("some text");
        // A web address is a URL but not a local file, so it must not count as a dropped file. The
        // text next to it must not be taken either.
        data.setUrls({QUrl("https://example.org/a.bmp")});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit, &enter);
        QVERIFY(!enter.isAccepted());
        // Sent although the enter event was refused, which a real drag would not go on to do, so
        // that the drop handling is tried by itself.
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit, &drop);
        QCoreApplication::processEvents();
        QVERIFY(edit->text().isEmpty());
        QVERIFY(prompts->errors.empty());
        QVERIFY(!form.workImages().Picture1.hasPicture());
    }

    // Loads both inputs and then replaces the character image. Its size and path change from 6 to
    // 5 pixels wide, while the background keeps both.
    void loadReplacesOnlyItsOwnInput() {
        ScriptedPrompts answers;
        ScriptedPrompts* prompts = &answers;
        MainForm form(prompts);
        form.LoadCharactor(path("chara.bmp"));
        form.LoadBack(path("back.bmp"));
        form.LoadCharactor(path("other.bmp"));
        QCOMPARE(form.workImages().Picture1.width(), 5);
        QCOMPARE(child<QLineEdit>(form, "CharactorPic")->text(), path("other.bmp"));
        QCOMPARE(form.workImages().Picture2.width(), 6);
        QCOMPARE(child<QLineEdit>(form, "BackPick")->text(), path("back.bmp"));
        QVERIFY(prompts->errors.empty());
    }

    // The wording of the message is left open and only has to be there. What counts is that image
    // and path both remain from the earlier load, so the two never disagree.
    void damagedFileIsReportedAndKeepsThePrevious() {
        ScriptedPrompts answers;
        ScriptedPrompts* prompts = &answers;
        MainForm form(prompts);
        form.LoadBack(path("back.bmp"));
        form.LoadBack(path("broken.bmp"));
        QCOMPARE(prompts->errors.size(), size_t(1));
        QVERIFY(!prompts->errors[0].text.isEmpty());
        QVERIFY(!prompts->errors[0].title.isEmpty());
        QCOMPARE(form.workImages().Picture2.width(), 6);
        QVERIFY(form.workImages().Picture2.hasPicture());
        QCOMPARE(child<QLineEdit>(form, "BackPick")->text(), path("back.bmp"));
    }

    // Typing a path changes the text of the box and nothing else. With just the background loaded,
    // the run finds no character image and ends before it sets any progress text.
    void typedPathLoadsNothing() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        auto* edit = child<QLineEdit>(form, "CharactorPic");
        edit->setFocus();
        QTest::keyClicks(edit, path("chara.bmp"));
        form.LoadBack(path("back.bmp"));
        child<QPushButton>(form, "DoPick")->click();
        QVERIFY(!form.workImages().Picture1.hasPicture());
        QVERIFY(!form.resultWindow());
        QVERIFY(child<QLabel>(form, "ProgressLabel")->text().isEmpty());
    }

    void runShowsProgressAndResult() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        form.show();
        form.LoadCharactor(path("chara.bmp"));
        form.LoadBack(path("back.bmp"));
        auto* progress = child<QLabel>(form, "ProgressLabel");
        QStringList seenDuringRun;
        bool enabledDuringRun = false;
        // Queued before the click and due at once, it runs when the run first lets events through.
        // If the run did not yield, the list would stay empty and the comparison below would fail.
        // The captured references stay valid because the click does not return before the run is
        // over.
        QTimer::singleShot(0, &form, [&] {
            seenDuringRun << progress->text();
            enabledDuringRun = child(form, "DoPick")->isEnabled() &&
                               child(form, "SavePic")->isEnabled() &&
                               child(form, "MixLimit")->isEnabled();
        });
        child<QPushButton>(form, "DoPick")->click();
        QCOMPARE(seenDuringRun, QStringList{"実行中"});
        QVERIFY(enabledDuringRun);
        QCOMPARE(progress->text(), QStringLiteral("完了"));

        ResultWindow* result = form.resultWindow();
        QVERIFY(result);
        QVERIFY(result->isVisible());
        QCOMPARE(result->windowTitle(), QStringLiteral("切り抜き画像：6×4"));
        QCOMPARE(result->size(), QSize(315, 219));
        QCOMPARE(result->imager()->objectName(), QStringLiteral("Imager"));
        QCOMPARE(result->imager()->geometry(), result->rect());
        // The figure on black: where the inputs agree the result is black.
        const QImage shown = result->imager()->picture();
        QCOMPARE(shown.size(), QSize(6, 4));
        QCOMPARE(rgbAt(shown, 0, 0), QRgb(0x000000));
        // The mask drops the alpha byte, which QColor::rgb() sets to 255, so that both sides
        // compare as plain colour values.
        QCOMPARE(rgbAt(shown, 1, 1), QColor(200, 30, 30).rgb() & 0xFFFFFFu);
        QCOMPARE(rgbAt(shown, 5, 3), QRgb(0x000000));
        QVERIFY(form.workImages().Picture4.hasPicture());
    }

    // The fields reach the run: the figure differs from the ground by 64 in red, which is a
    // luminance of 19, so it counts as agreeing from a tolerance of 19 up.
    void settingsReachTheRun_data() {
        QTest::addColumn<QString>("tolerance");
        QTest::addColumn<bool>("samePart");
        QTest::addColumn<QRgb>("figure");
        QTest::addColumn<QRgb>("ground");
        // The figure's 0x246464 is red 36 with green and blue 100, the ground's 0x646464 is 100 in
        // all three. The names are short for the figure and the ground, although 0x246464 is
        // hardly red.
        const QRgb black = 0x000000, white = 0xFFFFFF, red = 0x246464, grey = 0x646464;
        // An empty field behaves like a tolerance below 19: the figure counts as different and is
        // kept, the agreeing ground turns black.
        QTest::newRow("empty tolerance") << "" << false << red << black;
        QTest::newRow("tolerance 18") << "18" << false << red << black;
        // The luminance difference of 19 is now within the tolerance, so the figure agrees with
        // the ground and turns black too. At 18 it was still kept.
        QTest::newRow("tolerance 19") << "19" << false << black << black;
        // With SamePick ticked the result is turned round: what agrees keeps its colour and what
        // differs becomes white. In the next row the figure agrees as well and so keeps its own
        // colour.
        QTest::newRow("matching part") << "" << true << white << grey;
        QTest::newRow("matching part, tolerance 19") << "19" << true << red << grey;
    }

    void settingsReachTheRun() {
        QFETCH(QString, tolerance);
        QFETCH(bool, samePart);
        QFETCH(QRgb, figure);
        QFETCH(QRgb, ground);
        const QColor grey(100, 100, 100);
        QVERIFY(
            test::writeImage(test::sceneImage(4, 3, grey, QColor(36, 100, 100), QRect(1, 1, 2, 1)),
                             path("near.bmp")));
        QVERIFY(test::writeImage(test::sceneImage(4, 3, grey), path("near-back.bmp")));
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        form.LoadCharactor(path("near.bmp"));
        form.LoadBack(path("near-back.bmp"));
        // Setting "" on a field that is already empty raises no change, so the guard stays out of
        // it and the run really sees an empty tolerance.
        child<QLineEdit>(form, "MixLimit")->setText(tolerance);
        child<QCheckBox>(form, "SamePick")->setChecked(samePart);
        child<QPushButton>(form, "DoPick")->click();
        const QImage shown = form.resultWindow()->imager()->picture();
        QCOMPARE(rgbAt(shown, 1, 1), figure);
        QCOMPARE(rgbAt(shown, 2, 1), figure);
        QCOMPARE(rgbAt(shown, 0, 0), ground);
        QCOMPARE(rgbAt(shown, 3, 2), ground);
    }

    // The opposite case to typedPathLoadsNothing(): here the background is the missing one. The
    // click must leave no progress text, no result window and no result image.
    void runWithoutInputsDoesNothing() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        form.LoadCharactor(path("chara.bmp"));
        child<QPushButton>(form, "DoPick")->click();
        QVERIFY(child<QLabel>(form, "ProgressLabel")->text().isEmpty());
        QVERIFY(!form.resultWindow());
        QVERIFY(!form.workImages().Picture4.hasPicture());
    }

    // A second run started inside the first one's yield runs to completion; the first then
    // finishes with the same, correct result.
    void secondRunInsideAYield() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        form.LoadCharactor(path("chara.bmp"));
        form.LoadBack(path("back.bmp"));
        int nested = 0;
        // The timer fires once, so the inner run does not start a third. The check inside it
        // proves that the second click really falls into a run still under way.
        QTimer::singleShot(0, &form, [&] {
            ++nested;
            QVERIFY(form.isRunning());
            child<QPushButton>(form, "DoPick")->click();
        });
        child<QPushButton>(form, "DoPick")->click();
        QCOMPARE(nested, 1);
        // Read after both runs have returned: the inner one ending must not leave the form marked
        // as running.
        QVERIFY(!form.isRunning());
        QCOMPARE(child<QLabel>(form, "ProgressLabel")->text(), QStringLiteral("完了"));
        const QImage shown = form.resultWindow()->imager()->picture();
        QCOMPARE(rgbAt(shown, 0, 0), QRgb(0x000000));
        QCOMPARE(rgbAt(shown, 2, 2), QColor(200, 30, 30).rgb() & 0xFFFFFFu);
    }

    // The result window closed inside a yield is gone for good: the run ends by making a new
    // one at its first size, not by showing the closed one again.
    void resultWindowClosedDuringARun() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        form.show();
        form.LoadCharactor(path("chara.bmp"));
        form.LoadBack(path("back.bmp"));
        child<QPushButton>(form, "DoPick")->click();
        // The pointer turns null when the window is deleted, so it can be tested afterwards
        // without touching freed memory.
        QPointer<ResultWindow> first = form.resultWindow();
        // A size unlike the first one, so the size check below can tell a new window from the old
        // one shown again.
        first->resize(600, 500);
        QTimer::singleShot(0, &form, [&] { first->close(); });
        child<QPushButton>(form, "DoPick")->click();
        ResultWindow* second = form.resultWindow();
        QVERIFY(second);
        QVERIFY(second != first.data());
        QVERIFY(second->isVisible());
        QCOMPARE(second->size(), QSize(315, 219));
        QCOMPARE(second->imager()->picture().size(), QSize(6, 4));
        // Deletion waits for the event loop, which this macro keeps turning. The check after it
        // makes sure that the old window's end does not take away the form's hold on the new one.
        QTRY_VERIFY(first.isNull());
        QVERIFY(form.resultWindow() == second && second->isVisible());
    }

    // A new character image loaded inside a yield: the run finishes on the work images as they
    // are then, and the title names the character image's size at that moment.
    void loadDuringARun() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        form.LoadCharactor(path("chara.bmp"));
        form.LoadBack(path("back.bmp"));
        // Replaces the 6 x 4 image by a 5 x 3 one at the first yield, while the background stays 6
        // x 4. The run must cope with the change of size and end normally, with the title reading
        // 5×3.
        QTimer::singleShot(0, &form, [&] { form.LoadCharactor(path("other.bmp")); });
        child<QPushButton>(form, "DoPick")->click();
        QCOMPARE(child<QLineEdit>(form, "CharactorPic")->text(), path("other.bmp"));
        QVERIFY(form.resultWindow());
        QCOMPARE(form.resultWindow()->windowTitle(), QStringLiteral("切り抜き画像：5×3"));
        QCOMPARE(child<QLabel>(form, "ProgressLabel")->text(), QStringLiteral("完了"));
        QVERIFY(prompts.errors.empty());
    }

    void saveDuringARunDoesNothing() {
        ScriptedPrompts answers;
        ScriptedPrompts* prompts = &answers;
        MainForm form(prompts);
        form.LoadCharactor(path("chara.bmp"));
        form.LoadBack(path("back.bmp"));
        child<QPushButton>(form, "DoPick")->click();  // a result exists from before
        // The earlier result matters: without one, SavePic might do nothing simply because there
        // is nothing to save. An empty request list means that no file dialog was asked for.
        QTimer::singleShot(0, &form, [&] { child<QPushButton>(form, "SavePic")->click(); });
        child<QPushButton>(form, "DoPick")->click();
        QVERIFY(prompts->requests.empty());
    }

    void rerunAfterClosingTheResultWindow() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        form.show();
        form.LoadCharactor(path("chara.bmp"));
        form.LoadBack(path("back.bmp"));
        child<QPushButton>(form, "DoPick")->click();
        QPointer<ResultWindow> first = form.resultWindow();
        first->resize(500, 400);
        QCOMPARE(first->imager()->geometry(), QRect(0, 0, 500, 400));
        first->close();
        // The form lets go of the window as soon as it closes, while the object itself lives on
        // until the event loop deletes it. That is why the next line can still look into it.
        QVERIFY(!form.resultWindow());
        QVERIFY(first->imager()->picture().isNull());  // its copy is gone at once
        QTRY_VERIFY(first.isNull());
        QVERIFY(form.workImages().Picture4.hasPicture());  // the result itself stays

        form.LoadCharactor(path("other.bmp"));
        child<QPushButton>(form, "DoPick")->click();
        ResultWindow* second = form.resultWindow();
        QVERIFY(second);
        // The new window opens at its first size again; the 500 x 400 given to the old one is not
        // carried over.
        QCOMPARE(second->size(), QSize(315, 219));
        QCOMPARE(second->windowTitle(), QStringLiteral("切り抜き画像：5×3"));
    }

    // Closing the form has to take the result window along at once, as the list of open windows is
    // read right after close(). Only the deletion of the result window may wait for the event
    // loop.
    void closingTheMainWindowClosesAllAndEnds() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        form.show();
        form.LoadCharactor(path("chara.bmp"));
        form.LoadBack(path("back.bmp"));
        child<QPushButton>(form, "DoPick")->click();
        QPointer<ResultWindow> result = form.resultWindow();
        QVERIFY(result && result->isVisible());
        QVERIFY(form.close());
        QVERIFY(!form.isVisible());
        QCOMPARE(openWindows(), QStringList());
        QTRY_VERIFY(result.isNull());
    }

    // Closed while the run yields: the run stops at its next yield and touches nothing more.
    void closingDuringARun() {
        // Tall enough for many yields.
        const QColor grey(90, 90, 90);
        QVERIFY(test::writeImage(test::sceneImage(8, 3000, grey, Qt::green, QRect(2, 2, 3, 3)),
                                 path("tall-chara.bmp")));
        QVERIFY(test::writeImage(test::sceneImage(8, 3000, grey), path("tall-back.bmp")));
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        form.show();
        form.LoadCharactor(path("tall-chara.bmp"));
        form.LoadBack(path("tall-back.bmp"));
        // Closes the form at the run's first yield. The click below still returns normally, since
        // the form object belongs to this test and lives until its end.
        QTimer::singleShot(0, &form, [&] { form.close(); });
        child<QPushButton>(form, "DoPick")->click();
        QVERIFY(form.isClosing());
        QVERIFY(!form.isRunning());
        QVERIFY(!form.isVisible());
        // The text from the start of the run is still there: a run cut short must not report
        // completion, nor make a result window or image.
        QCOMPARE(child<QLabel>(form, "ProgressLabel")->text(), QStringLiteral("実行中"));
        QVERIFY(!form.resultWindow());
        QVERIFY(!form.workImages().Picture4.hasPicture());
        QCOMPARE(openWindows(), QStringList());
        // A click arriving after the close starts nothing.
        child<QPushButton>(form, "DoPick")->click();
        QVERIFY(!form.resultWindow());
    }

    void noDisplayMessage_data() {
        QTest::addColumn<QByteArray>("display");
        QTest::addColumn<QByteArray>("wayland");
        QTest::addColumn<QByteArray>("platform");
        QTest::addColumn<bool>("refused");
        QTest::newRow("nothing set") << QByteArray() << QByteArray() << QByteArray() << true;
        // Variables that are set but empty count the same as variables not set at all.
        QTest::newRow("all empty") << QByteArray("") << QByteArray("") << QByteArray("") << true;
        QTest::newRow("X11") << QByteArray(":0") << QByteArray() << QByteArray() << false;
        QTest::newRow("Wayland") << QByteArray() << QByteArray("wayland-0") << QByteArray()
                                 << false;
        // A chosen platform is enough by itself, as one such as offscreen needs no display.
        QTest::newRow("platform chosen")
            << QByteArray() << QByteArray() << QByteArray("offscreen") << false;
    }

    void noDisplayMessage() {
        QFETCH(QByteArray, display);
        QFETCH(QByteArray, wayland);
        QFETCH(QByteArray, platform);
        QFETCH(bool, refused);
        // Turns a null array into a null pointer, the way getenv() reports an unset variable, and
        // an empty one into "". constData() alone would give an empty string for both, and the
        // first two rows would test the same thing.
        auto c = [](const QByteArray& v) { return v.isNull() ? nullptr : v.constData(); };
        const std::optional<std::string> why =
            missingDisplayMessage(c(display), c(wayland), c(platform));
        QCOMPARE(why.has_value(), refused);
        if (why) QVERIFY(why->find("xvfb-run -a build/ui/zorvane") != std::string::npos);
    }
};

// Creates the QApplication before the test object and runs the slots. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(MainFormTest)
#include "MainFormTest.moc"
