// The image-operation implementation on the library's own numeric layer.
#pragma once

#include "markwel/CorrResult.h"
#include "markwel/DenoiseResult.h"
#include "markwel/Export.h"
#include "markwel/ImageOp.h"
#include "markwel/IppCorrelation.h"
#include "markwel/IppLocalMeanFilter.h"
#include "markwel/IppLocalVarianceFilter.h"
#include "markwel/IppLowPassFilter.h"
#include "markwel/IppNVF.h"
#include "markwel/IppSpomfFilter.h"
#include "markwel/IppTilePattern.h"
#include "markwel/IppWienerFilter.h"
#include "markwel/NvfContext.h"

namespace quor {

// Owns one engine per family of operations, by value, each keeping its
// scratch buffers for the last size it saw; after the first frame of a size
// nothing is allocated (resize and rotate build their engine per call).
// reset() frees every buffer. One object belongs to one pattern and one
// thread.
class MARKWEL_API IppImageOp final : public ImageOp {
public:
    IppImageOp();
    IppImageOp(const IppImageOp&) = delete;
    IppImageOp& operator=(const IppImageOp&) = delete;
    ~IppImageOp() override;

    void reset() override;
    bool getWindow(const uint8_t* image, const Size& imageSize, const Rectangle& window,
                   uint8_t* out) override;
    bool setWindow(uint8_t* image, const Size& imageSize, const Rectangle& window,
                   const uint8_t* in) override;
    bool byteToFloat(const uint8_t* src, float* dst, int length) override;
    bool floatToByte(const float* src, uint8_t* dst, int length) override;
    bool addFloat(const float* src, float* srcDst, int length) override;
    bool copyFloat(const float* src, float* dst, int length) override;
    bool normalize(const float* src, float* dst, int length) override;
    bool standardNormalDistribution(float* data, int length) override;
    bool resize(const float* src, const Size& srcSize, float* dst, const Size& dstSize,
                InterpolationType type) override;
    bool tile(const float* src, const Size& srcSize, float* dst, const Size& dstSize,
              PatternTileType type) override;
    bool lowPassFilter(float* data, const Size& size) override;
    bool rotate(float* data, const Size& size, int degree) override;
    bool localMean(const float* src, float* dst, const Size& size) override;
    bool localVariance(const float* src, float* dst, const Size& size) override;
    bool nvf(const float* src, float* dst, const Size& size, float nvfScale, float maxStrength,
             float minStrength) override;
    bool addNoise(float* image, float* pattern, const Size& size) override;
    bool fold(const float* src, const Size& srcSize, float* dst, const Size& dstSize,
              PatternTileType type) override;
    bool deNoise(const float* src, const Size& size, DenoiseResult& result) override;
    bool calcCorrelation(const float* a, const float* b, const Size& size, CorrResult& result) override;

    // Checkerboard re-weighting of a weight map of at least 1280 wide or 720
    // high (pixels with x + y odd); smaller maps are left alone.
    void ditherWeight(float* weight, const Size& size);

    // What the generic imprintRegion does, with the same messages, profiler
    // laps and bytes, but without a float copy of the region: the half-size
    // analysis reads the bytes, and each row is weighted and written back
    // in place.
    bool imprintRegion(uint8_t* plane, const Size& planeSize, const Rectangle& roi,
                       const float* pattern) override;
    // The generic imprintRegionHighBitDepth without a float copy: the
    // halving reads the words, the weights are made at 8-bit scale and the
    // rows are weighted and written back in place.
    bool imprintRegionHighBitDepth(uint16_t* plane, const Size& planeSize, const Rectangle& roi,
                                   const float* pattern, int bitDepth, int low, int high) override;

    const NvfContext& nvfContext() const { return m_nvfContext; }
    const IppTilePattern& tilePattern() const { return m_tilePattern; }
    const IppLowPassFilter& lowPass() const { return m_lowPassFilter; }
    const IppLocalVarianceFilter& localVarianceFilter() const { return m_localVarianceFilter; }

protected:
    // addNoise on a picture of Sample with rows `step` samples apart.
    template <typename Sample>
    bool addWeightedNoise(Sample* image, int step, const Size& size, const float* pattern);

    NvfContext m_nvfContext;
    IppNVF m_nvf;
    IppTilePattern m_tilePattern;
    IppCorrelation m_correlation;
    IppWienerFilter m_wienerFilter;
    IppSpomfFilter m_spomfFilter;
    IppLocalVarianceFilter m_localVarianceFilter;
    IppLocalMeanFilter m_localMeanFilter;
    IppLowPassFilter m_lowPassFilter;
};

}  // namespace quor
