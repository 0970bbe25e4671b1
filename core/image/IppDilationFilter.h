// Grey-level dilation with a 3 x 3 cross (replicated border).
#pragma once

#include <cstdint>

#include "markwel/Export.h"
#include "markwel/IFilter.h"
#include "markwel/ImageBuffer.h"
#include "markwel/Types.h"

namespace quor {

// Each output pixel is the maximum of the pixel and its four edge
// neighbours; outside pixels repeat the nearest edge pixel. The in-place
// entry filters from m_copyBuffer, reused while the size stays the same.
// Does not use the IFilter kernel.
class MARKWEL_API IppDilationFilter : public IFilter {
public:
    IppDilationFilter();
    ~IppDilationFilter() override;

    // src and dst hold size floats each and must not overlap.
    bool filter(const float* src, float* dst, const Size& size) override;
    bool filter(float* image, const Size& size) override;
    bool prepareFilter(const Size& size);
    void freeBuffer() override;

    const Size& preparedSize() const { return m_preparedSize; }
    const ImageBuffer& copyBuffer() const { return m_copyBuffer; }

protected:
    Size m_preparedSize{0, 0};
    ImageBuffer m_copyBuffer;
    uint8_t m_mask[9];
    Size m_maskSize{3, 3};
};

}  // namespace quor
