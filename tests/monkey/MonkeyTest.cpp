// The main window under seeded random sequences of user events: clicks on every button, typed
// and pasted texts in every field, drops of good, bad and missing files, runs with random
// settings (some interrupted inside their yield by another event), saves to good and bad
// targets, closing and resizing the result window, its right-click menu (photo mode, PNG save,
// copy). Every box and dialog is answered by the test. After every event the invariants a user
// relies on are checked:
// - the numeric fields hold a text the guard accepts;
// - a refused load changes neither the loaded picture nor its path;
// - the saved file, when there is one, is a readable BMP of the result's size, a failed save
//   says so and damages nothing, and no temporary file is left;
// - the result window's image fills it.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include "CutExport.h"
#include "ImageIntake.h"
#include "MainForm.h"
#include "NumericText.h"
#include "ResultWindow.h"
#include "UiHarness.h"

using namespace zorvane;
using namespace zorvane::ui;
using namespace zorvane::ui::test;

namespace {

// The kind decides what expectLoad demands: Good replaces the picture without a message, OtherType
// is refused silently, and the other three are refused with one message, which for Missing and
// Folder must be the not-found text.
enum class FileKind { Good, Damaged, Missing, Folder, OtherType };

struct Fixture {
    QString path;
    FileKind kind;
    QSize size;  // for Good
};

// typeNumber picks from this table with the fixed range 0 to 15, so a change in the number of
// entries must be made there too: an added one would never be typed, and a removed one would let
// the index run past the end.
const char* const kTypingChars[] = {"0", "1", "2", "5", "6", "9",      ".",      "-",
                                    "+", "e", "E", " ", "a", "\u00bd", "\uff11", "4"};
const char* const kPastes[] = {"1e3",
                               "-1e9",
                               "64.5",
                               "64.6",
                               "50.5",
                               "50.6",
                               "-5",
                               "12.5",
                               "1e400",
                               "-1e400",
                               "0x10",
                               "inf",
                               "nan",
                               "",
                               " 7 ",
                               "3e-2",
                               "99999999999999999999999",
                               "６４",
                               "1,5",
                               "--1",
                               "+.5"};

// Drives one MainForm and keeps a model of what it should show: texts, input pictures, result size
// and saved files. Events update the model as they act, and checkInvariants compares it with the
// form. Call setUp once, then step as often as wanted, then tearDown. The random choices come from
// one generator in call order, so an added or removed draw changes the later events of a seed.
class Monkey {
  public:
    Monkey(unsigned seed, const QString& folder) : rng_(seed), dir_(folder) {}

    QString failure;  // empty while every invariant holds
    int events = 0;
    // Nested steps count here too. randomEvents requires most of these to be above zero, so that a
    // pass means the events really took place.
    int runs = 0, saves = 0, failedSaves = 0, loads = 0, refusals = 0, nested = 0, menuUses = 0;

