// The main window: the two inputs, the run and save commands, the progress text and the three
// settings. It holds the hidden work images and the dialogs' memory, shows and forwards; the
// decisions live in FileCommands, NumericGuard, PathBox and the engine.
//
// Re-entrancy: a run yields to the event loop after every row of its threshold pass, and any
// handler (loads, saves, a second run, closing) may run to completion inside such a yield. The
// form is never deleted by closing (it only hides); whoever owns it must not delete it while one
// of its handlers is on the stack (isRunning() tells). main() keeps it on its own stack.
//
// For tests: every control carries its name (DoPick, MixLimit, ...) as its object name, so
// findChild<...>("DoPick") reaches it; clicks, typing and drops sent to the controls run the
// same code as the user's.
#pragma once

#include <memory>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "ExtractionRun.h"
#include "FileCommands.h"
#include "ResultWindow.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zorvane::ui {

class PathBox;
class UiPrompts;

inline const QString kFileCountMessage = QStringLiteral("複数ファイルは同時に処理できません。");
inline const QString kFileCountTitle = QStringLiteral("ファイル処理個数エラー");
/// The title of the box that reports a run without enough memory.
inline const QString kRunFailedTitle = QStringLiteral("切り抜きの失敗");

/// The title the window has before its version is appended.
inline const QString kMainTitle = QStringLiteral("Zorvane");

/// Which input a path box or a load is for.
enum class InputKind { Character, Background };

class MainForm : public QWidget {
    Q_OBJECT
  public:
    /// The client size; the window cannot be resized.
    static constexpr QSize kClientSize{392, 128};

    /// `prompts` answers every message box and file dialog; null means Qt's own (QtPrompts).
    /// A given prompts object must outlive the form.
    explicit MainForm(UiPrompts* prompts = nullptr);
    ~MainForm() override;

    /// Loads the character image from `path` into Picture1 and shows the path in CharactorPic;
    /// a missing file or a damaged picture is reported, an unaccepted type ignored, and on every
    /// refusal the previous picture and path stay.
    void LoadCharactor(QString path);
    /// The same for the background: Picture2 and BackPick.
    void LoadBack(QString path);
    /// The open dialog for "キャラクター" or "背景"; loads the chosen file into that input.
    void OpenPicDialog(QString kind);
    /// The save dialog; writes the last result to the chosen file.
    void SavePicDialog();

    /// What a click of DoPick does: the extraction run, reporting into this window.
    void DoPick_Click();
    /// What a click of SavePic does: the save dialog, once a run has completed.
    void SavePic_Click();
    /// What a drop of `paths` onto the path box of `kind` does (the box reports only drops that
    /// carry files).
    void dropFiles(InputKind kind, const QStringList& paths);

    /// The hidden work images, read-only.
    const WorkImages& workImages() const { return images_; }
    /// DlgFileName and DlgLastPath.
    const DialogMemory& dialogMemory() const { return memory_; }
    /// The open result window, or null.
    ResultWindow* resultWindow() const { return resultWindow_; }
    /// The photo cutter the result windows made from now on use (default: the photo library's).
    void setPhotoCutter(PhotoCutter cutter) { photoCutter_ = std::move(cutter); }
    /// True while a DoPick handler is on the stack.
    bool isRunning() const { return runDepth_ > 0; }
    /// True once the window has been asked to close; runs then stop at their next yield.
    bool isClosing() const { return closing_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    class Host;

    void buildControls();
    void Form_Load();
    void loadInto(WorkImage& target, QLineEdit* box, const QString& path);
    void guard(QLineEdit* field, int maximum);
    void showResult(std::shared_ptr<const Raster> image, const QString& title);

    std::unique_ptr<UiPrompts> ownPrompts_;
    UiPrompts* prompts_;
    WorkImages images_;
    DialogMemory memory_;
    QPointer<ResultWindow> resultWindow_;
    PhotoCutter photoCutter_;
    QString lastPngPath_;  // the result windows' PNG saves; apart from the dialogs' memory
    int runDepth_ = 0;
    bool closing_ = false;

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* ProgressLabel = nullptr;
    PathBox* CharactorPic = nullptr;
    PathBox* BackPick = nullptr;
    QPushButton* CharactorDlg = nullptr;
    QPushButton* BackDlg = nullptr;
    QPushButton* DoPick = nullptr;
    QPushButton* SavePic = nullptr;
    QLineEdit* MixLimit = nullptr;
    QLineEdit* PicZoom = nullptr;
    QCheckBox* SamePick = nullptr;
};

}  // namespace zorvane::ui
