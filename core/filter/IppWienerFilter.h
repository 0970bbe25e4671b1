// Wiener residual: the picture less its 5 x 5 Wiener estimate.
#pragma once

#include <memory>

#include "markwel/Export.h"
#include "markwel/IFilter.h"
#include "markwel/ImageBuffer.h"
#include "markwel/Types.h"

namespace quor {

// The estimate is the adaptive Wiener filter over a 5 x 5 window: with the
// window's mean mu and population variance s2, and the noise level v2,
// y = mu + max(0, s2 - v2) / max(s2, v2) * (x - mu). The noise level is the
// mean of s2 over the filtered area (each call estimates it anew; when it is
// below FLT_EPSILON the estimate is the input itself). Only the area less a
// two-pixel band is filtered; the band's residual is 0.
//
// Keeps its work memory and copy buffer for the last size (m_preparedSize)
// and rebuilds them only when a call comes with another size. Images are
// row-major floats, row step = width. Not thread-safe.
class MARKWEL_API IppWienerFilter : public IFilter {
public:
    IppWienerFilter();
    ~IppWienerFilter() override;

    // False for a width or height of 0 ("%s illegal argument\n") and, without
    // a message, for sizes below 5 x 5 (nothing to filter).
    bool prepareBuffer(const Size& size);
    using IFilter::filter;
    // dst = src - estimate(src). src and dst hold size floats and may not
    // overlap. Writes "%s prepare filter buffer fail\n" when the size is
    // refused; dst is then untouched.
    bool filter(const float* src, float* dst, const Size& size) override;
    void freeBuffer() override;

    // The noise level (v2) of the last call.
    float noise() const { return m_noise; }

protected:
    Size m_preparedSize{0, 0};
    Size m_dstRoiSize{0, 0};
    Size m_maskSize{5, 5};
    Position m_anchor{2, 2};
    float m_noise = 0.0f;
    // Local means, then local variances, of the filtered area (2 x its size).
    std::unique_ptr<float[]> m_workBuffer;
    // Running column sums of the values and their squares, and per-column
    // totals of the variances (3 x width).
    std::unique_ptr<double[]> m_columnSums;
    ImageBuffer m_copyBuffer;
};

}  // namespace quor
