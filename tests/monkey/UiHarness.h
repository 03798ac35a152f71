// What the window tests of this folder share: prompts that answer from the test, picture files
// made by the test, and access to the main window's controls by their names.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include "MainForm.h"
#include "ScriptedPrompts.h"
#include "UiPrompts.h"

namespace zorvane::ui::test {

/// Answers every box and dialog at once, as the window tests' prompts do.
using AnsweringPrompts = ScriptedPrompts;

/// Sets or clears the immutable attribute of a folder: the one way to make a folder unwritable
/// for root, who ignores permission bits. False where the file system or the process cannot.
inline bool setImmutable(const QString& path, bool on) {
    int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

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
