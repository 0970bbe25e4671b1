// Noise visibility function: per-pixel embedding weights of a picture.
#pragma once

#include <cstdint>
#include <memory>

#include "markwel/CIppResize.h"
#include "markwel/Export.h"
#include "markwel/ImageBuffer.h"
#include "markwel/IppLocalVarianceFilter.h"
#include "markwel/IppTypes.h"
#include "markwel/Types.h"

namespace quor {

namespace prim {
class ResamplePlan;
}

// weight = S_tex + (S_flat - S_tex) x NVF, with NVF = 1 / (1 + theta x local
// variance) measured on the half-size picture, theta = nvfScale / the
// largest local variance. The half-size weight map loses its outermost band
// (set to 0, where the variance window reaches outside) and is scaled back
// up to the picture's size.
//
// Owns its variance filter, resizer and two half-size buffers (m_halfBuffer:
// the half-size picture, then the NVF map, then the half-size weights;
// m_varianceBuffer: the local variance, then NVF x (S_flat - S_tex)). They
// are kept while the picture size stays the same, and so are the bilinear
// plans of halfWeights' halving and addWeightedPattern's upscaling. Float
// images without a step are row-major, row step = width. Not thread-safe.
class MARKWEL_API IppNVF {
public:
    IppNVF();
    IppNVF(const IppNVF&) = delete;
    IppNVF& operator=(const IppNVF&) = delete;
    virtual ~IppNVF();

    // Writes the weight map of `src` (size floats) into `dst` (same size).
    // With the Configuration's adaptiveStrength the strengths come from
    // adaptiveStrength() and maxStrength / minStrength are ignored; otherwise
    // they are S_tex and S_flat. A width or height below 2 is refused with
    // "%s ImageBuffer::illegal parameter\n" and
    // "%s fail to allocated resized nvf buffer" (dst untouched).
    bool calc(const float* src, float* dst, const Size& size, float nvfScale, float maxStrength,
              float minStrength);
    // calc() as a plain sequence of whole-array steps (resize, variance,
    // max, x theta, + 1, reciprocal, sum, x k, + S_tex, band, resize): the
    // reference that calc()'s fused passes must match to the bit.
    bool calcReference(const float* src, float* dst, const Size& size, float nvfScale, float maxStrength,
                       float minStrength);
    // The half-size weight map of the picture `src` (rows srcStep samples
    // apart) into halfBuffer(): calc() without its final upscaling, with
    // calc()'s messages and failures. Sample is float, uint8_t or uint16_t;
    // integer samples give the weights of the picture converted to float,
    // bit for bit, without a float copy of it.
    template <typename Sample>
    bool halfWeights(const Sample* src, int srcStep, const Size& size, float nvfScale, float maxStrength,
                     float minStrength);
    // halfWeights of a picture of 16-bit words with `shift` (1 .. 8) bits
    // more than 8: the weights are those of the picture at 8-bit scale (the
    // halved picture divided by 2^shift, exactly), and halfBuffer() then
    // holds them times 2^shift, so that addWeightedPattern adds the pattern
    // at the picture's own scale: the same bits as the 8-bit path's sum
    // times 2^shift.
    bool halfWeightsHighBitDepth(const uint16_t* src, int srcStep, const Size& size, int shift,
                                 float nvfScale, float maxStrength, float minStrength);
    // image[i] = image[i] + weight[i] x pattern[i] on the picture `image`
    // (rows imageStep samples apart; pattern rows size.width apart), weight
    // being the bilinear upscaling of halfBuffer() to `size`: the same bits
    // as calc()'s weight map followed by the two element-wise steps, with
    // the weights made one row at a time. Integer samples are converted to
    // float and back, rounded half to even and saturated to 0 .. maxValue:
    // the samples of converting to float, adding and convert32f8u for
    // bytes. Needs a successful halfWeights() of this size.
    template <typename Sample>
    void addWeightedPattern(Sample* image, int imageStep, const float* pattern, const Size& size,
                            int maxValue = kSampleMax<Sample>);
    // addWeightedPattern on words kept to minValue .. maxValue (a NaN gives
    // minValue).
    void addWeightedPatternInRange(uint16_t* image, int imageStep, const float* pattern, const Size& size,
                                   int minValue, int maxValue);
    // Resizes with the member engine; always true.
    bool resize(const float* src, const Size& srcSize, float* dst, const Size& dstSize,
                IppiInterpolationType interpolation);
    void freeBuffer();

    // The strengths for a texture measure t = 1 - mean NVF: S_tex, S_flat,
    // and the difference S_flat - S_tex that the weights use (both in single
    // precision, each table row's arithmetic fixed to the bit).
    struct Strengths {
        float texture;
        float flat;
        float difference;
    };
    static Strengths adaptiveStrength(float t);

    const ImageBuffer& halfBuffer() const { return m_halfBuffer; }
    const ImageBuffer& varianceBuffer() const { return m_varianceBuffer; }

protected:
    IppLocalVarianceFilter m_varianceFilter;
    CIppResize m_resizer;
    ImageBuffer m_halfBuffer;
    ImageBuffer m_varianceBuffer;

private:
    // The halving of halfWeights into m_halfBuffer.
    template <typename Sample>
    bool halve(const Sample* src, int srcStep, const Size& size);
    // The steps of halfWeights after the halving, on m_halfBuffer.
    bool weightHalfPicture(float nvfScale, float maxStrength, float minStrength);
    // Builds m_upscalePlan for halfBuffer() -> size if needed; false when
    // either size is empty.
    bool prepareUpscalePlan(const Size& size);

    std::unique_ptr<prim::ResamplePlan> m_upscalePlan;
    std::unique_ptr<prim::ResamplePlan> m_halvingPlan;  // halfWeights' halving
};

}  // namespace quor
