// Phase-only whitening of a real image through its half spectrum.
#include "markwel/IppSpomfFilter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "primitives/DetectPrimitives.h"
#include "primitives/FourierPlan.h"

namespace quor {

void IppSpomfFilter::AlignedDelete::operator()(void* p) const
{
    AlignedFree()(p);
}

IppSpomfFilter::IppSpomfFilter() = default;

IppSpomfFilter::~IppSpomfFilter()
{
    IppSpomfFilter::freeBuffer();
}

bool IppSpomfFilter::getOrder2(int x, int& order) const
{
    if (x <= 0) {
        // log10 has no finite value here; no power of two is below 1.
        order = 0;
        return false;
    }
    const double quotient = std::log10(static_cast<double>(x)) / 0.3010299956639812;
    order = static_cast<int>(quotient);
    return static_cast<double>(order) == quotient;
}

std::unique_ptr<FourierPlan> IppSpomfFilter::allocFFTSpec(const Size& size)
{
    int orderX = 0;
    int orderY = 0;
    if (!getOrder2(size.width, orderX) || !getOrder2(size.height, orderY)) {
        Log(LogLevel::Error, "%s alloc spec fail, sizeSpec=%d\n", kErrorMarker, 0);
        return nullptr;
    }
    return allocDFTSpec(size);
}

std::unique_ptr<FourierPlan> IppSpomfFilter::allocDFTSpec(const Size& size)
{
    // The transform plan object holds the plans and the transforms' work image.
    // Even widths take the packed layout, which transforms half as many
    // complex values per row; odd widths the half spectrum.
    const FourierPlan::Layout layout =
        size.width % 2 == 0 ? FourierPlan::Layout::Packed : FourierPlan::Layout::HalfSpectrum;
    std::unique_ptr<FourierPlan> plan = FourierPlan::create(size, layout);
    if (!plan) {
        const size_t bytes =
            static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * sizeof(float);
        Log(LogLevel::Error, "%s alloc spec fail, sizeSpec=%d\n", kErrorMarker,
            static_cast<int>(std::min<size_t>(bytes, INT32_MAX)));
    }
    return plan;
}

bool IppSpomfFilter::prepareSpec(const Size& size)
{
    if (size.width <= 0 || size.height <= 0) {
        Log(LogLevel::Error, "%s invalid argument\n", kErrorMarker);
        return false;
    }
    if (size == m_preparedSize) {
        return true;
    }
    freeSpec();
    int orderX = 0;
    int orderY = 0;
    const bool fast = getOrder2(size.width, orderX) && getOrder2(size.height, orderY);
    if (fast) {
        m_fftSpec = allocFFTSpec(size);
    } else {
        m_dftSpec = allocDFTSpec(size);
    }
    const FourierPlan* plan = fast ? m_fftSpec.get() : m_dftSpec.get();
    if (plan == nullptr) {
        freeSpec();
        return false;
    }
    m_step = plan->spectrumWidth() * 8;
    m_spectrum.reset(AlignedAllocateComplex(plan->spectrumLength()));
    m_phaseSpectrum.reset(AlignedAllocateComplex(plan->spectrumLength()));
    if (!m_spectrum || !m_phaseSpectrum) {
        freeSpec();
        return false;
    }
    m_preparedSize = size;
    return true;
}

void IppSpomfFilter::freeSpec()
{
    m_fftSpec.reset();
    m_dftSpec.reset();
    m_spectrum.reset();
    m_phaseSpectrum.reset();
    m_step = 0;
    m_preparedSize = {0, 0};
}

bool IppSpomfFilter::filter(const float* src, float* dst, const Size& size)
{
    if (!prepareSpec(size)) {
        Log(LogLevel::Error, "%s prepare filter spec fail\n", kErrorMarker);
        return false;
    }
    FourierPlan& plan = m_fftSpec ? *m_fftSpec : *m_dftSpec;
    const size_t n = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
    // The inverse transform's division by n is applied to the unit phases
    // before it (the transform is linear), which saves a pass over dst.
    const float gain = 1.0f / static_cast<float>(n);
    if (plan.layout() == FourierPlan::Layout::Packed) {
        // In place: the packed spectrum becomes the packed unit-phase
        // spectrum. The packed inverse is scaled by height x width / 2 =
        // n / 2, so the unit phases carry 2 / n.
        plan.forwardPacked(src, m_spectrum.get());
        prim::packedUnitPhase(m_spectrum.get(), size.height, plan.packedWidth(), plan.twiddles(),
                              2.0f * gain);
        plan.inversePacked(m_spectrum.get(), dst);
        return true;
    }
    plan.forward(src, m_spectrum.get());
    prim::unitPhase(m_spectrum.get(), m_phaseSpectrum.get(), plan.spectrumLength(), gain);
    plan.inverse(m_phaseSpectrum.get(), dst);
    return true;
}

void IppSpomfFilter::freeBuffer()
{
    freeSpec();
}

}  // namespace quor
