// Grey-level dilation with a 3 x 3 cross.
#include "markwel/IppDilationFilter.h"

#include <cstdio>

#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "primitives/BorderFilter.h"
#include "primitives/VectorOps.h"

namespace quor {

// Replaces each pixel by the largest value under a 3 x 3 cross, from src to dst or in place by way
// of m_copyBuffer. Each src-to-dst run validates the size and records it in m_preparedSize.
IppDilationFilter::IppDilationFilter() : m_mask{0, 1, 0, 1, 1, 1, 0, 1, 0} {}

IppDilationFilter::~IppDilationFilter()
{
    IppDilationFilter::freeBuffer();
}

bool IppDilationFilter::prepareFilter(const Size& size)
{
    if (size.width <= 0 || size.height <= 0) {
        Log(LogLevel::Error, "%s illegal argument\n", kErrorMarker);
        return false;
    }
    // Recorded for preparedSize() only; no run is shortened when the size repeats.
    m_preparedSize = size;
    return true;
}

bool IppDilationFilter::filter(const float* src, float* dst, const Size& size)
{
    if (!prepareFilter(size)) {
        return false;
    }
    // The cross of m_mask is what dilateCross applies.
    prim::dilateCross(src, dst, size.width, size.height, prim::Border::Replicate);
    return true;
}

bool IppDilationFilter::filter(float* image, const Size& size)
{
    // The source has to be a copy: written in place, a raised pixel would be read again by its
    // neighbours and the maximum would spread.
    return filterThroughCopy(m_copyBuffer, image, size, "alloc intermediate buffer fail");
}

void IppDilationFilter::freeBuffer()
{
    m_copyBuffer.freeBuffer();
    m_preparedSize = {0, 0};
}

}  // namespace quor
