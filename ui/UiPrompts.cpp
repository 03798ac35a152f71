#include "UiPrompts.h"

#include <memory>

#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>

namespace zorvane::ui {

void QtPrompts::showError(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    box.exec();
}

bool QtPrompts::askYesNo(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

std::optional<QString> QtPrompts::chooseFile(QWidget* parent, const FileDialogRequest& request) {
    QFileDialog dialog(parent);
    configureFileDialog(dialog, request);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
    return chosen.first();
}

namespace {

// The dialog derives its patterns from the parenthesised part of each text; ours are given apart
// (the text "(*.jpg,*.jpeg,*.gif)" is shown as written, and "*.*" must also list names without a
// dot), so they are put into the dialog's file model after every change of the type.
void applyPatterns(QFileDialog& dialog, const QList<FilterPair>& filters, int index) {
    if (index < 0 || index >= filters.size()) return;
    if (auto* model = dialog.findChild<QFileSystemModel*>()) {
        model->setNameFilters(filters[index].patterns);
    }
}

}  // namespace

void configureFileDialog(QFileDialog& dialog, const FileDialogRequest& request) {
    const bool save = request.mode == FileDialogRequest::Mode::Save;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setWindowTitle(request.title);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);

    QStringList texts;
    for (const FilterPair& f : request.filters) texts << f.description;
    dialog.setNameFilters(texts);
    // The type is chosen before the file: in save mode choosing a type rewrites the proposed
    // name's ending, and the proposal must reach the user as it was given.
    if (request.selectedFilter >= 0 && request.selectedFilter < texts.size()) {
        dialog.selectNameFilter(texts[request.selectedFilter]);
    }
    dialog.setDirectory(request.directory);
    if (!request.selectedFile.isEmpty()) dialog.selectFile(request.selectedFile);

    applyPatterns(dialog, request.filters, request.selectedFilter);

    // In save mode the dialog gives the typed name the ending of the chosen type; for "*.*"
    // that ending is "*" (bg.jpg would become bg.*), so the name is put back as it was.
    auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    auto lastName = std::make_shared<QString>(name ? name->text() : QString());
    if (save && name) {
        QObject::connect(name, &QLineEdit::textChanged, &dialog, [lastName](const QString& t) {
            if (!t.endsWith(QLatin1String(".*"))) *lastName = t;
        });
    }
    QObject::connect(
        &dialog, &QFileDialog::filterSelected, &dialog,
        [&dialog, filters = request.filters, save, name, lastName](const QString& text) {
            for (int i = 0; i < filters.size(); ++i) {
                if (filters[i].description != text) continue;
                applyPatterns(dialog, filters, i);
                if (save && name && name->text().endsWith(QLatin1String(".*"))) {
                    name->setText(*lastName);
                }
            }
        });
}

}  // namespace zorvane::ui
