/*
 * Builds the results that picture readers hand back and decides whether a picture's dimensions are
 * acceptable. The too-large result is an ordinary refusal with the dimensions added, while a
 * successful one takes them from the raster it wraps. The size test joins the data model's own
 * limit to a memory budget.
 */
#include "IntakeResults.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "FormatCodecs.h"

namespace zorvane::files {

namespace detail {

Intake refusal(IntakeStatus status, const QString& message, const QString& reason) {
    Intake r;
    r.status = status;
    r.message = message;
    r.title = kReadErrorTitle;
    r.reason = reason;
    return r;
}

Intake tooLarge(std::int64_t w, std::int64_t h) {
    Intake r = refusal(IntakeStatus::TooLarge,
                       QStringLiteral("画像が大きすぎて読み込めません（%1×%2）。").arg(w).arg(h),
                       QStringLiteral("image too large (%1x%2 pixels)").arg(w).arg(h));
    r.width = int(std::min<std::int64_t>(w, INT32_MAX));
    r.height = int(std::min<std::int64_t>(h, INT32_MAX));
    return r;
}

Intake loaded(Raster&& raster) {
    Intake r;
    r.status = IntakeStatus::Loaded;
    r.width = raster.width();
    r.height = raster.height();
    // Comes after the dimensions are read, because the move may leave `raster` empty.
    r.image = std::make_shared<const Raster>(std::move(raster));
    return r;
}

std::uint64_t memoryBudget() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) return std::uint64_t(pages) * std::uint64_t(pageSize) / 2;
#endif
    return UINT64_MAX;
}

}  // namespace detail

bool pictureSizeAllowed(std::int64_t w, std::int64_t h) {
    // Counts four bytes per pixel: 20000 x 10000 needs 800,000,000 bytes, within the 1 GiB budget
    // of a 2 GiB machine.
    return fitsDataModel(w, h) &&
           std::uint64_t(w) * std::uint64_t(h) * 4 <= detail::memoryBudget();
}

}  // namespace zorvane::files
