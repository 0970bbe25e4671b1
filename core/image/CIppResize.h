// Resampling engine for single-channel float images, kept per size pair.
#pragma once

#include <cstdint>
#include <memory>

#include "markwel/Export.h"
#include "markwel/IppTypes.h"

namespace quor {

namespace prim {
class ResamplePlan;
}

// Holds the precomputed per-axis taps and weights for the last two pairs of
// sizes (with their interpolation) and reuses them while calls come with
// those pairs. Images are row-major floats; steps are in elements.
// Samples outside the source repeat the nearest edge pixel; pixel centres are
// aligned (xs = (xd + 0.5) * Ws / Wd - 0.5). Owned by one caller, not
// thread-safe.
class MARKWEL_API CIppResize {
public:
    explicit CIppResize(IppiInterpolationType interpolation = ippSuper);
    CIppResize(const CIppResize&) = delete;
    CIppResize& operator=(const CIppResize&) = delete;
    virtual ~CIppResize();

    // Builds the plan for these sizes (destination first). Super-sampling
    // only reduces: unless the destination is strictly smaller in both
    // directions it is replaced by ippCubic, and the substitute is stored.
    // Returns 0.
    int32_t Init(IppiInterpolationType interpolation, IppiSize dstSize, IppiSize srcSize);
    // Resizes the srcSize block of `src` that starts at srcRect.x, srcRect.y
    // into the whole destination. `buffer` is accepted for the interface and
    // not needed. -1 for a null image; 0 otherwise (a size of 0 or below
    // leaves the destination untouched).
    int32_t ResizeBlock(float* dst, IppiSize dstSize, int dstStep, const float* src, IppiSize srcSize,
                        int srcStep, IppiRect srcRect, IppiBorderType border, uint8_t* buffer);
    int32_t ResizeImage(float* dst, IppiSize dstSize, int dstStep, const float* src, IppiSize srcSize,
                        int srcStep);
    // Drops the plans; the recorded sizes stay.
    void Close();

    IppiInterpolationType m_interpolation;
    float m_cubicB = 1.0f;
    float m_cubicC = 0.0f;
    int32_t m_lanczosLobes = 3;

protected:
    std::unique_ptr<prim::ResamplePlan> buildPlan(IppiInterpolationType interpolation, IppiSize dstSize,
                                                  IppiSize srcSize) const;

    // The taps and weights for m_srcSize -> m_dstSize, null when none,
    // and the plan of the size pair used before it.
    std::unique_ptr<prim::ResamplePlan> m_spec;
    std::unique_ptr<prim::ResamplePlan> m_previousSpec;
    IppiSize m_srcSize{0, 0};
    IppiSize m_dstSize{0, 0};
};

}  // namespace quor