    void setUp() {
        // Two pairs of inputs in different sizes: random loads give both matching and mismatched
        // characters and backgrounds, and a result's size tells which character it came from.
        const QSize a(40, 30), b(33, 21);
        addImage("ch-a.bmp",
                 scene(a.width(), a.height(), Qt::darkCyan, Qt::yellow, {5, 5, 20, 15}));
        addImage("bg-a.bmp", scene(a.width(), a.height(), Qt::darkCyan));
        addImage("ch-b.jpg", scene(b.width(), b.height(), Qt::white, Qt::red, {3, 3, 9, 9}), "JPG");
        addImage("bg-b.bmp", scene(b.width(), b.height(), Qt::white));
        QImage small = scene(12, 9, QColor(100, 100, 100));
        addImage("tiny.bmp", small);
        // Damaged: a BMP cut in half, text named as a JPEG.
        QFile src(dir_.filePath("ch-a.bmp"));
        src.open(QIODevice::ReadOnly);
        QByteArray half = src.readAll().left(int(src.size() / 2));
        writeBytes("cut.bmp", half, FileKind::Damaged);
        writeBytes("text.jpg", "this is not a picture", FileKind::Damaged);
        fixtures_.push_back({dir_.filePath("missing.bmp"), FileKind::Missing, {}});
        // A folder with a picture's ending, so that a check of the name alone would let it
        // through.
        QDir(dir_.path()).mkdir("folder.bmp");
        fixtures_.push_back({dir_.filePath("folder.bmp"), FileKind::Folder, {}});
        small.save(dir_.filePath("picture.png"), "PNG");
        fixtures_.push_back({dir_.filePath("picture.png"), FileKind::OtherType, {}});

        saveDir_ = dir_.filePath("saves");
        QDir(dir_.path()).mkdir("saves");
        QDir(saveDir_).mkdir("a-folder.bmp");
        lockedDir_ = dir_.filePath("locked");
        QDir(dir_.path()).mkdir("locked");
        // The file must exist before the folder is locked, since nothing can be created in it
        // afterwards. checkInvariants expects it to stay the only entry.
        QFile(lockedDir_ + "/kept.bmp").open(QIODevice::WriteOnly);
        // Where the lock cannot be set, locked_ stays false: clickSave then turns its locked
        // target into a cancel, and the check of this folder is skipped.
        locked_ = setImmutable(lockedDir_, true);

        // Stands in for the user at each file dialog: it notes that one was opened and gives the
        // choice the current event prepared, where no value means cancel.
        prompts_.onDialog = [this](const FileDialogRequest&) {
            dialogShown_ = true;
            return pendingChoice_;
        };
        form_ = std::make_unique<MainForm>(&prompts_);
        form_->show();
        // Connected after the form is built, so texts set during construction do not count as
        // changes.
        for (int i : {0, 1}) {
            QObject::connect(control<QLineEdit>(*form_, i == 0 ? "MixLimit" : "PicZoom"),
                             &QLineEdit::textChanged, [this, i] { changed_[i] = true; });
        }
        // The starting texts are read from the form, so the model holds whatever defaults it has.
        for (const char* f : {"MixLimit", "PicZoom", "CharactorPic", "BackPick"})
            text_[f] = control<QLineEdit>(*form_, f)->text();
    }

    // The form goes first, while the prompts it points to still exist. The lock must then be
    // lifted, or the temporary folder could not be deleted.
    void tearDown() {
        form_.reset();
        if (locked_) setImmutable(lockedDir_, false);
    }

    bool lockedFolderAvailable() const { return locked_; }

    // One random user event, then the invariants.
    void step(bool allowNested = true) {
        // Counts nested steps as well; clickRun compares this number before and after a click to
        // see whether another event came in between.
        ++events;
        // One draw from 0 to 99 picks the event, so the gaps between the bounds are percentages:
        // 14 for a run, 10 for a save, 12 for a dialog, and so on down to 3 for merely handling
        // waiting events.
        const int what = pick(0, 99);
        if (what < 14) {
            clickRun(allowNested);
        } else if (what < 24) {
            clickSave();
        } else if (what < 36) {
            openDialog(pick(0, 1) == 0);
        } else if (what < 48) {
            drop(pick(0, 1) == 0);
        } else if (what < 64) {
            typeNumber();
        } else if (what < 72) {
            pasteNumber();
        } else if (what < 76) {
            typePath();
        } else if (what < 82) {
            control<QCheckBox>(*form_, "SamePick")->click();
        } else if (what < 90) {
            resizeResult();
        } else if (what < 94) {
            closeResult();
        } else if (what < 97) {
            useMenu();
        } else {
            QCoreApplication::processEvents();
        }
        // Also runs for a step nested inside a run, which is why the checks of the result ask
        // isRunning first.
        checkInvariants();
    }

