#include "NumericGuard.h"

#include "NumericText.h"

namespace zorvane::ui {

std::optional<QString> guardReplacement(const QString& text, int maximum) {
    const std::optional<double> value = numericValue(text.toStdString());
    if (!value) return QStringLiteral("0");
    // Compared as a double: a value above the 16-bit range is above the maximum, one below that
    // range is not, and infinity obeys the same rule.
    if (roundHalfEven(*value) > double(maximum)) return QString::number(maximum);
    return std::nullopt;
}

}  // namespace zorvane::ui
