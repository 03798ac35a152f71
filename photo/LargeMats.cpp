// The memory of the photo mode's matrices. A fresh block costs a page fault on the first touch
// of each of its pages, and a 24-megapixel photo's stages make and free some fifty maps of 24 to
// 96 MB each: in 4 KiB pages a quarter of a million faults, and as much kernel time as a third
// of the whole cut-out. Blocks from 8 MiB on are asked to be backed by 2 MiB pages, where the
// system offers them (as the engine's rasters are), which needs 512 times fewer faults; smaller
// ones are OpenCV's own.
#include <cstdlib>
#include <mutex>

#include <opencv2/core.hpp>

#include "Raster.h"
#include "Stages.h"

namespace zorvane::photo::detail {

namespace {

/// From this size a block is mostly touched for the first time by the matrix it is made for:
/// glibc maps the largest afresh every time, and serves the others from a heap that each new map
/// of a picture's size grows. Smaller blocks are reused from the heap without faults, where huge
/// pages would only slow it.
constexpr std::size_t kLargeBlock = std::size_t(8) << 20;

class LargeMatAllocator final : public cv::MatAllocator {
  public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step,
                           cv::AccessFlag, cv::UMatUsageFlags) const override {
        // Continuous rows, as OpenCV's own allocator lays them out, unless the caller gave its
        // data and steps.
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step != nullptr) {
                if (data0 != nullptr && step[i] != cv::Mat::AUTO_STEP)
                    total = step[i];
                else
                    step[i] = total;
            }
            total *= std::size_t(sizes[i]);
        }
        uchar* data =
            data0 != nullptr ? static_cast<uchar*>(data0) : static_cast<uchar*>(blockOf(total));
        auto* u = new cv::UMatData(this);
        u->data = u->origdata = data;
        if (data0 != nullptr) u->flags |= cv::UMatData::USER_ALLOCATED;
        u->size = total;
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override {
        return u != nullptr;
    }

    void deallocate(cv::UMatData* u) const override {
        if (u == nullptr) return;
        CV_Assert(u->urefcount == 0 && u->refcount == 0);
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
            if (u->size >= kLargeBlock)
                std::free(u->origdata);
            else
                cv::fastFree(u->origdata);
            u->origdata = nullptr;
        }
        delete u;
    }

  private:
    static void* blockOf(std::size_t bytes) {
        if (bytes < kLargeBlock) return cv::fastMalloc(bytes);  // throws on failure
        void* block = hugePageBlock(bytes);
        if (block == nullptr) CV_Error(cv::Error::StsNoMem, "failed to allocate a matrix");
        return block;
    }
};

}  // namespace

void useLargePagesForLargeMats() {
    static LargeMatAllocator allocator;
    static std::once_flag once;
    std::call_once(once, [] { cv::Mat::setDefaultAllocator(&allocator); });
}

}  // namespace zorvane::photo::detail
