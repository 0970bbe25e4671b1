// Local variance from two local means.
#include "markwel/IppLocalVarianceFilter.h"

#include <cstdio>

#include "markwel/IppLocalMeanFilter.h"
#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "primitives/BorderFilter.h"
#include "primitives/VectorOps.h"

namespace quor {

IppLocalVarianceFilter::IppLocalVarianceFilter() : m_meanFilter(std::make_unique<IppLocalMeanFilter>()) {}

IppLocalVarianceFilter::~IppLocalVarianceFilter()
{
    IppLocalVarianceFilter::freeBuffer();
}

bool IppLocalVarianceFilter::filter(const float* src, float* dst, const Size& size)
{
    if (!m_meanOfSquares.prepare(size) || !m_squaredMean.prepare(size)) {
        m_meanOfSquares.freeBuffer();
        m_squaredMean.freeBuffer();
        Log(LogLevel::Error, "%s fail to prepare buffer\n", kErrorMarker);
        return false;
    }
    // The steps are M(x^2) into m_meanOfSquares, M(x) into dst, its square
    // into m_squaredMean and the difference into dst. For the 3 x 3 mean
    // they run fused in one pass (the same operations in the same order,
    // so the same bits) and the two buffers, though kept at this size, are
    // not written.
    const prim::Border border =
        m_meanFilter->borderType() == KernelBorderReplicate ? prim::Border::Replicate : prim::Border::Zero;
    if (m_meanFilter->kernelSize() == Size{3, 3}) {
        prim::localVariance3x3(src, dst, size.width, size.height, m_meanFilter->kernel(), border);
        return true;
    }
    const int n = size.width * size.height;
    prim::sqr(src, dst, n);
    if (!m_meanFilter->filter(dst, m_meanOfSquares.data(), size)) {
        return false;
    }
    if (!m_meanFilter->filter(src, dst, size)) {
        return false;
    }
    prim::sqr(dst, m_squaredMean.data(), n);
    prim::sub(m_meanOfSquares.data(), m_squaredMean.data(), dst, n);
    return true;
}

bool IppLocalVarianceFilter::filter(float* data, const Size& size)
{
    return filterThroughCopy(m_copyBuffer, data, size, nullptr);
}

void IppLocalVarianceFilter::freeBuffer()
{
    m_meanFilter->freeBuffer();
    m_copyBuffer.freeBuffer();
    m_meanOfSquares.freeBuffer();
    m_squaredMean.freeBuffer();
}

}  // namespace quor
