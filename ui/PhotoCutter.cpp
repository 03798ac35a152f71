/*
 * Wraps photo::cutPhoto as a callable with its settings fixed.
 */
#include "PhotoCutter.h"

namespace zorvane::ui {

PhotoCutter defaultPhotoCutter() {
    // Captures nothing, so copies share no state.
    return [](const Raster& photo, const Raster& plate, const std::atomic<bool>* stop) {
        return photo::cutPhoto(photo, plate, photo::PhotoSettings{}, stop);
    };
}

}  // namespace zorvane::ui
