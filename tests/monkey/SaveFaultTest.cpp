// Save faults end to end, from the window and from zorvane-cli: a full disk (a file-size limit
// stands in for it), a folder nobody may write into (immutable, so that root cannot either),
// a target that is a folder, and a target that is one of the loaded inputs. Each time the
// message or the exit status says what happened, no existing file is damaged and no temporary
// file is left in the folder.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include "ImageIntake.h"
#include "MainForm.h"
#include "UiHarness.h"

using namespace zorvane;
using namespace zorvane::ui;
using namespace zorvane::ui::test;

namespace {

QByteArray readAll(const QString& p) {
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// Lowers the file-size limit of this process while it lives.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit l = saved_;
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

  private:
    rlimit saved_{};
};

enum class Fault { FullDisk, ReadOnlyFolder, TargetIsFolder, TargetIsInput };

}  // namespace

Q_DECLARE_METATYPE(Fault)

class SaveFaults : public QObject {
    Q_OBJECT
    QTemporaryDir tmp_;
    QString folder_, locked_, character_, background_, old_;
    QByteArray oldBytes_, characterBytes_;
    bool lockedOk_ = false;

  private slots:
    void initTestCase() {
        QVERIFY(tmp_.isValid());
        folder_ = tmp_.filePath("work");
        locked_ = tmp_.filePath("locked");
        QDir().mkpath(folder_);
        QDir().mkpath(locked_);
        // Larger than the file-size limit below, so that the write must fail part way.
        character_ = folder_ + "/character.bmp";
        background_ = folder_ + "/background.bmp";
        QVERIFY(scene(200, 150, Qt::darkGreen, Qt::red, {20, 20, 60, 60}).save(character_, "BMP"));
        QVERIFY(scene(200, 150, Qt::darkGreen).save(background_, "BMP"));
        characterBytes_ = readAll(character_);
        // An earlier result that a failed save must leave as it was, in both folders.
        QVERIFY(scene(30, 20, Qt::blue).save(folder_ + "/old.bmp", "BMP"));
        QVERIFY(QFile::copy(folder_ + "/old.bmp", locked_ + "/old.bmp"));
        QDir(folder_).mkdir("folder.bmp");
        oldBytes_ = readAll(folder_ + "/old.bmp");
        lockedOk_ = setImmutable(locked_, true);
    }

    void cleanupTestCase() {
        if (lockedOk_) setImmutable(locked_, false);
    }

    void fromTheWindow_data() {
        QTest::addColumn<Fault>("fault");
        QTest::newRow("full disk") << Fault::FullDisk;
        QTest::newRow("read-only folder") << Fault::ReadOnlyFolder;
        QTest::newRow("target is a folder") << Fault::TargetIsFolder;
        QTest::newRow("target is the loaded input") << Fault::TargetIsInput;
    }

    void fromTheWindow() {
        QFETCH(Fault, fault);
        if (fault == Fault::ReadOnlyFolder && !lockedOk_)
            QSKIP("this file system cannot make a folder unwritable for root");
        AnsweringPrompts prompts;
        MainForm form(&prompts);
        form.LoadCharactor(character_);
        form.LoadBack(background_);
        control<QPushButton>(form, "DoPick")->click();
        QVERIFY(form.workImages().Picture4.hasPicture());
        const QString dir = fault == Fault::ReadOnlyFolder ? locked_ : folder_;
        const QString target = fault == Fault::TargetIsFolder  ? dir + "/folder.bmp"
                               : fault == Fault::TargetIsInput ? character_
                                                               : dir + "/old.bmp";
        const QStringList before = entries(dir);
        prompts.choices = {target};
        {
            // The result is a 200 x 150 BMP of 90 KB: the limit stops it part way.
            FileSizeLimit limit(fault == Fault::FullDisk ? 4096 : RLIM_INFINITY);
            control<QPushButton>(form, "SavePic")->click();
        }
        QCOMPARE(prompts.requests.size(), std::size_t(1));
        QCOMPARE(entries(dir), before);  // no temporary file, nothing new
        if (fault == Fault::TargetIsInput) {
            // Replacing an input is what the user asked for: written whole, and the loaded
            // picture in memory is still the one that was read.
            QVERIFY(prompts.errors.empty());
            QCOMPARE(QImage(target).size(), QSize(200, 150));
            QVERIFY(readAll(target) != characterBytes_);
            QCOMPARE(form.workImages().Picture1.width(), 200);
            QFile restore(target);
            QVERIFY(restore.open(QIODevice::WriteOnly) && restore.write(characterBytes_) > 0);
            return;
        }
        QCOMPARE(prompts.errors.size(), std::size_t(1));
        QCOMPARE(prompts.errors[0].title, QStringLiteral("ファイル保存の失敗"));
        QCOMPARE(prompts.errors[0].text, QStringLiteral("保存に失敗しました。"));
        if (fault == Fault::TargetIsFolder) {
            QVERIFY(QFileInfo(target).isDir());
        } else {
            QCOMPARE(readAll(target), oldBytes_);
        }
    }

    void fromTheCommandLine_data() { fromTheWindow_data(); }

    void fromTheCommandLine() {
        QFETCH(Fault, fault);
        if (fault == Fault::ReadOnlyFolder && !lockedOk_)
            QSKIP("this file system cannot make a folder unwritable for root");
        const QString dir = fault == Fault::ReadOnlyFolder ? locked_ : folder_;
        const QString target = fault == Fault::TargetIsFolder  ? dir + "/folder.bmp/"
                               : fault == Fault::TargetIsInput ? background_
                                                               : dir + "/old.bmp";
        const QStringList before = entries(dir);
        const QByteArray backgroundBytes = readAll(background_);

        QProcess cli;
        cli.setProgram(QStringLiteral(ZORVANE_CLI_PATH));
        cli.setArguments({"-q", "-b", background_, "-o", target, character_});
        if (fault == Fault::FullDisk) {
            cli.setChildProcessModifier([] {
                rlimit l{4096, 4096};
                setrlimit(RLIMIT_FSIZE, &l);
            });
        }
        cli.start();
        QVERIFY(cli.waitForFinished(60000));
        const QString err = QString::fromLocal8Bit(cli.readAllStandardError());
        QCOMPARE(entries(dir), before);
        QCOMPARE(readAll(background_), backgroundBytes);
        if (fault == Fault::TargetIsFolder) {
            // An existing folder as the output of one input is where the output goes.
            QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
            QCOMPARE(cli.exitCode(), 0);
            QCOMPARE(QImage(dir + "/folder.bmp/character.bmp").size(), QSize(200, 150));
            QFile::remove(dir + "/folder.bmp/character.bmp");
            return;
        }
        QVERIFY2(cli.exitStatus() == QProcess::NormalExit,
                 "zorvane-cli was ended by a signal instead of reporting the failure");
        QCOMPARE(cli.exitCode(), 1);
        QVERIFY2(err.contains("character.bmp"), qPrintable(err));
        if (fault != Fault::TargetIsInput) QCOMPARE(readAll(target), oldBytes_);
    }
};

QTEST_MAIN(SaveFaults)
#include "SaveFaultTest.moc"
