// Image-operation interface.
#include "markwel/ImageOp.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "markwel/Log.h"
#include "markwel/Messages.h"

namespace quor {

ImageOp::~ImageOp() = default;

bool ImageOp::imprintRegion(uint8_t* plane, const Size& planeSize, const Rectangle& roi, const float* pattern)
{
    if (plane == nullptr || pattern == nullptr || planeSize.width < 0 || planeSize.height < 0 || roi.x < 0 ||
        roi.y < 0 || roi.width < 0 || roi.height < 0 ||
        static_cast<int64_t>(roi.x) + roi.width > planeSize.width ||
        static_cast<int64_t>(roi.y) + roi.height > planeSize.height) {
        Log(LogLevel::Error, "%s window outside image\n", kErrorMarker);
        return false;
    }
    const ptrdiff_t step = planeSize.width;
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

}  // namespace quor