  private:
    std::mt19937 rng_;
    QDir dir_;
    QString saveDir_, lockedDir_;
    bool locked_ = false;
    std::vector<Fixture> fixtures_;
    // Declared before form_, which keeps a pointer to it, so that the form is destroyed first.
    AnsweringPrompts prompts_;
    // Set just before a click and reset after it, so a dialog that opens at another time is
    // cancelled.
    std::optional<QString> pendingChoice_;
    bool dialogShown_ = false;
    std::unique_ptr<MainForm> form_;
    std::map<QString, QString> text_;  // what each text box must show
    // Compared by address, not by pixels. Holding the pointers keeps the old rasters alive, so a
    // newly loaded one can never get the same address and pass for the old.
    std::shared_ptr<const Raster> picture1_, picture2_;
    // Invalid until a run has completed; clickRun uses that to tell whether a result may exist.
    QSize resultSize_;                  // the size of the last completed run's result
    std::set<QString> savedFiles_;      // files in the save folder, besides a-folder.bmp
    QString loadedCharacter_;           // the path of the character image last loaded
    bool changed_[2] = {false, false};  // a numeric field's text has changed since start

    // Both ends are included, and lo must not be above hi.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Keeps only the first failure, because later ones may just follow from it. The event number
    // together with the seed shows where to look.
    void fail(const QString& what) {
        if (failure.isEmpty()) failure = QStringLiteral("event %1: %2").arg(events).arg(what);
    }

    void addImage(const char* name, const QImage& img, const char* format = "BMP") {
        QString p = dir_.filePath(QString::fromLatin1(name));
        img.save(p, format);
        fixtures_.push_back({p, FileKind::Good, img.size()});
    }
    void writeBytes(const char* name, const QByteArray& bytes, FileKind kind) {
        QString p = dir_.filePath(QString::fromLatin1(name));
        QFile f(p);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        fixtures_.push_back({p, kind, {}});
    }

    const Fixture& anyFixture() {
        return fixtures_[std::size_t(pick(0, int(fixtures_.size()) - 1))];
    }

    // Expects the outcome of loading `f` into one input (the error count before is `errors`).
    void expectLoad(const Fixture& f, bool character, std::size_t errors) {
        ++loads;
        const WorkImage& target =
            character ? form_->workImages().Picture1 : form_->workImages().Picture2;
        // A reference, so that the assignment after a good load updates the model itself.
        std::shared_ptr<const Raster>& model = character ? picture1_ : picture2_;
        const char* box = character ? "CharactorPic" : "BackPick";
        // A file saved over since it was made is still a good picture, of the result's size.
        QImage onDisk(f.path);
        if (f.kind == FileKind::Good) {
            if (prompts_.errors.size() != errors) fail("a good load showed a message");
            // Loading the file that is already loaded must still give a new raster object, hence
            // the comparison with the previous pointer.
            if (!target.hasPicture() || target.picture() == model)
                fail("a good load did not replace the picture: " + f.path);
            if (target.width() != onDisk.width() || target.height() != onDisk.height())
                fail("loaded picture has the wrong size");
            model = target.picture();
            // Set only for a good load. After a refused one the old text stays in the model, and
            // checkInvariants fails if the box shows the refused path.
            text_[box] = f.path;
            if (character) loadedCharacter_ = f.path;
            return;
        }
        ++refusals;
        // A file of another type is ignored without a message; the other refusals add exactly one.
        const std::size_t wantErrors = f.kind == FileKind::OtherType ? errors : errors + 1;
        if (prompts_.errors.size() != wantErrors) fail("wrong number of messages for " + f.path);
        if (f.kind == FileKind::Missing || f.kind == FileKind::Folder) {
            // Reads the last message only if this load added one; otherwise the list could be
            // empty or end with a message from an earlier event.
            if (prompts_.errors.size() == wantErrors && wantErrors > errors &&
                prompts_.errors.back().text != files::kNotFoundMessage)
                fail("not the not-exist message for " + f.path);
        }
        if (target.picture() != model) fail("a refused load changed the picture: " + f.path);
    }

