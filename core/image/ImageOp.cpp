// Image-operation interface.
#include "markwel/ImageOp.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "markwel/Log.h"
#include "markwel/Messages.h"

namespace quor {

ImageOp::~ImageOp() = default;

// Gets its result through the virtual byteToFloat, addNoise and floatToByte, so a class that
// implements those three inherits a working version; the pixels pass through a packed float copy
// of the region.
bool ImageOp::imprintRegion(uint8_t* plane, const Size& planeSize, const Rectangle& roi, const float* pattern)
{
    // The sums are taken in 64 bits because x = 2147483647 with width 1 would overflow an int and
    // could pass the test. A region of zero width or height inside the plane is accepted.
    if (plane == nullptr || pattern == nullptr || planeSize.width < 0 || planeSize.height < 0 || roi.x < 0 ||
        roi.y < 0 || roi.width < 0 || roi.height < 0 ||
        static_cast<int64_t>(roi.x) + roi.width > planeSize.width ||
        static_cast<int64_t>(roi.y) + roi.height > planeSize.height) {
        Log(LogLevel::Error, "%s window outside image\n", kErrorMarker);
        return false;
    }
    const ptrdiff_t step = planeSize.width;
    // Plane rows are planeSize.width apart while window rows are roi.width apart: in a plane 100
    // wide, a region at (10, 2) starts at byte 210 and its next row at 310.
    uint8_t* start = plane + static_cast<ptrdiff_t>(roi.y) * step + roi.x;
    std::vector<float> window(static_cast<size_t>(roi.width) * static_cast<size_t>(roi.height));
    for (int y = 0; y < roi.height; ++y) {
        byteToFloat(start + y * step, window.data() + static_cast<ptrdiff_t>(y) * roi.width, roi.width);
    }
    // A refused weighting leaves the window as read, so the region is
    // written back unchanged.
    // addNoise only reads the pattern.
    const bool weighted = addNoise(window.data(), const_cast<float*>(pattern), {roi.width, roi.height});
    for (int y = 0; y < roi.height; ++y) {
        floatToByte(window.data() + static_cast<ptrdiff_t>(y) * roi.width, start + y * step, roi.width);
    }
    return weighted;
}

bool ImageOp::imprintRegionHighBitDepth(uint16_t* plane, const Size& planeSize, const Rectangle& roi,
                                        const float* pattern, int bitDepth, int low, int high)
{
    // The depth test must come before the shift below, which it limits to 2 .. 256; the limits on
    // low and high keep the final cast within 16 bits.
    if (plane == nullptr || pattern == nullptr || bitDepth < 9 || bitDepth > 16 || low < 0 || low > high ||
        high > 65535 || planeSize.width < 0 || planeSize.height < 0 || roi.x < 0 || roi.y < 0 ||
        roi.width < 0 || roi.height < 0 || static_cast<int64_t>(roi.x) + roi.width > planeSize.width ||
        static_cast<int64_t>(roi.y) + roi.height > planeSize.height) {
        Log(LogLevel::Error, "%s window outside image\n", kErrorMarker);
        return false;
    }
    // Scaling by a power of two is exact both ways, so addNoise on the
    // region at 8-bit scale, times s, is x + s x weight x pattern.
    const float scale = static_cast<float>(1 << (bitDepth - 8));
    const ptrdiff_t step = planeSize.width;
    uint16_t* start = plane + static_cast<ptrdiff_t>(roi.y) * step + roi.x;
    std::vector<float> window(static_cast<size_t>(roi.width) * static_cast<size_t>(roi.height));
    for (int y = 0; y < roi.height; ++y) {
        for (int x = 0; x < roi.width; ++x) {
            // The fraction is kept: at 10 bits the scale is 4, so a sample of 514 becomes 128.5.
            window[static_cast<size_t>(y) * roi.width + x] = static_cast<float>(start[y * step + x]) / scale;
        }
    }
    // Returning before the write-back matters here, since writing would pull untouched samples
    // outside low .. high into that range.
    if (!addNoise(window.data(), const_cast<float*>(pattern), {roi.width, roi.height})) {
        return false;
    }
    for (int y = 0; y < roi.height; ++y) {
        for (int x = 0; x < roi.width; ++x) {
            // Rounding comes before the limits, which are whole numbers, so the cast drops no
            // fraction. With the default rounding mode, 128.625 x 4 = 514.5 gives 514.
            const float value = std::nearbyint(window[static_cast<size_t>(y) * roi.width + x] * scale);
            // A NaN gives low, as the fast path's saturation does.
            const float kept = value >= static_cast<float>(low) ? std::min(value, static_cast<float>(high))
                                                                : static_cast<float>(low);
            start[y * step + x] = static_cast<uint16_t>(kept);
        }
    }
    return true;
}

}  // namespace quor
