// The command-line tool's reader with every format it accepts: BMP, JPEG, GIF and PNG as
// decodeImageFile reads them, plus TIFF and WebP, 16-bit samples kept on request, a JPEG's EXIF
// orientation applied and the colour profile passed on.
#pragma once

#include "ImageIntake.h"
#include "ImageLayout.h"
#include "Raster.h"

namespace zorvane::files {

/// Reads the picture at `path`, recognised by its content. The raster the comparison works on
/// is 8 bits a sample with any transparency composed over the work image's fill colour, exactly
/// as decodeImageFile does for the formats it reads. `extras` receives the ICC profile, the
/// file's depth, the orientation applied and, when `keepDeep` and the file has 16-bit samples,
/// those samples composed the same way at full depth (same size as the raster).
Intake decodeCliPicture(const NativePath& path, bool keepDeep, ImageExtras& extras);

/// `image` turned as EXIF `orientation` (1..8) says, so that it stands as a viewer shows it.
Raster orientRaster(const Raster& image, int orientation);

}  // namespace zorvane::files