    void clickRun(bool allowNested) {
        ++runs;
        const bool both = picture1_ && picture2_;
        // About one in four runs with both inputs loaded gets an interrupting event.
        if (allowNested && both && pick(0, 3) == 0) {
            ++nested;
            // A zero timer fires only when events are handled, so it lands inside the run if the
            // run yields. If it comes later, isRunning is false and it does nothing. Passing false
            // keeps the inner step from planning an interruption of its own, and the form as
            // context drops the timer if the form is gone.
            QTimer::singleShot(0, form_.get(), [this] {
                if (form_->isRunning()) step(false);
            });
        }
        const int eventsBefore = events;
        control<QPushButton>(*form_, "DoPick")->click();
        const WorkImages& im = form_->workImages();
        if (form_->isRunning()) return;  // an interrupting run: the outer one finishes the work
        if (both && im.Picture4.hasPicture()) {
            resultSize_ = QSize(im.Picture4.width(), im.Picture4.height());
            // Undisturbed, the result has the character image's size; a load inside the yield
            // may change the character image after the result was sized.
            if (events == eventsBefore &&
                resultSize_ != QSize(im.Picture1.width(), im.Picture1.height()))
                fail("the result has another size than the character image");
            // The title names the character image's size as it is at the end of the run.
            ResultWindow* w = form_->resultWindow();
            if (!w || w->windowTitle() != QStringLiteral("切り抜き画像：%1×%2")
                                              .arg(im.Picture1.width())
                                              .arg(im.Picture1.height()))
                fail("result window missing or wrongly titled after a run");
        } else if (!both && im.Picture4.hasPicture() != resultSize_.isValid()) {
            fail("a run without both inputs changed the result");
        }
    }

    void clickSave() {
        const bool hasResult = form_->workImages().Picture4.hasPicture() && !form_->isRunning();
        // Kinds 2 and 3 must fail, 4 writes over the loaded character's own file, 1 and 5 lack the
        // .bmp ending, and 6 cancels.
        const int kind = pick(0, 6);
        QString target;
        switch (kind) {
            case 0:
                target = saveDir_ + QStringLiteral("/out-%1.bmp").arg(pick(0, 5));
                break;
            case 1:
                target = saveDir_ + QStringLiteral("/out-%1").arg(pick(0, 2));
                break;
            case 2:
                target = saveDir_ + QStringLiteral("/a-folder.bmp");
                break;
            case 3:
                target = lockedDir_ + QStringLiteral("/new.bmp");
                break;
            case 4:
                target = loadedCharacter_;
                break;
            case 5:
                target = saveDir_ + QStringLiteral("/out-%1.JPG").arg(pick(0, 2));
                break;
            default:
                break;  // cancel
        }
        if (kind == 4 && !target.endsWith(".bmp")) target.clear();  // only overwrite BMP inputs
        if (kind == 3 && !locked_) target.clear();
        pendingChoice_ = target.isEmpty() ? std::nullopt : std::optional<QString>(target);
        const bool answer = pick(0, 1) == 0;
        // Prepares one answer in case the form asks about replacing a file. It is cleared after
        // the click, so an unused answer cannot reach a later question.
        prompts_.answers.assign(1, answer);
        dialogShown_ = false;
        const std::size_t errors = prompts_.errors.size();
        // The form may write to another name than the one chosen: out-1 becomes out-1.bmp, and
        // out-2.JPG becomes out-2.JPG.bmp. The checks below look at this name.
        const QString written = target.isEmpty() ? QString() : files::savedFileName(target);
        const bool existed = !written.isEmpty() && QFileInfo(written).isFile();
        const QByteArray before = existed ? readAll(written) : QByteArray();
        const std::size_t questions = prompts_.questions.size();

        control<QPushButton>(*form_, "SavePic")->click();
        prompts_.answers.clear();
        pendingChoice_.reset();
        // The dialog must open exactly when there is a finished result; a click during a run, as a
        // nested step can make, must not open it.
        if (dialogShown_ != hasResult) {
            fail(hasResult ? "no save dialog after a completed run"
                           : "a save dialog without a result");
            return;
        }
        if (!hasResult || target.isEmpty()) return;
        ++saves;
        const bool asked = prompts_.questions.size() > questions;
        // The question is due only if the completed name differs from the chosen one and is
        // already a file. Choosing out-1 with out-1.bmp present asks; choosing out-1.bmp itself
        // does not.
        if (asked != (written != target && existed)) fail("the replace question was (not) asked");
        const bool declined = asked && !answer;
        const bool shouldFail = kind == 2 || kind == 3;
        if (shouldFail) {
            ++failedSaves;
            if (prompts_.errors.size() != errors + 1 ||
                prompts_.errors.back().text != QStringLiteral("保存に失敗しました。"))
                fail("a failed save was not reported: " + target);
            if (kind == 2 && !QFileInfo(written).isDir()) fail("the folder was replaced");
            return;
        }
        if (prompts_.errors.size() != errors) fail("a good save reported a failure: " + target);
        // A declined replacement counts as neither an error nor a save: there is no message, and
        // the bytes must be the same as before.
        if (declined) {
            if (readAll(written) != before) fail("a declined save changed the file");
            return;
        }
        // Naming the format keeps Qt from accepting some other kind of picture under this name.
        QImage saved(written, "BMP");
        if (saved.isNull() || saved.size() != resultSize_)
            fail("the saved file is not a BMP of the result's size: " + written);
        // Files outside the save folder are left out, such as an overwritten character input;
        // checkInvariants compares this set with the save folder alone.
        if (written.startsWith(saveDir_)) savedFiles_.insert(QFileInfo(written).fileName());
    }

