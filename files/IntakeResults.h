// The intake results both readers give, the window's (decodeImageFile) and the command-line
// tool's (decodeCliPicture), so that a refusal reads the same whichever reader made it.
#pragma once

#include <cstdint>

#include <QString>

#include "ImageIntake.h"
#include "Raster.h"

namespace zorvane::files::detail {

/// A refusal under the read-error title: `message` for the user, `reason` in English.
Intake refusal(IntakeStatus status, const QString& message, const QString& reason);
/// The refusal of a picture of w x h too large to decode; it carries that size, clamped to int.
Intake tooLarge(std::int64_t w, std::int64_t h);
/// A decoded picture.
Intake loaded(Raster&& raster);
/// The most memory one decoded picture may take: half the machine's memory, so that the run
/// that follows (which needs several images of that size) can still be refused cleanly instead
/// of the system thrashing.
std::uint64_t memoryBudget();

}  // namespace zorvane::files::detail
