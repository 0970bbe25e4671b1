// 3 x 3 Gaussian smoothing.
#include "markwel/IppGaussianFilter.h"

#include <cmath>
#include <cstdio>

#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "primitives/BorderFilter.h"
#include "primitives/VectorOps.h"

namespace quor {

namespace {

// Smooths a float image with a fixed 3 x 3 Gaussian that the constructor computes once from this
// sigma. The src-to-dst filter() checks the size and convolves, and the in-place one works through
// m_copyBuffer.
constexpr float kSigma = 0.35f;

}  // namespace

IppGaussianFilter::IppGaussianFilter()
{
    // g = [a, 1, a] / (1 + 2a) with a = exp(-1 / (2 sigma^2)); the 2-D
    // kernel is the outer product, so it sums to 1 up to rounding.
    const double sigma = kSigma;
    // With sigma 0.35, a is about 0.0169 and g about {0.0163, 0.9673, 0.0163}, which gives 0.936
    // at the kernel's centre, 0.0158 beside it and 0.0003 in the corners.
    const double a = std::exp(-1.0 / (2.0 * sigma * sigma));
    const double g[3] = {a / (1.0 + 2.0 * a), 1.0 / (1.0 + 2.0 * a), a / (1.0 + 2.0 * a)};
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            m_kernel2d[j * 3 + i] = static_cast<float>(g[j] * g[i]);
        }
    }
}

IppGaussianFilter::~IppGaussianFilter()
{
    IppGaussianFilter::freeBuffer();
}

bool IppGaussianFilter::prepareFilter(const Size& size)
{
    // The size must also be positive because m_preparedSize starts as 0 x 0, and an empty size
    // would otherwise match it and pass.
    if (size == m_preparedSize && size.width > 0 && size.height > 0) {
        return true;
    }
    if (size.width <= 0 || size.height <= 0) {
        Log(LogLevel::Error, "%s get buffer size fail\n", kErrorMarker);
        return false;
    }
    m_preparedSize = size;
    return true;
}

bool IppGaussianFilter::filter(const float* src, float* dst, const Size& size)
{
    if (!prepareFilter(size)) {
        return false;
    }
    // Outside pixels count as 0, so a constant image of 1 drops to about 0.984 along its edges and
    // 0.968 in its corners.
    prim::convolve(src, dst, size.width, size.height, m_kernel2d, 3, 3, prim::Border::Zero);
    return true;
}

bool IppGaussianFilter::filter(float* image, const Size& size)
{
    return filterThroughCopy(m_copyBuffer, image, size, "alloc intermediate buffer fail");
}

void IppGaussianFilter::freeBuffer()
{
    m_copyBuffer.freeBuffer();
    m_preparedSize = {0, 0};
}

}  // namespace quor
