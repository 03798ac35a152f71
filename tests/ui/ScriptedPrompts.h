// Prompts that answer at once from a script and record what was asked.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "UiPrompts.h"

namespace zorvane::ui::test {

struct ShownError {
    QString title;
    QString text;
};

class ScriptedPrompts : public UiPrompts {
  public:
    void showError(QWidget*, const QString& title, const QString& text) override {
        errors.push_back({title, text});
    }
    bool askYesNo(QWidget*, const QString& title, const QString& text) override {
        questions.push_back({title, text});
        if (answers.empty()) return false;
        bool a = answers.front();
        answers.pop_front();
        return a;
    }
    std::optional<QString> chooseFile(QWidget*, const FileDialogRequest& request) override {
        requests.push_back(request);
        if (choices.empty()) return onDialog ? onDialog(request) : std::nullopt;
        const bool confirmed = choices.front().has_value();
        const QString path = confirmed ? *choices.front() : QString();
        choices.pop_front();
        if (!confirmed) return std::nullopt;
        return path;
    }

    /// The next dialogs' answers: a path confirms, nullopt cancels; none left asks `onDialog`,
    /// or cancels without it.
    std::deque<std::optional<QString>> choices;
    std::function<std::optional<QString>(const FileDialogRequest&)> onDialog;
    /// The next questions' answers; none left answers no.
    std::deque<bool> answers;

    std::vector<ShownError> errors;
    std::vector<ShownError> questions;
    std::vector<FileDialogRequest> requests;
};

}  // namespace zorvane::ui::test
