// Local variance M(x^2) - M(x)^2 with the 3 x 3 cross local mean.
#pragma once

#include <memory>

#include "markwel/Export.h"
#include "markwel/IFilter.h"
#include "markwel/ImageBuffer.h"
#include "markwel/Types.h"

namespace quor {

// Owns its local mean filter and three buffers of the last size used
// (reused while the size stays the same). Its own kernel (3 x 3, constant
// border) is not used for filtering; it tells callers how wide a band the
// zero outside pixels disturb. The result is not clamped at 0.
class MARKWEL_API IppLocalVarianceFilter : public IFilter {
public:
    IppLocalVarianceFilter();
    ~IppLocalVarianceFilter() override;

    // src and dst are different arrays of size floats.
    bool filter(const float* src, float* dst, const Size& size) override;
    bool filter(float* data, const Size& size) override;
    void freeBuffer() override;

    const ImageBuffer& copyBuffer() const { return m_copyBuffer; }
    const ImageBuffer& meanOfSquares() const { return m_meanOfSquares; }
    const ImageBuffer& squaredMean() const { return m_squaredMean; }

protected:
    std::unique_ptr<IFilter> m_meanFilter;
    ImageBuffer m_copyBuffer;
    ImageBuffer m_meanOfSquares;
    ImageBuffer m_squaredMean;
};

}  // namespace quor
