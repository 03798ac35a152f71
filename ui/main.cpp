// The window program: one main window; the program ends when it closes.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <QApplication>

#include "AppIcon.h"
#include "MainForm.h"
#include "Startup.h"

int main(int argc, char* argv[]) {
    // QApplication aborts without a display; say what to do instead.
    if (std::optional<std::string> why = zorvane::ui::missingDisplayMessage(
            std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
            std::getenv("QT_QPA_PLATFORM"))) {
        std::fputs(why->c_str(), stderr);
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zorvane"));
    QApplication::setApplicationVersion(zorvane::ui::versionText());
    QApplication::setDesktopFileName(QStringLiteral("zorvane"));
    QApplication::setFont(zorvane::ui::uiFont());
    QApplication::setWindowIcon(zorvane::resources::applicationIcon());
    zorvane::ui::installJapaneseQtTexts(app);

    zorvane::ui::MainForm form;  // outlives every handler it runs
    form.show();
    return QApplication::exec();
}