    // Gives an empty array for a file that cannot be opened, just as for an empty file, so callers
    // note separately whether it existed.
    static QByteArray readAll(const QString& p) {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    void openDialog(bool character) {
        const bool cancel = pick(0, 5) == 0;
        const Fixture f = anyFixture();
        pendingChoice_ = cancel ? std::nullopt : std::optional<QString>(f.path);
        const std::size_t errors = prompts_.errors.size();
        // Both inputs are remembered, since a load into one must leave the other alone and a
        // cancel must leave both.
        const auto before1 = picture1_, before2 = picture2_;
        control<QPushButton>(*form_, character ? "CharactorDlg" : "BackDlg")->click();
        pendingChoice_.reset();
        if (cancel) {
            if (form_->workImages().Picture1.picture() != before1 ||
                form_->workImages().Picture2.picture() != before2)
                fail("a cancelled dialog changed a picture");
            return;
        }
        expectLoad(f, character, errors);
        if ((character ? form_->workImages().Picture2.picture()
                       : form_->workImages().Picture1.picture()) != (character ? before2 : before1))
            fail("a load changed the other input");
    }

    void drop(bool character) {
        QLineEdit* box = control<QLineEdit>(*form_, character ? "CharactorPic" : "BackPick");
        // One drop in six carries two or three files. Of the rest one in eight carries none, and
        // the others carry a single file, which must behave like a choice in the dialog.
        const int count = pick(0, 5) == 0 ? pick(2, 3) : (pick(0, 7) == 0 ? 0 : 1);
        std::vector<Fixture> chosen;
        QList<QUrl> urls;
        for (int i = 0; i < count; ++i) {
            chosen.push_back(anyFixture());
            urls << QUrl::fromLocalFile(chosen.back().path);
        }
        QMimeData data;
        // With no files the drop still carries text. The model is not updated for that, so
        // checkInvariants fails if the text ends up in the box.
        if (!urls.isEmpty()) data.setUrls(urls);
        data.setText(QStringLiteral("dropped text"));
        const std::size_t errors = prompts_.errors.size();
        const auto before = character ? picture1_ : picture2_;
        // Qt sends the enter event before a drop, so both go to the box in that order, and data
        // must outlive them.
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(box, &enter);
        QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(box, &dropped);
        QCoreApplication::processEvents();  // the drop is handled after it completed
        if (count == 1) {
            expectLoad(chosen[0], character, errors);
            return;
        }
        // Several files give one message whatever their kinds, and a drop without files gives
        // none.
        const std::size_t want = count == 0 ? errors : errors + 1;
        if (prompts_.errors.size() != want)
            fail("wrong messages for a drop of several or no files");
        if (count > 1 && prompts_.errors.back().text != kFileCountMessage)
            fail("not the file count message");
        if ((character ? form_->workImages().Picture1.picture()
                       : form_->workImages().Picture2.picture()) != before)
            fail("a refused drop changed the picture");
    }

    QLineEdit* numericField(int& index) {
        index = pick(0, 1);
        return control<QLineEdit>(*form_, index == 0 ? "MixLimit" : "PicZoom");
    }

    void typeNumber() {
        int i;
        QLineEdit* f = numericField(i);
        // One event in five deletes the whole text, one in five presses Backspace, and the other
        // three type one to four characters at a random position.
        if (pick(0, 4) == 0) {
            f->selectAll();
            QTest::keyClick(f, Qt::Key_Delete);
        } else if (pick(0, 3) == 0) {
            QTest::keyClick(f, Qt::Key_Backspace);
        } else {
            f->setCursorPosition(pick(0, int(f->text().size())));
            for (int n = pick(1, 4); n > 0; --n) {
                const QString c = QString::fromUtf8(kTypingChars[pick(0, 15)]);
                // Key events for ASCII; other characters arrive as an input method commits them.
                if (c.front().unicode() < 128) {
                    QTest::keyClicks(f, c);
                } else {
                    f->insert(c);
                }
            }
        }
        // Takes over whatever the guard let through, without judging it; checkInvariants decides
        // whether that text is acceptable.
        text_[i == 0 ? "MixLimit" : "PicZoom"] = f->text();
    }

    void pasteNumber() {
        int i;
        QLineEdit* f = numericField(i);
        QString text = QString::fromUtf8(kPastes[pick(0, int(std::size(kPastes)) - 1)]);
        // A third of the pastes are whole numbers from a wide range, and nearly all the positive
        // ones are beyond both limits.
        if (pick(0, 2) == 0) text = QString::number(pick(-100000, 100000));
        QApplication::clipboard()->setText(text);
        // With everything selected the paste replaces the text; otherwise it goes in at the
        // cursor, and the guard has to judge the combined text.
        if (pick(0, 1) == 0) f->selectAll();
        f->paste();
        text_[i == 0 ? "MixLimit" : "PicZoom"] = f->text();
    }

    void typePath() {
        const char* name = pick(0, 1) == 0 ? "CharactorPic" : "BackPick";
        QLineEdit* f = control<QLineEdit>(*form_, name);
        // Typing a path must not load anything: only the expected text changes here, so a changed
        // picture would fail in checkInvariants.
        QTest::keyClicks(f, QStringLiteral("/tmp/x.bmp"));
        if (pick(0, 2) == 0) f->clear();
        text_[name] = f->text();
    }

    void resizeResult() {
        ResultWindow* w = form_->resultWindow();
        if (!w) return;
        // The sizes go down to 1 x 1. checkInvariants then tests that the image fills the window,
        // once the waiting events have been handled.
        w->resize(pick(1, 900), pick(1, 700));
        QCoreApplication::processEvents();
    }

    void closeResult() {
        ResultWindow* w = form_->resultWindow();
        if (!w) return;
        w->close();
        QCoreApplication::processEvents();
        if (form_->resultWindow()) fail("the closed result window is still the form's");
        // The result belongs to the form's images and not to the window, so it must survive the
        // closing. During a run it may be missing for other reasons.
        if (!form_->workImages().Picture4.hasPicture() && resultSize_.isValid() &&
            !form_->isRunning())
            fail("closing the result window discarded the result");
    }

    // The result window's menu, opened by a right-click: the photo mode's tick (the photo
    // library's own cut, finished in the background while later events go on), a copy, or a PNG
    // save. A copy or a save carries the shown cut-out, of its size, with transparency.
    void useMenu() {
        ResultWindow* w = form_->resultWindow();
        if (!w || !w->isVisible()) return;
        ++menuUses;
        const QPoint at(3, 3);
        QContextMenuEvent open(QContextMenuEvent::Mouse, at, w->imager()->mapToGlobal(at));
        QApplication::sendEvent(w->imager(), &open);
        QMenu* menu = w->contextMenu();
        if (!menu->isVisible()) fail("a right-click on the result did not open its menu");
        // Taken before any menu item acts, because the copy and the PNG save are compared with it.
        // It may be null, and then there is nothing to compare.
        const QImage cut = w->shownCutout();
        const int kind = pick(0, 2);
        if (kind == 0) {
            menu->findChild<QAction*>("PhotoMode")->trigger();
            menu->close();
            return;
        }
        if (kind == 1) {
            menu->findChild<QAction*>("CopyImage")->trigger();
            menu->close();
            if (cut.isNull()) return;
            const QMimeData* data = QApplication::clipboard()->mimeData();
            // Reads the PNG back from the clipboard and compares sizes; absent or unreadable data
            // gives a null image, whose size cannot match.
            if (!data || QImage::fromData(data->data("image/png"), "PNG").size() != cut.size())
                fail("the copied cut-out is not the shown one");
            return;
        }
        menu->close();
        const QString target =
            saveDir_ + QStringLiteral("/cut-%1").arg(pick(0, 2)) + (pick(0, 1) ? ".png" : "");
        // The name after the ending rule, which may differ from the chosen one when that has no
        // .png.
        const QString written = pngFileName(target);
        const bool existed = QFileInfo::exists(written);
        const QByteArray before = existed ? readAll(written) : QByteArray();
        const bool answer = pick(0, 1) == 0;
        prompts_.answers.assign(1, answer);
        pendingChoice_ = target;
        dialogShown_ = false;
        w->savePngDialog();  // what the menu item runs, once the menu has closed
        pendingChoice_.reset();
        if (cut.isNull()) {
            if (dialogShown_) fail("a PNG save dialog opened with no cut-out to save");
            return;
        }
        if (!dialogShown_) fail("the PNG save dialog did not open");
        // The answer matters only if the ending was added and that file already existed; a no must
        // then leave its bytes alone.
        if (existed && written != target && !answer) {
            if (readAll(written) != before) fail("a PNG the user kept was replaced");
            return;
        }
        // Shares the set with the BMP saves, since both write to the same folder and
        // checkInvariants accepts only the names in it.
        savedFiles_.insert(QFileInfo(written).fileName());
        const QImage back(written, "PNG");
        if (back.size() != cut.size() || !back.hasAlphaChannel())
            fail("the saved PNG is not the shown cut-out: " + written);
    }

    void checkInvariants() {
        const char* names[] = {"MixLimit", "PicZoom"};
        const int maxima[] = {64, 50};
        for (int i = 0; i < 2; ++i) {
            const QString t = control<QLineEdit>(*form_, names[i])->text();
            // An empty field is accepted only as long as its text has never changed; after that it
            // must hold a number.
            if (t.isEmpty() && !changed_[i]) continue;
            std::optional<double> v = numericValue(t.toStdString());
            // The value is rounded before it is compared, so 64.5 passes for the limit 64 because
            // it rounds to 64. There is no lower limit here, and negative numbers pass.
            if (!v || roundHalfEven(*v) > maxima[i])
                fail(QStringLiteral("%1 holds \"%2\"").arg(names[i], t));
        }
        for (const char* box : {"CharactorPic", "BackPick"}) {
            if (control<QLineEdit>(*form_, box)->text() != text_[box])
                fail(QStringLiteral("%1 shows \"%2\"")
                         .arg(box, control<QLineEdit>(*form_, box)->text()));
        }
        // Loads update the model before this check, so any difference left comes from an event
        // that should not have touched the inputs.
        if (form_->workImages().Picture1.picture() != picture1_ ||
            form_->workImages().Picture2.picture() != picture2_)
            fail("an input picture changed without a load");
        // Skipped during a run, when the result may already have been replaced while resultSize_
        // still describes the previous one.
        if (!form_->isRunning() && form_->workImages().Picture4.hasPicture() &&
            (form_->workImages().Picture4.width() != resultSize_.width() ||
             form_->workImages().Picture4.height() != resultSize_.height()))
            fail("the result has another size than its run's character image");
        if (ResultWindow* w = form_->resultWindow(); w && w->isVisible()) {
            if (w->imager()->geometry() != w->rect()) fail("the result does not fill its window");
        }
        // Only finished files in the save folder: no temporary file is ever left.
        const QStringList entries =
            QDir(saveDir_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        // Names alone are compared: an entry that no successful save recorded counts as stray.
        for (const QString& e : entries) {
            if (e != "a-folder.bmp" && !savedFiles_.count(e))
                fail("stray file in the save folder: " + e);
        }
        if (locked_ &&
            QDir(lockedDir_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden) !=
                QStringList{"kept.bmp"})
            fail("the locked folder changed");
    }
};

// An unset variable, a text that is not a number, and zero or less all give 2500 events per seed.
int eventsPerSeed() {
    bool ok = false;
    int n = qEnvironmentVariableIntValue("ZORVANE_MONKEY_EVENTS", &ok);
    return ok && n > 0 ? n : 2500;
}

}  // namespace

class MonkeyTest : public QObject {
    Q_OBJECT
  private slots:
    void randomEvents_data() {
        QTest::addColumn<unsigned>("seed");
        // Each seed is a row of its own, so a failing one is named in the output and can be run
        // alone.
        for (unsigned seed : {1u, 2u, 3u, 20261222u})
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
    }

