// Resampling engine for single-channel float images.
#include "markwel/CIppResize.h"

#include <cstddef>
#include <utility>

#include "primitives/ResamplePlan.h"

namespace quor {

namespace {

// The interpolations the resampler knows; any other value gives no plan.
bool known(IppiInterpolationType interpolation)
{
    switch (interpolation) {
        case ippNearest:
        case ippLinear:
        case ippCubic:
        case ippLanczos:
        case ippSuper:
            return true;
    }
    return false;
}

}  // namespace

CIppResize::CIppResize(IppiInterpolationType interpolation) : m_interpolation(interpolation) {}

CIppResize::~CIppResize()
{
    Close();
}

namespace {

IppiInterpolationType effectiveInterpolation(IppiInterpolationType interpolation, IppiSize dstSize,
                                             IppiSize srcSize)
{
    if (interpolation == ippSuper && !(dstSize.width < srcSize.width && dstSize.height < srcSize.height)) {
        return ippCubic;
    }
    return interpolation;
}

bool planFits(const prim::ResamplePlan* plan, IppiInterpolationType kind, IppiSize dstSize, IppiSize srcSize)
{
    return plan != nullptr && plan->kind() == kind && plan->srcWidth() == srcSize.width &&
           plan->srcHeight() == srcSize.height && plan->dstWidth() == dstSize.width &&
           plan->dstHeight() == dstSize.height;
}

}  // namespace

std::unique_ptr<prim::ResamplePlan> CIppResize::buildPlan(IppiInterpolationType interpolation,
                                                          IppiSize dstSize, IppiSize srcSize) const
{
    // An unknown interpolation, or a size that cannot be resampled, gives
    // no plan; resizing then does nothing.
    if (!known(interpolation) || srcSize.width <= 0 || srcSize.height <= 0 || dstSize.width <= 0 ||
        dstSize.height <= 0) {
        return nullptr;
    }
    return std::make_unique<prim::ResamplePlan>(interpolation, srcSize.width, srcSize.height, dstSize.width,
                                                dstSize.height, m_cubicB, m_cubicC, m_lanczosLobes);
}

int32_t CIppResize::Init(IppiInterpolationType interpolation, IppiSize dstSize, IppiSize srcSize)
{
    Close();
    interpolation = effectiveInterpolation(interpolation, dstSize, srcSize);
    m_spec = buildPlan(interpolation, dstSize, srcSize);
    m_interpolation = interpolation;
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
    // The plan for these sizes is the current one, or the one before it
    // (the weighting alternates between two size pairs every frame); only
    // a third pair builds a new plan, and the current one is kept as the
    // previous.
    const IppiInterpolationType interpolation = effectiveInterpolation(m_interpolation, dstSize, srcSize);
    const bool knownKind = known(interpolation);
    if (!(knownKind && planFits(m_spec.get(), interpolation, dstSize, srcSize))) {
        if (knownKind && planFits(m_previousSpec.get(), interpolation, dstSize, srcSize)) {
            std::swap(m_spec, m_previousSpec);
        } else {
            std::unique_ptr<prim::ResamplePlan> plan = buildPlan(interpolation, dstSize, srcSize);
            if (m_spec) {
                m_previousSpec = std::move(m_spec);
            }
            m_spec = std::move(plan);
        }
        m_interpolation = interpolation;
        m_srcSize = srcSize;
        m_dstSize = dstSize;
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
    return ResizeBlock(dst, dstSize, dstStep, src, srcSize, srcStep,
                       IppiRect{0, 0, srcSize.width, srcSize.height}, ippBorderRepl, nullptr);
}

void CIppResize::Close()
{
    m_spec.reset();
    m_previousSpec.reset();
}

}  // namespace quor
