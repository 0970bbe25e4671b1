// Base of the neighbourhood filters on single-channel float images.
#pragma once

#include "markwel/Export.h"
#include "markwel/ImageBuffer.h"
#include "markwel/Types.h"

namespace quor {

// Holds the chosen convolution kernel (a static coefficient table, row by
// row, summing to 1) and the border rule. Images are row-major with row
// step = width.
class MARKWEL_API IFilter {
public:
    IFilter();
    virtual ~IFilter();

    virtual bool filter(const float* src, float* dst, const Size& size);
    virtual bool filter(float* data, const Size& size);
    virtual void freeBuffer();

    // An unknown type warns and selects KernelCross3x3. Always true.
    bool setKernel(KernelType type);
    // With KernelBorderConstant, sets the band of pixels whose kernel window
    // reaches outside the image to `value`; otherwise does nothing.
    static void fixBorder(float* data, const Size& size, const Size& kernelSize, KernelBorderType type,
                          float value);

    KernelType kernelType() const { return m_kernelType; }
    const Size& kernelSize() const { return m_kernelSize; }
    const float* kernel() const { return m_kernel; }
    KernelBorderType borderType() const { return m_borderType; }

protected:
    // The in-place entry of the filters: copies `data` into `copy` (reused
    // while the size stays the same) and runs the out-of-place filter, called
    // through the virtual slot, from the copy back into `data`. When the copy
    // cannot be prepared, writes `failure` (with the error marker) unless it
    // is null, and returns false.
    bool filterThroughCopy(ImageBuffer& copy, float* data, const Size& size, const char* failure);

    KernelType m_kernelType;
    Size m_kernelSize;
    const float* m_kernel;
    KernelBorderType m_borderType;
};

}  // namespace quor
