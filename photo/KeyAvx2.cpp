// The key's row tests eight pixels at a time, built for AVX2 (this file only; see CMakeLists.txt).
#include "KeyRow.h"

namespace zorvane::photo::detail {

void testRowAvx2(const RowView& in, const Weights& w, bool shadow, uchar* pixelOut, uchar* meanOut,
                 uchar* directOut, bool keepShadow) {
    if (keepShadow)
        testRow<8, true>(in, w, shadow, pixelOut, meanOut, directOut);
    else
        testRow<8, false>(in, w, shadow, pixelOut, meanOut, nullptr);
}

}  // namespace zorvane::photo::detail
