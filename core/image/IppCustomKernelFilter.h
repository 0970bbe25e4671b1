// Convolution of a float image with the filter's chosen small kernel.
#pragma once

#include "markwel/Export.h"
#include "markwel/IFilter.h"
#include "markwel/ImageBuffer.h"
#include "markwel/Types.h"

namespace quor {

// Applies the IFilter kernel with its border rule (outside pixels 0, or the
// nearest edge pixel). Remembers the size and kernel it was prepared for; the
// in-place entry filters from m_copyBuffer, which is reused while the size
// stays the same.
class MARKWEL_API IppCustomKernelFilter : public IFilter {
public:
    IppCustomKernelFilter();
    ~IppCustomKernelFilter() override;

    // src and dst hold size floats each and must not overlap.
    bool filter(const float* src, float* dst, const Size& size) override;
    bool filter(float* data, const Size& size) override;
    bool prepareFilter(const Size& size);
    void freeBuffer() override;

    const ImageBuffer& copyBuffer() const { return m_copyBuffer; }

protected:
    Size m_preparedSize{0, 0};
    KernelType m_preparedKernelType;
    ImageBuffer m_copyBuffer;
};

}  // namespace quor
