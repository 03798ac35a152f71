// What the window tests of this folder share: prompts that answer from the test, picture files
// made by the test, and access to the main window's controls by their names.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include "MainForm.h"
#include "UiPrompts.h"

namespace zorvane::ui::test {

struct Shown {
    QString title, text;
};

/// Answers every box and dialog at once. A dialog takes the next queued answer, or asks
/// `onDialog` when the queue is empty; with neither it is cancelled. Questions answer from
/// `answers`, or no.
class AnsweringPrompts : public UiPrompts {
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
        if (!choices.empty()) {
            const QString c = choices.front();
            choices.pop_front();
            if (c.isNull()) return std::nullopt;
            return c;
        }
        return onDialog ? onDialog(request) : std::nullopt;
    }

    /// Queued dialog answers: a path confirms it, a null QString cancels.
    std::deque<QString> choices;
    std::deque<bool> answers;
    std::function<std::optional<QString>(const FileDialogRequest&)> onDialog;
    std::vector<Shown> errors, questions;
    std::vector<FileDialogRequest> requests;
};

/// A w x h picture of one colour with a block of another at `figure`.
inline QImage scene(int w, int h, QColor ground, QColor figureColour = QColor(),
                    QRect figure = {}) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(ground);
    if (figureColour.isValid()) {
        for (int y = figure.top(); y <= figure.bottom(); ++y)
            for (int x = figure.left(); x <= figure.right(); ++x)
                img.setPixelColor(x, y, figureColour);
    }
    return img;
}

template <class W>
W* control(const MainForm& form, const char* name) {
    W* w = form.findChild<W*>(QString::fromLatin1(name));
    if (!w) qFatal("no control %s", name);
    return w;
}

}  // namespace zorvane::ui::test
