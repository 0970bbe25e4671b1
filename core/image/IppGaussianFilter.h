// 3 x 3 Gaussian smoothing (sigma 0.35, outside pixels 0).
#pragma once

#include "markwel/Export.h"
#include "markwel/IFilter.h"
#include "markwel/ImageBuffer.h"
#include "markwel/Types.h"

namespace quor {

// The separable kernel [a, 1, a] / (1 + 2a), a = exp(-1 / (2 sigma^2)), in
// both directions. The in-place entry filters from m_copyBuffer, reused while
// the size stays the same. Does not use the IFilter kernel.
class MARKWEL_API IppGaussianFilter : public IFilter {
public:
    IppGaussianFilter();
    ~IppGaussianFilter() override;

    // src and dst hold size floats each and must not overlap.
    bool filter(const float* src, float* dst, const Size& size) override;
    bool filter(float* image, const Size& size) override;
    bool prepareFilter(const Size& size);
    void freeBuffer() override;

    const Size& preparedSize() const { return m_preparedSize; }
    const ImageBuffer& copyBuffer() const { return m_copyBuffer; }

protected:
    Size m_preparedSize{0, 0};
    float m_kernel2d[9];
    ImageBuffer m_copyBuffer;
};

}  // namespace quor
