// The application icon, compiled into the program from the PNG files made by make_icon.py.
#pragma once

#include <QIcon>

namespace zorvane::resources {

/// The icon in every size it is drawn in (16 to 256 pixels).
QIcon applicationIcon();

}  // namespace zorvane::resources
