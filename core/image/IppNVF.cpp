// Noise visibility weights: half-size texture analysis, the adaptive
// strength table, and the weight map at full size.
#include "markwel/IppNVF.h"

#include <cstdio>

#include "markwel/Configuration.h"
#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "primitives/ResamplePlan.h"
#include "primitives/VectorOps.h"

namespace quor {

namespace {

// One linear row of the table: start + (t - low) x slope / (high - low).
// t - low and high - low are single precision (float bounds), the rest is
// double, narrowed once at the end.
float Interpolate(float t, float low, float high, double start, double slope)
{
    const double offset = static_cast<double>(t - low);
    const double span = static_cast<double>(high - low);
    return static_cast<float>(offset * slope / span + start);
}

}  // namespace

IppNVF::IppNVF() = default;

IppNVF::~IppNVF()
{
    freeBuffer();
}

IppNVF::Strengths IppNVF::adaptiveStrength(float t)
{
    // Bounds below 0.5 are compared in double, 0.5 in single precision;
    // the end rows carry their difference as a constant of its own.
    const double td = static_cast<double>(t);
    Strengths s{3.0f, 0.0f, 0.0f};
    if (td < 0.025) {
        return {3.0f, 0.2f, -2.8f};
    }
    if (td < 0.05) {
        s.flat = Interpolate(t, 0.025f, 0.05f, 0.3, 0.1);
    } else if (td < 0.09) {
        s.flat = Interpolate(t, 0.05f, 0.09f, 0.4, 0.1);
    } else if (td < 0.15) {
        s.flat = Interpolate(t, 0.09f, 0.15f, 0.5, 0.2);
    } else if (td < 0.3) {
        s.flat = Interpolate(t, 0.15f, 0.3f, 0.7, 0.2);
    } else if (td < 0.35) {
        s.flat = Interpolate(t, 0.3f, 0.35f, 0.9, 0.2);
    } else if (t < 0.5f) {
        const double d = static_cast<double>(t - 0.35f) * 0.2 / static_cast<double>(0.5f - 0.35f);
        s.texture = static_cast<float>(3.0 + d);
        s.flat = static_cast<float>(d + 1.1);
    } else {
        return {3.4f, 1.3f, -2.1f};
    }
    s.difference = s.flat - s.texture;
    return s;
}

bool IppNVF::resize(const float* src, const Size& srcSize, float* dst, const Size& dstSize,
                    IppiInterpolationType interpolation)
{
    m_resizer.m_interpolation = interpolation;
    m_resizer.ResizeImage(dst, {dstSize.width, dstSize.height}, dstSize.width, src,
                          {srcSize.width, srcSize.height}, srcSize.width);
    return true;
}

template <typename Sample>
bool IppNVF::halfWeights(const Sample* src, int srcStep, const Size& size, float nvfScale, float maxStrength,
                         float minStrength)
{
    return halve(src, srcStep, size) && weightHalfPicture(nvfScale, maxStrength, minStrength);
}

bool IppNVF::halfWeightsHighBitDepth(const uint16_t* src, int srcStep, const Size& size, int shift,
                                     float nvfScale, float maxStrength, float minStrength)
{
    if (!halve(src, srcStep, size)) {
        return false;
    }
    // Powers of two: both products are exact, so the weighting sees what
    // it sees of the 8-bit picture and the upscaled weight times the
    // pattern is the 8-bit one times 2^shift, bit for bit.
    const float scale = static_cast<float>(1 << shift);
    const int n = m_halfBuffer.size().width * m_halfBuffer.size().height;
    prim::mulC(m_halfBuffer.data(), 1.0f / scale, m_halfBuffer.data(), n);
    if (!weightHalfPicture(nvfScale, maxStrength, minStrength)) {
        return false;
    }
    prim::mulC(m_halfBuffer.data(), scale, m_halfBuffer.data(), n);
    return true;
}

template <typename Sample>
bool IppNVF::halve(const Sample* src, int srcStep, const Size& size)
{
    const Size half{size.width >> 1, size.height >> 1};
    if (!m_halfBuffer.prepare(half) || !m_varianceBuffer.prepare(half)) {
        Log(LogLevel::Error, "%s fail to allocated resized nvf buffer", kErrorMarker);
        return false;
    }
    // The bilinear plan resize() builds for this size pair, fed with the
    // source rows.
    const prim::ResamplePlan* plan = m_halvingPlan.get();
    if (plan == nullptr || plan->srcWidth() != size.width || plan->srcHeight() != size.height ||
        plan->dstWidth() != half.width || plan->dstHeight() != half.height) {
        m_halvingPlan = std::make_unique<prim::ResamplePlan>(ippLinear, size.width, size.height, half.width,
                                                             half.height, m_resizer.m_cubicB,
                                                             m_resizer.m_cubicC, m_resizer.m_lanczosLobes);
    }
    m_halvingPlan->run(src, srcStep, m_halfBuffer.data(), half.width);
    return true;
}

template bool IppNVF::halfWeights<float>(const float*, int, const Size&, float, float, float);
template bool IppNVF::halfWeights<uint8_t>(const uint8_t*, int, const Size&, float, float, float);
template bool IppNVF::halfWeights<uint16_t>(const uint16_t*, int, const Size&, float, float, float);

bool IppNVF::weightHalfPicture(float nvfScale, float maxStrength, float minStrength)
{
    const Size half = m_halfBuffer.size();
    const int n = half.width * half.height;
    float* halfData = m_halfBuffer.data();
    float* variance = m_varianceBuffer.data();

    if (!m_varianceFilter.filter(halfData, variance, half)) {
        Log(LogLevel::Error, "%s fail to calculate local variance\n", kErrorMarker);
        return false;
    }

    // The steps of calcReference, with the element-wise ones fused: NVF and
    // its sum in one pass, the blend in another. m_varianceBuffer keeps the
    // variance until the NVF is made, then NVF x k, as in the reference.
    const float maxVariance = prim::max(variance, n);
    float sum = 0.0f;
    if (static_cast<double>(maxVariance) < 1e-5) {
        prim::set(1.0f, halfData, n);
        sum = prim::sum(halfData, n);
    } else {
        const float theta = nvfScale / maxVariance;
        sum = prim::visibilityAndSum(variance, theta, halfData, n);
        // The reference leaves 1 + theta x variance here; the blend below
        // overwrites it before anyone can look.
    }

    float texture = maxStrength;
    float difference = minStrength - maxStrength;
    if (Configuration::getInstance()->adaptiveStrength) {
        const float mean = sum / static_cast<float>(n);
        const Strengths s = adaptiveStrength(1.0f - mean);
        texture = s.texture;
        difference = s.difference;
    }

    prim::mulCAddC(halfData, difference, texture, variance, halfData, n);
    IFilter::fixBorder(halfData, half, m_varianceFilter.kernelSize(), m_varianceFilter.borderType(), 0.0f);
    return true;
}

bool IppNVF::calc(const float* src, float* dst, const Size& size, float nvfScale, float maxStrength,
                  float minStrength)
{
    if (!halfWeights(src, size.width, size, nvfScale, maxStrength, minStrength)) {
        return false;
    }
    resize(m_halfBuffer.data(), m_halfBuffer.size(), dst, size, ippLinear);
    return true;
}

template <typename Sample>
void IppNVF::addWeightedPattern(Sample* image, int imageStep, const float* pattern, const Size& size,
                                int maxValue)
{
    if (prepareUpscalePlan(size)) {
        m_upscalePlan->runMultiplyAdd(m_halfBuffer.data(), m_halfBuffer.size().width, pattern, size.width,
                                      image, imageStep, maxValue);
    }
}

void IppNVF::addWeightedPatternInRange(uint16_t* image, int imageStep, const float* pattern, const Size& size,
                                       int minValue, int maxValue)
{
    if (prepareUpscalePlan(size)) {
        m_upscalePlan->runMultiplyAdd(m_halfBuffer.data(), m_halfBuffer.size().width, pattern, size.width,
                                      image, imageStep, maxValue, minValue);
    }
}

template void IppNVF::addWeightedPattern<float>(float*, int, const float*, const Size&, int);
template void IppNVF::addWeightedPattern<uint8_t>(uint8_t*, int, const float*, const Size&, int);
template void IppNVF::addWeightedPattern<uint16_t>(uint16_t*, int, const float*, const Size&, int);

bool IppNVF::prepareUpscalePlan(const Size& size)
{
    const Size half = m_halfBuffer.size();
    if (half.width <= 0 || half.height <= 0 || size.width <= 0 || size.height <= 0) {
        return false;
    }
    // The plan calc()'s resizer builds for this size pair, kept here so that
    // the weights can be made row by row.
    const prim::ResamplePlan* plan = m_upscalePlan.get();
    if (plan == nullptr || plan->srcWidth() != half.width || plan->srcHeight() != half.height ||
        plan->dstWidth() != size.width || plan->dstHeight() != size.height) {
        m_upscalePlan = std::make_unique<prim::ResamplePlan>(ippLinear, half.width, half.height, size.width,
                                                             size.height, m_resizer.m_cubicB,
                                                             m_resizer.m_cubicC, m_resizer.m_lanczosLobes);
    }
    return true;
}

bool IppNVF::calcReference(const float* src, float* dst, const Size& size, float nvfScale, float maxStrength,
                           float minStrength)
{
    const Size half{size.width >> 1, size.height >> 1};
    if (!m_halfBuffer.prepare(half) || !m_varianceBuffer.prepare(half)) {
        Log(LogLevel::Error, "%s fail to allocated resized nvf buffer", kErrorMarker);
        return false;
    }
    const int n = half.width * half.height;
    float* halfData = m_halfBuffer.data();
    float* variance = m_varianceBuffer.data();

    resize(src, size, halfData, half, ippLinear);
    if (!m_varianceFilter.filter(halfData, variance, half)) {
        Log(LogLevel::Error, "%s fail to calculate local variance\n", kErrorMarker);
        return false;
    }

    // NVF = 1 / (1 + theta x variance); a picture without variance is flat
    // everywhere.
    const float maxVariance = prim::max(variance, n);
    if (static_cast<double>(maxVariance) < 1e-5) {
        prim::set(1.0f, halfData, n);
    } else {
        const float theta = nvfScale / maxVariance;
        prim::mulC(variance, theta, halfData, n);
        prim::addC(halfData, 1.0f, variance, n);
        prim::thresholdLTInv(variance, halfData, n, 0.0f);
    }

    float texture = maxStrength;
    float difference = minStrength - maxStrength;
    if (Configuration::getInstance()->adaptiveStrength) {
        const float mean = prim::sum(halfData, n) / static_cast<float>(n);
        const Strengths s = adaptiveStrength(1.0f - mean);
        texture = s.texture;
        difference = s.difference;
    }

    // weight = S_tex + (S_flat - S_tex) x NVF, without its outermost band.
    prim::mulC(halfData, difference, variance, n);
    prim::addC(variance, texture, halfData, n);
    IFilter::fixBorder(halfData, half, m_varianceFilter.kernelSize(), m_varianceFilter.borderType(), 0.0f);

    resize(halfData, half, dst, size, ippLinear);
    return true;
}

void IppNVF::freeBuffer()
{
    m_varianceFilter.freeBuffer();
    m_halfBuffer.freeBuffer();
    m_varianceBuffer.freeBuffer();
    m_resizer.Close();
    m_upscalePlan.reset();
    m_halvingPlan.reset();
}

}  // namespace quor
