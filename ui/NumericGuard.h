// The guard of the two numeric settings fields, as a function of the text alone.
#pragma once

#include <optional>

#include <QString>

namespace zorvane::ui {

/// The text that must replace `text` in a field whose value may not exceed `maximum`: "0" when
/// the text is not numeric, the maximum when the value rounded half to even lies above it (any
/// size, also beyond 16 bits); nothing when the text may stay (12.5, 64.5, -3, -1e9 stay).
/// Applied again to its own replacement it returns nothing, so the guard ends after two passes.
std::optional<QString> guardReplacement(const QString& text, int maximum);

}  // namespace zorvane::ui
