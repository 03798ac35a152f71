// The open and save commands: what the dialogs are opened with, what they remember, and what
// is written.
#include <csignal>
#include <optional>

#include <QtGlobal>
#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "FileCommands.h"
#include "Fixtures.h"
#include "ImageIntake.h"
#include "MainForm.h"
#include "ScriptedPrompts.h"
#include "Startup.h"

using namespace zorvane;
using namespace zorvane::ui;
using zorvane::ui::test::ScriptedPrompts;

namespace {

// Keeps the order of the filters, so entry i belongs to r.filters[i] and the list can be compared
// directly with the name filters of a QFileDialog.
QStringList descriptions(const FileDialogRequest& r) {
    QStringList d;
    for (const FilterPair& f : r.filters) d << f.description;
    return d;
}

// A file that cannot be opened gives the same empty array as an empty file, so the tests compare
// the outcome with bytes known to be there.
QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Hidden names are listed too, so a temporary file left behind by a save would show up as an extra
// entry.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

#ifdef Q_OS_UNIX
// While alive, no file of this process may grow beyond 0 bytes: the one way to make a folder
// refuse writes to a process that runs as root, for which permission bits are no obstacle.
class NoFileGrowth {
  public:
    // The order matters: the old limit is read first so that it can be put back, and SIGXFSZ is
    // ignored before the limit drops, because its default action ends the process at the first
    // refused write.
    NoFileGrowth() {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);  // a refused write fails with EFBIG instead
        // Copying the saved limits and changing rlim_cur alone leaves the hard limit as it was. A
        // process without privileges may raise its soft limit again up to the hard one, which the
        // destructor depends on.
        rlimit none = saved_;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
    }
    // Undoes the constructor in reverse: the limit goes back first, so no write can run into it
    // once the former signal handling is in place again.
    ~NoFileGrowth() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

  private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};
#endif

}  // namespace

