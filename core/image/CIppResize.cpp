// Resampling engine for single-channel float images.
#include "markwel/CIppResize.h"

#include <cstddef>

#include "primitives/ResamplePlan.h"

namespace quor {

namespace {

bool toKind(IppiInterpolationType interpolation, prim::ResampleKind& kind)
{
    switch (interpolation) {
    case ippNearest:
        kind = prim::ResampleKind::Nearest;
        return true;
    case ippLinear:
        kind = prim::ResampleKind::Linear;
        return true;
    case ippCubic:
        kind = prim::ResampleKind::Cubic;
        return true;
    case ippLanczos:
        kind = prim::ResampleKind::Lanczos;
        return true;
    case ippSuper:
        kind = prim::ResampleKind::Super;
        return true;
    }
    return false;
}

}  // namespace

CIppResize::CIppResize(IppiInterpolationType interpolation) : m_interpolation(interpolation) {}

CIppResize::~CIppResize() { Close(); }

int32_t CIppResize::Init(IppiInterpolationType interpolation, IppiSize dstSize, IppiSize srcSize)
{
    Close();
    if (interpolation == ippSuper && !(dstSize.width < srcSize.width && dstSize.height < srcSize.height)) {
        interpolation = ippCubic;
    }
    prim::ResampleKind kind{};
    // An unknown interpolation, or a size that cannot be resampled, leaves
    // the engine without a plan; resizing then does nothing.
    if (toKind(interpolation, kind) && srcSize.width > 0 && srcSize.height > 0 && dstSize.width > 0 &&
        dstSize.height > 0) {
        m_spec = std::make_unique<prim::ResamplePlan>(kind, srcSize.width, srcSize.height, dstSize.width,
                                                      dstSize.height, m_cubicB, m_cubicC, m_lanczosLobes);
    }
    m_interpolation = interpolation;
    m_specInterpolation = interpolation;
    m_srcSize = srcSize;
    m_dstSize = dstSize;
    return 0;
}

int32_t CIppResize::ResizeBlock(float* dst, IppiSize dstSize, int dstStep, const float* src, IppiSize srcSize,
                                int srcStep, IppiRect srcRect, IppiBorderType border, uint8_t* buffer)
{
    (void)border;  // the edge is always replicated
    (void)buffer;  // the plan carries all the memory a resize needs
    if (src == nullptr || dst == nullptr) {
        return -1;
    }
    if (!(m_spec && m_dstSize == dstSize && m_srcSize == srcSize && m_specInterpolation == m_interpolation)) {
        Init(m_interpolation, dstSize, srcSize);
    }
    if (m_spec) {
        const float* start = src + srcRect.x + static_cast<ptrdiff_t>(srcRect.y) * srcStep;
        m_spec->run(start, srcStep, dst, dstStep);
    }
    return 0;
}

int32_t CIppResize::ResizeImage(float* dst, IppiSize dstSize, int dstStep, const float* src, IppiSize srcSize,
                                int srcStep)
{
    if (src == nullptr || dst == nullptr) {
        return -1;
    }
    return ResizeBlock(dst, dstSize, dstStep, src, srcSize, srcStep, IppiRect{0, 0, srcSize.width, srcSize.height},
                       ippBorderRepl, nullptr);
}

void CIppResize::Close() { m_spec.reset(); }

}  // namespace quor
