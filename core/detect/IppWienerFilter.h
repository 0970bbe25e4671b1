// Wiener residual: the picture less its 5 x 5 Wiener estimate.
#pragma once

#include "markwel/Export.h"
#include "markwel/IFilter.h"
#include "markwel/ImageBuffer.h"

namespace quor {

// Holds its work buffer and sizes as members, which is why MarkReader gives each worker its own
// instance.
class MARKWEL_API IppWienerFilter : public IFilter {
public:
    IppWienerFilter();
    ~IppWienerFilter() override;

    bool prepareBuffer(const Size& size);
    using IFilter::filter;
    bool filter(const float* src, float* dst, const Size& size) override;
    void freeBuffer() override;

protected:
    Size m_preparedSize{0, 0};
    Size m_dstRoiSize{0, 0};
    Size m_maskSize{5, 5};
    // Centre of the 5 x 5 mask, (5 - 1) / 2 = 2 on both axes; it depends on m_maskSize.
    Position m_anchor{2, 2};
    float m_noise = 0.0f;
    ImageBuffer m_copyBuffer;
};

}  // namespace quor
