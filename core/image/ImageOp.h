// The image-operation interface: every numeric step on pictures and
// patterns goes through it.
#pragma once

#include <cstdint>

#include "markwel/Export.h"
#include "markwel/Types.h"

namespace quor {

class DenoiseResult;
struct CorrResult;

// Images are single-channel and row-major with rows back to back (row step =
// width): bytes for luma, single-precision floats for everything else.
// Lengths are element counts. Implementations keep scratch buffers between
// calls, so an object must not be shared between threads.
class MARKWEL_API ImageOp {
public:
    virtual ~ImageOp();

    // Frees every scratch buffer; the next call that needs one rebuilds it.
    virtual void reset() = 0;
    // `out` holds window width x height bytes. The window must lie inside
    // the image; one that does not is refused without touching memory.
    virtual bool getWindow(const uint8_t* image, const Size& imageSize, const Rectangle& window,
                           uint8_t* out) = 0;
    virtual bool setWindow(uint8_t* image, const Size& imageSize, const Rectangle& window,
                           const uint8_t* in) = 0;
    virtual bool byteToFloat(const uint8_t* src, float* dst, int length) = 0;
    // Rounds to nearest, ties to even, then saturates to 0 .. 255.
    virtual bool floatToByte(const float* src, uint8_t* dst, int length) = 0;
    virtual bool addFloat(const float* src, float* srcDst, int length) = 0;
    virtual bool copyFloat(const float* src, float* dst, int length) = 0;
    // dst = src scaled to unit Euclidean length; src and dst differ.
    virtual bool normalize(const float* src, float* dst, int length) = 0;
    // In place: zero mean, unit standard deviation (divisor length - 1).
    virtual bool standardNormalDistribution(float* data, int length) = 0;
    virtual bool resize(const float* src, const Size& srcSize, float* dst, const Size& dstSize,
                        InterpolationType type) = 0;
    virtual bool tile(const float* src, const Size& srcSize, float* dst, const Size& dstSize,
                      PatternTileType type) = 0;
    virtual bool lowPassFilter(float* data, const Size& size) = 0;
    virtual bool rotate(float* data, const Size& size, int degree) = 0;
    virtual bool localMean(const float* src, float* dst, const Size& size) = 0;
    virtual bool localVariance(const float* src, float* dst, const Size& size) = 0;
    virtual bool nvf(const float* src, float* dst, const Size& size, float nvfScale, float maxStrength,
                     float minStrength) = 0;
    // image += weight x pattern, the weight from the noise visibility
    // function of `image`. `pattern` is read only.
    virtual bool addNoise(float* image, float* pattern, const Size& size) = 0;
    // addNoise on `roi` of the 8-bit plane (row step = planeSize.width):
    // the region converted to float, addNoise, and converted back with
    // floatToByte. A refused weighting leaves the bytes as they were and
    // returns false; so does a region outside the plane ("%s window outside
    // image"). pattern holds roi.width x roi.height floats, row step
    // roi.width. Implementations may do it without the float copy, with the
    // same bytes.
    virtual bool imprintRegion(uint8_t* plane, const Size& planeSize, const Rectangle& roi,
                               const float* pattern);
    virtual bool fold(const float* src, const Size& srcSize, float* dst, const Size& dstSize,
                      PatternTileType type) = 0;
    virtual bool deNoise(const float* src, const Size& size, DenoiseResult& result) = 0;
    virtual bool calcCorrelation(const float* a, const float* b, const Size& size, CorrResult& result) = 0;
    // imprintRegion on a plane of 16-bit words with bitDepth (9 .. 16)
    // significant bits: addNoise sees the region at 8-bit scale (divided by
    // s = 2^(bitDepth - 8)) and the weighted pattern is added times s; the
    // results are rounded half to even and kept to low .. high. The same
    // messages and refusals as imprintRegion (a depth outside 9 .. 16 or
    // low > high counts as a region outside the plane); a refused weighting
    // leaves the samples as they were. Implementations may do it without
    // the float copy, with the same samples.
    virtual bool imprintRegionHighBitDepth(uint16_t* plane, const Size& planeSize, const Rectangle& roi,
                                           const float* pattern, int bitDepth, int low, int high);
};

}  // namespace quor
