// The seam between the main window and everything modal it shows: message boxes and the file
// dialogs. The window calls only this interface; QtPrompts shows Qt's own boxes and dialogs,
// tests pass an implementation that answers at once, so no test ever waits on a modal window.
#pragma once

#include <optional>

#include <QString>
#include <QStringList>

class QFileDialog;
class QWidget;

namespace zorvane::ui {

/// One entry of a file dialog's type list: the text the user sees and the patterns it selects.
/// The patterns are kept apart from the text because the text is shown exactly as written even
/// where its parenthesised part is not a pattern list this platform understands.
struct FilterPair {
    QString description;
    QStringList patterns;
};

/// Everything a file dialog is opened with.
struct FileDialogRequest {
    enum class Mode { Open, Save };
    Mode mode = Mode::Open;
    QString title;
    QList<FilterPair> filters;
    int selectedFilter = 0;  ///< index into filters of the type shown first
    QString directory;       ///< the folder the dialog starts in
    QString selectedFile;    ///< preselected (open) or proposed (save) file; may be empty
};

/// Contract: every call is modal to `parent` and returns only after the user answered.
class UiPrompts {
  public:
    virtual ~UiPrompts() = default;
    /// An error box: error icon, OK only.
    virtual void showError(QWidget* parent, const QString& title, const QString& text) = 0;
    /// A yes/no question whose safe answer, no, is the default. True for yes.
    virtual bool askYesNo(QWidget* parent, const QString& title, const QString& text) = 0;
    /// A file dialog; the chosen path, or nothing when cancelled or closed.
    virtual std::optional<QString> chooseFile(QWidget* parent,
                                              const FileDialogRequest& request) = 0;
};

/// The prompts of the real program: QMessageBox and the non-native QFileDialog.
class QtPrompts : public UiPrompts {
  public:
    void showError(QWidget* parent, const QString& title, const QString& text) override;
    bool askYesNo(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<QString> chooseFile(QWidget* parent, const FileDialogRequest& request) override;
};

/// Sets `dialog` up for `request` without showing it: title, modes, type list with its first
/// choice, folder and file. The open dialog accepts only existing files; the save dialog accepts
/// new names and asks before an existing file of the chosen name is replaced.
void configureFileDialog(QFileDialog& dialog, const FileDialogRequest& request);

}  // namespace zorvane::ui
