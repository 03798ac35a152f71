#include "Startup.h"

#include <QApplication>
#include <QFontInfo>
#include <QLibraryInfo>
#include <QTranslator>

namespace zorvane::ui {

// The proportional IPA Gothic first: MS UI Gothic is proportional, and a fixed-width substitute
// makes the longer labels half a word wider than the places laid out for them.
QStringList japaneseGothicSubstitutes() {
    return {QStringLiteral("IPAPGothic"), QStringLiteral("IPAGothic"),
            QStringLiteral("Noto Sans CJK JP")};
}

void installFontSubstitutions() {
    const QStringList present = QFont::substitutes(kUiFontFamily);
    for (const QString& family : japaneseGothicSubstitutes()) {
        if (!present.contains(family)) QFont::insertSubstitution(kUiFontFamily, family);
    }
}

QFont uiFont() {
    installFontSubstitutions();
    QFont font(kUiFontFamily, 9);
    font.setWeight(QFont::Normal);
    font.setStyleHint(QFont::SansSerif);
    // MS UI Gothic is a narrow face; its substitutes are drawn condensed to the same measure,
    // so that every label fits beside the control that follows it.
    if (QFontInfo(font).family() != kUiFontFamily) font.setStretch(kSubstituteStretch);
    return font;
}

QString versionText() {
    return QStringLiteral("%1.%2.%3")
        .arg(ZORVANE_VERSION_MAJOR)
        .arg(ZORVANE_VERSION_MINOR)
        .arg(ZORVANE_VERSION_PATCH);
}

std::optional<std::string> missingDisplayMessage(const char* display, const char* waylandDisplay,
                                                 const char* qpaPlatform) {
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    (void)display, (void)waylandDisplay, (void)qpaPlatform;
    return std::nullopt;
#else
    auto named = [](const char* v) { return v != nullptr && *v != '\0'; };
    if (named(qpaPlatform) || named(display) || named(waylandDisplay)) return std::nullopt;
    return "zorvane: no display to open a window on (neither DISPLAY nor WAYLAND_DISPLAY is "
           "set).\n"
           "Start it from a desktop session, or under a virtual X server:\n"
           "    xvfb-run -a build/ui/zorvane\n"
           "For work without a window use zorvane-cli.\n";
#endif
}

bool installJapaneseQtTexts(QApplication& app) {
    auto* translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_ja"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        return QApplication::installTranslator(translator);
    }
    delete translator;
    return false;
}

}  // namespace zorvane::ui