// Qt Test runs the private slots in the order of their declaration on one object, so the files put
// into dir_ by one test are still there for the next. Each test builds its own form and prompts;
// tests that compare a whole folder listing use a QTemporaryDir of their own.
class FileCommandsTest : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir_;
    QString path(const QString& name) const { return dir_.filePath(name); }

    // A form whose last run left a 6 x 4 result (a red figure on black).
    void runOnce(MainForm& form) {
        // Both images have to be loaded before the click, which computes Picture4 from them. A
        // failing QVERIFY returns from this helper, not from the test that called it.
        form.LoadCharactor(path("chara.bmp"));
        form.LoadBack(path("back.bmp"));
        form.findChild<QPushButton*>("DoPick")->click();
        QVERIFY(form.workImages().Picture4.hasPicture());
    }

    // The result as written: a BMP that decodes to the result's pixels.
    void verifyHoldsResult(const QString& file, const MainForm& form) {
        // The format is named so that the content has to decode as a bitmap; a JPEG stored under a
        // .bmp name would give a null image here.
        QImage written(file, "BMP");
        QVERIFY2(!written.isNull(), qPrintable(file + " is no readable bitmap"));
        // The dereference needs a result in Picture4, so runOnce must have succeeded on this form
        // before.
        const Raster& result = *form.workImages().Picture4.image();
        // Comparing the sizes first keeps the loop within the written image, since its bounds come
        // from the result.
        QCOMPARE(written.size(), QSize(result.width(), result.height()));
        for (int y = 0; y < result.height(); ++y) {
            for (int x = 0; x < result.width(); ++x) {
                // QImage::pixel returns 0xAARRGGBB with an opaque alpha for a plain bitmap. The
                // mask drops that byte, so red 0xFFFF0000 is compared as 0x00FF0000.
                QCOMPARE(written.pixel(x, y) & 0xFFFFFFu, result.at(x, y) & kRgbMask);
            }
        }
    }

  private slots:
    // Runs once before the tests. The two scenes share size and grey ground and differ in the red
    // 2 x 2 figure at (1, 1), which is what a run has to pick out. Later tests load both files but
    // never save over them.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        const QColor grey(100, 100, 100);
        QVERIFY(test::writeImage(test::sceneImage(6, 4, grey, Qt::red, QRect(1, 1, 2, 2)),
                                 path("chara.bmp")));
        QVERIFY(test::writeImage(test::sceneImage(6, 4, grey), path("back.bmp")));
    }

    // Checks the requests as plain values, without a dialog. With an empty memory the folder falls
    // back to the one passed in; with a remembered path it is the folder of that path.
    void dialogRequests() {
        const DialogMemory fresh;
        const QString program = QCoreApplication::applicationDirPath();
        const FileDialogRequest chara = openRequest(kCharacterKind, fresh, program);
        QCOMPARE(chara.mode, FileDialogRequest::Mode::Open);
        QCOMPARE(chara.title, QStringLiteral("キャラクター画像ファイルを開く"));
        QCOMPARE(descriptions(chara),
                 (QStringList{"ビットマップファイル(*.bmp)", "他の画像ファイル(*.jpg,*.jpeg,*.gif)",
                              "すべてのファイル(*.*)"}));
        QCOMPARE(chara.filters[1].patterns, (QStringList{"*.jpg", "*.jpeg", "*.gif"}));
        QCOMPARE(chara.selectedFilter, 0);
        QCOMPARE(chara.directory, program);
        QVERIFY(chara.selectedFile.isEmpty());
        QCOMPARE(openRequest(kBackgroundKind, fresh, program).title,
                 QStringLiteral("背景画像ファイルを開く"));

        const FileDialogRequest save = saveRequest(fresh, program);
        QCOMPARE(save.mode, FileDialogRequest::Mode::Save);
        QCOMPARE(save.title, QStringLiteral("抜き出した画像ファイルの保存"));
        QCOMPARE(descriptions(save),
                 (QStringList{"ビットマップファイル(*.bmp)", "すべてのファイル(*.*)"}));
        QCOMPARE(save.selectedFilter, 0);
        QCOMPARE(save.directory, program);

        // The first member is the proposed file name, the second the last confirmed path. With the
        // first empty, even the save request proposes no name, although the folder is still
        // remembered. The folder comes from the text of the path: pics is not created before the
        // next test.
        const DialogMemory used{"", path("pics/bg.jpg")};
        QCOMPARE(openRequest(kBackgroundKind, used, program).directory, path("pics"));
        QVERIFY(openRequest(kBackgroundKind, used, program).selectedFile.isEmpty());
        QCOMPARE(saveRequest(used, program).directory, path("pics"));
        QVERIFY(saveRequest(used, program).selectedFile.isEmpty());
    }

    // The real dialog, set up but not run.
    void saveDialogIsSetUpAsAsked() {
        // The folder has to exist for the comparison further down: canonicalPath() is empty for a
        // missing folder, and two empty strings would count as equal.
        QVERIFY(QDir(dir_.path()).mkpath("pics"));
        // The fallback "/" differs from pics, so the dialog can start in pics only if the
        // remembered path wins.
        FileDialogRequest r = saveRequest({path("pics/bg.jpg"), path("pics/bg.jpg")}, "/");
        QFileDialog dialog;
        configureFileDialog(dialog, r);
        QCOMPARE(dialog.windowTitle(), r.title);
        QCOMPARE(dialog.acceptMode(), QFileDialog::AcceptSave);
        QCOMPARE(dialog.fileMode(), QFileDialog::AnyFile);
        // The dialog's own overwrite question must stay on, because SavePic_Click asks nothing
        // itself when the chosen name already ends in .bmp.
        QVERIFY(!dialog.testOption(QFileDialog::DontConfirmOverwrite));
        QCOMPARE(dialog.nameFilters(), descriptions(r));
        QCOMPARE(dialog.selectedNameFilter(), r.filters[0].description);
        // Canonical paths are compared because the temporary folder may be reached through a
        // symbolic link.
        QCOMPARE(QDir(dialog.directory()).canonicalPath(), QDir(path("pics")).canonicalPath());
        // The proposal survives the choice of the bitmap type: not turned into bg.bmp.
        auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
        // The object name belongs to the widgets of Qt's own dialog. A native dialog has no such
        // child, and the pointer would be null.
        QVERIFY(name);
        QCOMPARE(name->text(), QStringLiteral("bg.jpg"));
        // Nor does choosing all files give it the ending "*".
        auto* types = dialog.findChild<QComboBox*>("fileTypeCombo");
        QVERIFY(types);
        // setCurrentIndex does not emit the activated signals, which stand for a choice by the
        // user, so they are emitted by hand. Index 1 is the type for all files in a save request.
        types->setCurrentIndex(1);
        emit types->activated(1);
        emit types->textActivated(types->itemText(1));
        QCOMPARE(name->text(), QStringLiteral("bg.jpg"));
    }

    // The folder of the last confirmed file, and an empty name: Enter in the dialog loads
    // nothing by itself.
    void openDialogStartsInTheLastFolderWithNoName() {
        QFileDialog dialog;
        // "/nowhere" would show up as a wrong folder if the remembered path were ignored.
        configureFileDialog(dialog,
                            openRequest(kCharacterKind, {"", path("chara.bmp")}, "/nowhere"));
        QCOMPARE(QDir(dialog.directory()).canonicalPath(), QDir(dir_.path()).canonicalPath());
        auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(name);
        QVERIFY2(name->text().isEmpty(), qPrintable(name->text()));
    }

    // After the character image was chosen, the background dialog proposes no name: confirming
    // it at once (Enter) loads nothing, and the character file never becomes the background.
    void confirmedLoadIsNotProposedToTheNextOpenDialog() {
        // The prompts are declared before the form that holds a pointer to them, so they are
        // destroyed after it. The other tests keep the same order.
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        prompts.choices = {path("chara.bmp")};
        form.OpenPicDialog(kCharacterKind);
        QCOMPARE(form.workImages().Picture1.width(), 6);
        // Starts out non-empty, so the check below also fails if the dialog was never asked for.
        QString proposed = QStringLiteral("not asked");
        // Records the proposal and then cancels by returning no path, which is why Picture2 has to
        // stay empty afterwards.
        prompts.onDialog = [&](const FileDialogRequest& r) -> std::optional<QString> {
            proposed = r.selectedFile;
            return std::nullopt;
        };
        form.findChild<QPushButton*>("BackDlg")->click();
        QVERIFY2(proposed.isEmpty(), qPrintable(proposed));
        QCOMPARE(prompts.requests.back().directory, dir_.path());
        QVERIFY(!form.workImages().Picture2.hasPicture());
        // The real dialog, set up from that request, shows an empty name too.
        QFileDialog dialog;
        configureFileDialog(dialog, prompts.requests.back());
        QVERIFY(dialog.findChild<QLineEdit*>("fileNameEdit")->text().isEmpty());
    }

    // Choosing a type must reach the file system model behind the list, not just the text in the
    // combo box.
    void openDialogListsThePatternsOfEachType() {
        FileDialogRequest r = openRequest(kCharacterKind, {}, dir_.path());
        QFileDialog dialog;
        configureFileDialog(dialog, r);
        QCOMPARE(dialog.acceptMode(), QFileDialog::AcceptOpen);
        QCOMPARE(dialog.fileMode(), QFileDialog::ExistingFile);
        auto* model = dialog.findChild<QFileSystemModel*>();
        auto* types = dialog.findChild<QComboBox*>("fileTypeCombo");
        QVERIFY(model && types);
        QCOMPARE(model->nameFilters(), QStringList{"*.bmp"});
        // The dialog starts at type 0, so this order makes each step a real change and ends with
        // the way back to the first type. For i = 1 the model must hold *.jpg, *.jpeg and *.gif.
        for (int i : {1, 2, 0}) {
            types->setCurrentIndex(i);
            emit types->activated(i);
            emit types->textActivated(types->itemText(i));
            QCOMPARE(types->currentText(), r.filters[i].description);
            QCOMPARE(model->nameFilters(), r.filters[i].patterns);
        }
    }

    // The open dialog refuses a name that does not exist; the save dialog takes a new name.
    void dialogsOnExistenceOfTheName() {
        for (auto mode : {FileDialogRequest::Mode::Open, FileDialogRequest::Mode::Save}) {
            FileDialogRequest r = mode == FileDialogRequest::Mode::Open
                                      ? openRequest(kCharacterKind, {}, dir_.path())
                                      : saveRequest({}, dir_.path());
            QFileDialog dialog;
            configureFileDialog(dialog, r);
            // open() shows the dialog and returns at once, so the test can type a name and accept
            // it itself.
            dialog.open();
            auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
            QVERIFY(name);
            name->setText("not-there-yet.bmp");
            // The open dialog says why it refuses in a box of its own; answer it.
            bool refusalShown = false;
            QTimer answer;
            // The refusal box runs its own event loop inside accept(), and the timer fires from
            // within that loop. Until the box appears the active modal widget is the file dialog,
            // which the cast turns into null, so that tick does nothing.
            QObject::connect(&answer, &QTimer::timeout, [&] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    refusalShown = true;
                    box->close();
                }
            });
            // Must be running before accept() is called: nothing else would close the box, and the
            // call would not return.
            answer.start(10);
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object. In the same thread this is a direct call that returns after the refusal
            // box has been closed.
            QMetaObject::invokeMethod(&dialog, "accept");
            answer.stop();
            QCOMPARE(refusalShown, mode == FileDialogRequest::Mode::Open);
            const bool accepted = dialog.result() == QDialog::Accepted;
            QCOMPARE(accepted, mode == FileDialogRequest::Mode::Save);
            if (accepted) {
                QCOMPARE(dialog.selectedFiles(), QStringList{path("not-there-yet.bmp")});
            }
            // A refused open leaves the dialog on screen; this closes it before the next round.
            dialog.reject();
        }
        // Accepting a new name in the save dialog yields a path and creates no file.
        QVERIFY(!QFile::exists(path("not-there-yet.bmp")));
    }

    // Two loaded images are not enough: without a click on DoPick there is no result, and the save
    // command returns before it asks for a path.
    void noDialogBeforeAnyRun() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        form.LoadCharactor(path("chara.bmp"));
        form.LoadBack(path("back.bmp"));
        form.findChild<QPushButton*>("SavePic")->click();
        QVERIFY(prompts.requests.empty());
    }

    // Both dialogs are cancelled, so no last path is stored and the second one starts in the
    // program folder just like the first.
    void programFolderBeforeAnyConfirmedDialog() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        prompts.choices = {std::nullopt, std::nullopt};
        form.findChild<QPushButton*>("CharactorDlg")->click();
        form.findChild<QPushButton*>("BackDlg")->click();
        QCOMPARE(prompts.requests.size(), size_t(2));
        for (const FileDialogRequest& r : prompts.requests) {
            QCOMPARE(r.directory, QCoreApplication::applicationDirPath());
        }
        QCOMPARE(prompts.requests[0].title, QStringLiteral("キャラクター画像ファイルを開く"));
        QCOMPARE(prompts.requests[1].title, QStringLiteral("背景画像ファイルを開く"));
        QVERIFY(form.dialogMemory().DlgLastPath.isEmpty());
    }

    void backgroundKindLoadsOnlyTheBackground_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("character");
        QTest::addColumn<bool>("background");
        QTest::newRow("キャラクター") << kCharacterKind << true << false;
        QTest::newRow("背景") << kBackgroundKind << false << true;
        // The trailing space makes this a third kind, which loads neither picture: the kind has to
        // match exactly.
        QTest::newRow("another kind") << QStringLiteral("背景 ") << false << false;
    }

    void backgroundKindLoadsOnlyTheBackground() {
        QFETCH(QString, kind);
        QFETCH(bool, character);
        QFETCH(bool, background);
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        // The same file is chosen in each row, so the kind alone decides which picture is filled.
        prompts.choices = {path("back.bmp")};
        form.OpenPicDialog(kind);
        QCOMPARE(form.workImages().Picture1.hasPicture(), character);
        QCOMPARE(form.workImages().Picture2.hasPicture(), background);
        QCOMPARE(form.dialogMemory().DlgFileName, path("back.bmp"));
        QCOMPARE(form.dialogMemory().DlgLastPath, path("back.bmp"));  // also for other kinds
    }

    // The path is remembered when the dialog is confirmed, whether or not the load succeeds, so a
    // missing file still sets the starting folder of the next dialog.
    void refusedOpenStillUpdatesTheLastPath() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        prompts.choices = {path("missing.bmp")};
        form.OpenPicDialog(kCharacterKind);
        QCOMPARE(prompts.errors.size(), size_t(1));
        QCOMPARE(prompts.errors[0].text, QStringLiteral("ファイルが存在しません。"));
        QCOMPARE(form.dialogMemory().DlgLastPath, path("missing.bmp"));
    }

    // Confirming fills both remembered values; cancelling empties the proposed name and leaves the
    // last path. After back.bmp and one cancel, the save dialog therefore starts in the folder of
    // back.bmp with no name.
    void cancelledOpenEmptiesTheProposalAndKeepsTheFolder() {
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        // Without a result the save command at the end would ask for nothing, and the third
        // request would be missing.
        runOnce(form);
        prompts.choices = {path("back.bmp"), std::nullopt};
        form.OpenPicDialog(kBackgroundKind);
        form.OpenPicDialog(kBackgroundKind);
        QVERIFY(form.dialogMemory().DlgFileName.isEmpty());
        QCOMPARE(form.dialogMemory().DlgLastPath, path("back.bmp"));
        QVERIFY(prompts.requests[1].selectedFile.isEmpty());  // no name proposed when opening

        form.findChild<QPushButton*>("SavePic")->click();  // cancelled too: no choice left
        QCOMPARE(prompts.requests.size(), size_t(3));
        QVERIFY(prompts.requests[2].selectedFile.isEmpty());
        QCOMPARE(prompts.requests[2].directory, dir_.path());
    }

    // After opening bg.jpg the save dialog proposes bg.jpg; confirming it writes bg.jpg.bmp.
    void proposedJpegNameGetsTheBitmapEnding() {
        QVERIFY(
            test::writeImage(test::sceneImage(6, 4, QColor(100, 100, 100)), path("bg.jpg"), "JPG"));
        // Read before the save, to show afterwards that the opened JPEG was left untouched byte
        // for byte.
        const QByteArray jpeg = contents(path("bg.jpg"));
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        runOnce(form);
        prompts.choices = {path("bg.jpg")};
        // Opening another background after the run does not discard the result; the save below
        // still writes it.
        form.OpenPicDialog(kBackgroundKind);
        prompts.choices = {path("bg.jpg")};  // the user confirms the proposal
        form.findChild<QPushButton*>("SavePic")->click();
        QCOMPARE(prompts.requests.back().selectedFile, path("bg.jpg"));
        // The name was extended to bg.jpg.bmp, but no such file exists yet, so there is nothing to
        // ask.
        QVERIFY(prompts.questions.empty());
        QVERIFY(prompts.errors.empty());
        verifyHoldsResult(path("bg.jpg.bmp"), form);
        QCOMPARE(contents(path("bg.jpg")), jpeg);
        // The memory keeps the name as the dialog returned it, without the added ending.
        QCOMPARE(form.dialogMemory().DlgLastPath, path("bg.jpg"));
        QCOMPARE(form.dialogMemory().DlgFileName, path("bg.jpg"));
    }

    // A chosen name that already ends in .bmp is used as it is, so the opened file itself is
    // replaced and no bg.bmp.bmp appears.
    void confirmingAnOpenedBitmapReplacesIt() {
        QVERIFY(test::writeImage(test::sceneImage(6, 4, QColor(100, 100, 100)), path("bg.bmp")));
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        runOnce(form);
        prompts.choices = {path("bg.bmp")};
        form.OpenPicDialog(kBackgroundKind);
        prompts.choices = {path("bg.bmp")};
        form.SavePic_Click();
        QCOMPARE(prompts.requests.back().selectedFile, path("bg.bmp"));
        QVERIFY(prompts.questions.empty());  // the dialog itself asked about this very name
        verifyHoldsResult(path("bg.bmp"), form);
        QVERIFY(!QFile::exists(path("bg.bmp.bmp")));
    }

    void appendedNameAsksBeforeReplacing_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("no keeps the file") << false;
        QTest::newRow("yes replaces it") << true;
    }

    // Choosing "result" leads to result.bmp, a name the dialog never saw and so could not ask
    // about. The form has to ask itself, and "no" must leave the old bytes in place without an
    // error message.
    void appendedNameAsksBeforeReplacing() {
        QFETCH(bool, yes);
        QTemporaryDir out;
        const QString existing = out.filePath("result.bmp");
        QFile f(existing);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("an older file the user cares about");
        f.close();
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        runOnce(form);
        prompts.choices = {out.filePath("result")};
        prompts.answers = {yes};
        form.SavePic_Click();
        QCOMPARE(prompts.questions.size(), size_t(1));
        QCOMPARE(prompts.questions[0].title, kSaveTitle);
        QVERIFY2(prompts.questions[0].text.contains("result.bmp"),
                 qPrintable(prompts.questions[0].text));
        QVERIFY(prompts.errors.empty());  // "no" is no failure
        if (yes) {
            verifyHoldsResult(existing, form);
        } else {
            QCOMPARE(contents(existing), QByteArray("an older file the user cares about"));
        }
        // The same single entry is expected for both answers: neither a file named "result" nor a
        // leftover temporary file may remain.
        QCOMPARE(entries(out.path()), QStringList{"result.bmp"});
        QCOMPARE(form.dialogMemory().DlgLastPath, out.filePath("result"));
    }

    // An empty text means that no question is needed: either the name already has its ending and
    // the dialog asks, or the extended name is free.
    void appendedNameQuestionReadsLikeTheDialogs() {
        QTemporaryDir out;
        QFile f(out.filePath("result.bmp"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QVERIFY(appendedNameQuestion(out.filePath("result.bmp")).isEmpty());  // the dialog asks
        QVERIFY(appendedNameQuestion(out.filePath("other")).isEmpty());       // nothing there
        // The two checks above do not depend on the language, so they come before a possible skip.
        // The exact wording below needs Qt's translation.
        if (!installJapaneseQtTexts(*qApp)) QSKIP("Qt's Japanese texts are not installed");
        QCOMPARE(appendedNameQuestion(out.filePath("result")),
                 QStringLiteral("result.bmp は既に存在します。\n置き換えますか?"));
    }

    void newNameWithoutEndingAsksNothing() {
        QTemporaryDir out;
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        runOnce(form);
        prompts.choices = {out.filePath("fresh")};
        form.SavePic_Click();
        QVERIFY(prompts.questions.empty());
        verifyHoldsResult(out.filePath("fresh.bmp"), form);
    }

    // Folders that cannot be written into: below a regular file, and one where no file can
    // grow (see NoFileGrowth). The message comes, nothing is created, and the name is kept as
    // the dialog returned it.
    void failedSaveReportsAndKeepsTheName_data() {
        QTest::addColumn<bool>("belowAFile");
        QTest::newRow("folder below a regular file") << true;
#ifdef Q_OS_UNIX
        // This row depends on the file size limit, so it exists on Unix alone.
        QTest::newRow("folder refusing all writes") << false;
#endif
    }

    void failedSaveReportsAndKeepsTheName() {
        QFETCH(bool, belowAFile);
        QTemporaryDir out;
        QString folder = out.path();
        if (belowAFile) {
            QFile plain(out.filePath("plain"));
            QVERIFY(plain.open(QIODevice::WriteOnly));
            plain.close();
            // The chosen path becomes plain/out, which cannot be created because its parent is a
            // regular file.
            folder = out.filePath("plain");
        }
        // Holds "plain" in the first row and nothing in the second; the failed save must leave the
        // listing as it was.
        const QStringList before = entries(out.path());
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        runOnce(form);
        const QString chosen = folder + "/out";
        prompts.choices = {chosen};
        {
#ifdef Q_OS_UNIX
            // The limit applies to the whole process, so it is confined to this block and lifted
            // right after the save, before anything else has to be written. In the row with the
            // regular file it is never set.
            std::optional<NoFileGrowth> limit;
            if (!belowAFile) limit.emplace();
#endif
            form.SavePic_Click();
        }
        QCOMPARE(prompts.errors.size(), size_t(1));
        QCOMPARE(prompts.errors[0].title, QStringLiteral("ファイル保存の失敗"));
        QCOMPARE(prompts.errors[0].text, QStringLiteral("保存に失敗しました。"));
        QCOMPARE(entries(out.path()), before);
        // After a failure the name stays without the .bmp ending, so the next dialog proposes what
        // the user chose rather than what was tried.
        QCOMPARE(form.dialogMemory().DlgFileName, chosen);
        QCOMPARE(form.dialogMemory().DlgLastPath, chosen);

        form.SavePic_Click();  // cancelled: no choice left
        QCOMPARE(prompts.requests.back().selectedFile, chosen);
    }

    // The result belongs to the form's pictures and not to the window that shows it, so closing
    // that window must not lose it.
    void closedResultWindowStillSaves() {
        QTemporaryDir out;
        ScriptedPrompts prompts;
        MainForm form(&prompts);
        runOnce(form);
        form.resultWindow()->close();
        prompts.choices = {out.filePath("after-close.bmp")};
        form.SavePic_Click();
        verifyHoldsResult(out.filePath("after-close.bmp"), form);
    }
};

// Supplies main() with a QApplication, which the forms and dialogs need. The moc file is included
// afterwards because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(FileCommandsTest)
#include "FileCommandsTest.moc"
