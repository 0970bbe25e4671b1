// Normalised cross-correlation of two equal-size images.
#pragma once

#include <cstdint>

#include "markwel/CorrResult.h"
#include "markwel/Export.h"
#include "markwel/ImageBuffer.h"
#include "markwel/Types.h"

namespace quor {

// Takes both images under one shared size and keeps its work buffer as a member, so an instance
// carries state between calls.
class MARKWEL_API IppCorrelation {
public:
    IppCorrelation();
    IppCorrelation(const IppCorrelation&) = delete;
    IppCorrelation& operator=(const IppCorrelation&) = delete;
    virtual ~IppCorrelation();

    bool prepareBuffer(const Size& size);
    bool calc(const float* reference, const float* data, const Size& size, CorrResult& result);
    void freeBuffer();

protected:
    ImageBuffer m_surface;
    // 0 x 0 matches no size that ImageBuffer::prepare accepts, so it can stand for nothing
    // prepared.
    Size m_preparedSize{0, 0};
};

}  // namespace quor