    void randomEvents() {
        QFETCH(unsigned, seed);
        // Declared before the monkey, so the folder is deleted only after the monkey and its form
        // are gone.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Monkey monkey(seed, dir.path());
        monkey.setUp();
        const int n = eventsPerSeed();
        // Stops at the first broken invariant, as the model no longer matches the form after that.
        for (int i = 0; i < n && monkey.failure.isEmpty(); ++i) monkey.step();
        // Must come before the checks below: a failing QVERIFY returns from the function at once,
        // and the locked folder would stay behind.
        monkey.tearDown();
        qInfo(
            "seed %u: %d events (%d runs, %d of them interrupted; %d loads, %d refused; %d "
            "saves, %d refused; %d uses of the result window's menu)%s",
            seed, monkey.events, monkey.runs, monkey.nested, monkey.loads, monkey.refusals,
            monkey.saves, monkey.failedSaves, monkey.menuUses,
            monkey.lockedFolderAvailable() ? "" : "; no unwritable folder here");
        QVERIFY2(monkey.failure.isEmpty(),
                 qPrintable(QStringLiteral("seed %1, %2").arg(seed).arg(monkey.failure)));
        // Nested steps count as events too, so the total may be higher than the number of calls
        // made here.
        QVERIFY(monkey.events >= n);
        // Guards against a pass in which some kind of event never happened. A small
        // ZORVANE_MONKEY_EVENTS can leave one of these at zero and fail the test. Failed saves do
        // not need the locked folder, as the target that is a folder also produces them.
        QVERIFY(monkey.runs > 0 && monkey.loads > 0 && monkey.saves > 0 && monkey.refusals > 0 &&
                monkey.failedSaves > 0 && monkey.menuUses > 0);
    }
};

QTEST_MAIN(MonkeyTest)
#include "MonkeyTest.moc"
