// Convolution with the filter's chosen kernel.
#include "markwel/IppCustomKernelFilter.h"

#include <cstdio>

#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "primitives/BorderFilter.h"
#include "primitives/VectorOps.h"

namespace quor {

// Convolves a float image with the kernel held by the IFilter base, from src to dst or in place by
// way of m_copyBuffer. Every src-to-dst run first passes prepareFilter(), which tracks the size
// and kernel type last used. The base is built before the members, so m_kernelType already has its
// value when it is copied here.
IppCustomKernelFilter::IppCustomKernelFilter() : m_preparedKernelType(m_kernelType) {}

IppCustomKernelFilter::~IppCustomKernelFilter()
{
    IppCustomKernelFilter::freeBuffer();
}

bool IppCustomKernelFilter::prepareFilter(const Size& size)
{
    if (m_preparedKernelType != m_kernelType) {
        Log(LogLevel::Notice, "kernel type changed, %d -> %d\n", static_cast<int>(m_preparedKernelType),
            static_cast<int>(m_kernelType));
        // Forgetting the size makes a real size fail the comparison below, so it is checked and
        // recorded again for the new kernel.
        m_preparedSize = {0, 0};
        m_preparedKernelType = m_kernelType;
    }
    if (size == m_preparedSize) {
        return true;
    }
    // Nothing needs to be built for a kernel; the size check is what stays
    // of the preparation.
    if (size.width <= 0 || size.height <= 0) {
        Log(LogLevel::Error, "%s get buffer size fail\n", kErrorMarker);
        return false;
    }
    m_preparedSize = size;
    return true;
}

bool IppCustomKernelFilter::filter(const float* src, float* dst, const Size& size)
{
    if (!prepareFilter(size)) {
        return false;
    }
    // The kernel and border are read from the base on each call, so a change made between calls
    // applies to the next image.
    prim::convolve(src, dst, size.width, size.height, m_kernel, m_kernelSize.width, m_kernelSize.height,
                   m_borderType == KernelBorderReplicate ? prim::Border::Replicate : prim::Border::Zero);
    return true;
}

bool IppCustomKernelFilter::filter(float* data, const Size& size)
{
    return filterThroughCopy(m_copyBuffer, data, size, "alloc intermediate buffer fail");
}

void IppCustomKernelFilter::freeBuffer()
{
    m_copyBuffer.freeBuffer();
    m_preparedSize = {0, 0};
}

}  // namespace quor
