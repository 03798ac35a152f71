// What both windows and the program's start share: the font, the icon, the version, and the
// check that there is a display to open windows on.
#pragma once

#include <optional>
#include <string>

#include <QFont>
#include <QString>

class QApplication;

namespace zorvane::ui {

/// The font family every window and control asks for.
inline const QString kUiFontFamily = QStringLiteral("MS UI Gothic");

/// The installed Japanese Gothic families tried, in order, where kUiFontFamily is missing.
QStringList japaneseGothicSubstitutes();

/// The width, in percent, a substitute is drawn at.
constexpr int kSubstituteStretch = 88;

/// Registers the substitutes for kUiFontFamily with Qt's font matching; safe to call again.
void installFontSubstitutions();

/// "MS UI Gothic", 9 point, regular, with the substitutes installed (condensed to
/// kSubstituteStretch when one of them stands in).
QFont uiFont();

/// The program's version as major.minor.patch, from the build.
QString versionText();

/// Why no window can be opened, or nothing when a display is there. The arguments are the values
/// of DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM (null when unset): a chosen platform is left
/// to Qt, otherwise an X11 or Wayland display must be named.
std::optional<std::string> missingDisplayMessage(const char* display, const char* waylandDisplay,
                                                 const char* qpaPlatform);

/// Loads Qt's own Japanese texts (dialog buttons, questions) when installed, so that the
/// dialogs speak the language of the rest of the program. Returns true when loaded.
bool installJapaneseQtTexts(QApplication& app);

}  // namespace zorvane::ui
