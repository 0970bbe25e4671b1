// The outcome of correlating a folded residual with a pattern's element.
#pragma once

#include <cstdint>

#include "markwel/Export.h"
#include "markwel/ImageBuffer.h"

namespace quor {

struct MARKWEL_API CorrResult {
    float maxValue = 0.0f;
    // Mean of the surface plus 4.666905 standard deviations.
    float threshold = 0.0f;
    // Row-major position of maxValue in the surface.
    int32_t maxIndex = 0;
    // Input: copy the whole surface into rawBuffer.
    bool copyRawBuffer = false;
    ImageBuffer rawBuffer;
};

}  // namespace quor
