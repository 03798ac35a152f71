#include "AppIcon.h"

// Outside any namespace, as the resource compiler names its function.
static void registerIconResources() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(zorvane);
        return true;
    }();
    (void)registered;
}

namespace zorvane::resources {

QIcon applicationIcon() {
    // The reference also keeps the linker from dropping the resources out of this library.
    registerIconResources();
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256}) {
        icon.addFile(QStringLiteral(":/icons/zorvane-%1.png").arg(size), QSize(size, size));
    }
    return icon;
}

}  // namespace zorvane::resources
