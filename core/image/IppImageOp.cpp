// The image-operation implementation on the library's own numeric layer.
#include "markwel/IppImageOp.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "markwel/CIppResize.h"
#include "markwel/Configuration.h"
#include "markwel/IppRotate.h"
#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "markwel/Profiler.h"
#include "primitives/ImageRegion.h"
#include "primitives/VectorOps.h"

namespace quor {

namespace {

// A window lies inside the image when it starts inside and its far edges do
// not pass the image's; computed in 64 bits so that no sum overflows.
bool windowInside(const Size& imageSize, const Rectangle& window)
{
    // Negative sizes are refused first, since a negative width would let the sum below pass. An
    // empty window is accepted even on the far edge: in an image 10 wide, x = 10 with width 0
    // gives 10 and passes, while x = 8 with width 3 gives 11 and fails.
    if (imageSize.width < 0 || imageSize.height < 0 || window.x < 0 || window.y < 0 || window.width < 0 ||
        window.height < 0) {
        return false;
    }
    return static_cast<int64_t>(window.x) + window.width <= imageSize.width &&
           static_cast<int64_t>(window.y) + window.height <= imageSize.height;
}

// Shared by getWindow() and setWindow(). A null pointer is reported with the same message as a
// window that does not fit.
bool checkWindow(const void* image, const Size& imageSize, const Rectangle& window, const void* buffer)
{
    if (image == nullptr || buffer == nullptr || !windowInside(imageSize, window)) {
        Log(LogLevel::Error, "%s window outside image\n", kErrorMarker);
        return false;
    }
    return true;
}

IppiSize toIpp(const Size& size)
{
    return IppiSize{size.width, size.height};
}

}  // namespace

IppImageOp::IppImageOp() = default;

IppImageOp::~IppImageOp() = default;

// The engines stay usable, as only their buffers go. A new member engine with scratch memory needs
// its line here; resize() and rotate() build their engines per call and so have nothing to free.
void IppImageOp::reset()
{
    m_nvfContext.freeBuffer();
    m_nvf.freeBuffer();
    m_tilePattern.freeBuffer();
    m_correlation.freeBuffer();
    m_wienerFilter.freeBuffer();
    m_spomfFilter.freeBuffer();
    m_localMeanFilter.freeBuffer();
    m_localVarianceFilter.freeBuffer();
    m_lowPassFilter.freeBuffer();
}

bool IppImageOp::getWindow(const uint8_t* image, const Size& imageSize, const Rectangle& window, uint8_t* out)
{
    if (!checkWindow(image, imageSize, window, out)) {
        return false;
    }
    // The row offset is widened before the multiplication so that a large image does not overflow
    // int. With a width of 100, the window at x = 5, y = 2 starts at byte 205.
    const uint8_t* start = image + static_cast<ptrdiff_t>(window.y) * imageSize.width + window.x;
    // The output rows are packed, window.width bytes apart, so out needs window.width x
    // window.height bytes.
    prim::copyRegion8u(start, imageSize.width, out, window.width, window.width, window.height);
    return true;
}

bool IppImageOp::setWindow(uint8_t* image, const Size& imageSize, const Rectangle& window, const uint8_t* in)
{
    if (!checkWindow(image, imageSize, window, in)) {
        return false;
    }
    uint8_t* start = image + static_cast<ptrdiff_t>(window.y) * imageSize.width + window.x;
    // The mirror of getWindow(): the packed rows of in go back at the image's row step, and pixels
    // outside the window keep their values.
    prim::copyRegion8u(in, window.width, start, imageSize.width, window.width, window.height);
    return true;
}

bool IppImageOp::byteToFloat(const uint8_t* src, float* dst, int length)
{
    // The pointers and the length go on unchecked and the result is the constant true, so the
    // caller must supply arrays that hold length elements. The same goes for the next three
    // methods.
    prim::convert8u32f(src, dst, length);
    return true;
}

bool IppImageOp::floatToByte(const float* src, uint8_t* dst, int length)
{
    prim::convert32f8u(src, dst, length);
    return true;
}

bool IppImageOp::addFloat(const float* src, float* srcDst, int length)
{
    // The sum is left in srcDst; src is only read.
    prim::addInPlace(src, srcDst, length);
    return true;
}

bool IppImageOp::copyFloat(const float* src, float* dst, int length)
{
    prim::copy(src, dst, length);
    return true;
}

bool IppImageOp::normalize(const float* src, float* dst, int length)
{
    if (length <= 0) {
        return true;
    }
    // No guard for a zero vector: its scale is +infinity and every element
    // becomes NaN, which is what the callers expect to see.
    const float s = prim::dotProduct(src, src, length);
    // Divides by the Euclidean length: {3, 4} has the dot product 25 and the length 5, so the
    // scale is 0.2 and the result {0.6, 0.8}.
    const float n = std::sqrt(s);
    const float scale = 1.0f / n;
    // dst is filled with the scale before src is multiplied in, so the two must be different
    // arrays; with the same one, src would be lost before it is read.
    prim::set(scale, dst, length);
    prim::mulInPlace(src, dst, length);
    return true;
}

bool IppImageOp::standardNormalDistribution(float* data, int length)
{
    if (length <= 0) {
        return true;
    }
    const float m = prim::mean(data, length);
    // The mean is removed before the deviation is tested, so nearly constant data still comes back
    // centred: {5, 5, 5} becomes {0, 0, 0}.
    prim::subCInPlace(m, data, length);
    const float sd = prim::stdDev(data, length);
    // Dividing by a deviation this small would blow rounding noise up to full scale, or divide by
    // zero. It counts as success, not as an error.
    if (static_cast<double>(sd) < 1e-5) {
        return true;
    }
    prim::divCInPlace(sd, data, length);
    return true;
}

bool IppImageOp::resize(const float* src, const Size& srcSize, float* dst, const Size& dstSize,
                        InterpolationType type)
{
    // Cubic is set in advance, so an unknown type is still resized after the notice.
    IppiInterpolationType interpolation = ippCubic;
    switch (type) {
        case InterpolationNearest:
            interpolation = ippNearest;
            break;
        case InterpolationLinear:
            interpolation = ippLinear;
            break;
        case InterpolationCubic:
            interpolation = ippCubic;
            break;
        case InterpolationLanczos:
            interpolation = ippLanczos;
            break;
        case InterpolationSuper:
            interpolation = ippSuper;
            break;
        default:
            Log(LogLevel::Notice, "unhandled interpolation type, use ippCubic\n");
            break;
    }
    CIppResize engine(interpolation);
    // Each row step equals the picture's width, so both pictures must be packed without padding.
    engine.ResizeImage(dst, toIpp(dstSize), dstSize.width, src, toIpp(srcSize), srcSize.width);
    return true;
}

bool IppImageOp::tile(const float* src, const Size& srcSize, float* dst, const Size& dstSize,
                      PatternTileType type)
{
    // Uses the same m_tilePattern engine as fold().
    return m_tilePattern.tile(src, srcSize, dst, dstSize, type);
}

bool IppImageOp::lowPassFilter(float* data, const Size& size)
{
    // Works in place through the filter's own copy buffer; pixels outside the image count as 0,
    // which darkens the border.
    return m_lowPassFilter.filter(data, size);
}

bool IppImageOp::rotate(float* data, const Size& size, int degree)
{
    IppRotate rotation;
    return rotation.rotate(data, size, degree);
}

bool IppImageOp::localMean(const float* src, float* dst, const Size& size)
{
    // src and dst must not overlap, because the convolution reads neighbours of pixels it has
    // already written.
    return m_localMeanFilter.filter(src, dst, size);
}

bool IppImageOp::localVariance(const float* src, float* dst, const Size& size)
{
    return m_localVarianceFilter.filter(src, dst, size);
}

bool IppImageOp::nvf(const float* src, float* dst, const Size& size, float nvfScale, float maxStrength,
                     float minStrength)
{
    // Takes the strengths from the caller, whereas addWeightedNoise() reads them from the
    // Configuration. Both run on the same m_nvf.
    return m_nvf.calc(src, dst, size, nvfScale, maxStrength, minStrength);
}

bool IppImageOp::addNoise(float* image, float* pattern, const Size& size)
{
    // The image is a packed float picture, so its row step is its width. It is changed in place
    // and the pattern is only read.
    return addWeightedNoise(image, size.width, size, pattern);
}

bool IppImageOp::imprintRegion(uint8_t* plane, const Size& planeSize, const Rectangle& roi,
                               const float* pattern)
{
    if (plane == nullptr || pattern == nullptr || !windowInside(planeSize, roi)) {
        Log(LogLevel::Error, "%s window outside image\n", kErrorMarker);
        return false;
    }
    const int step = planeSize.width;
    uint8_t* start = plane + static_cast<ptrdiff_t>(roi.y) * step + roi.x;
    // The step is that of the whole plane but the size is that of the region, so the pattern is
    // laid out for the region and starts at its top left corner.
    return addWeightedNoise(start, step, {roi.width, roi.height}, pattern);
}

bool IppImageOp::imprintRegionHighBitDepth(uint16_t* plane, const Size& planeSize, const Rectangle& roi,
                                           const float* pattern, int bitDepth, int low, int high)
{
    // Accepts depths of 9 to 16 bits and an output range that fits a 16-bit sample; low may equal
    // high. All of this is tested before the plane is touched.
    if (plane == nullptr || pattern == nullptr || bitDepth < 9 || bitDepth > 16 || low < 0 || low > high ||
        high > 65535 || !windowInside(planeSize, roi)) {
        Log(LogLevel::Error, "%s window outside image\n", kErrorMarker);
        return false;
    }
    const int step = planeSize.width;
    uint16_t* start = plane + static_cast<ptrdiff_t>(roi.y) * step + roi.x;
    const Size size{roi.width, roi.height};
    if (!m_nvfContext.prepare(size)) {
        Log(LogLevel::Error, "%s fail to allocated buffer\n", kErrorMarker);
        return false;
    }
    const Configuration* conf = Configuration::getInstance();
    Profiler* profiler = GetGlobalProfiler();
    profiler->startLap(PID_imprint_addnoise_nvf, "PID_imprint_addnoise_nvf");
    // The third argument before the strengths is the number of bits above 8, for example 2 for
    // 10-bit samples. The weights must be finished before the pattern is added, because both steps
    // use the same samples; a failure here leaves the plane unchanged.
    if (!m_nvf.halfWeightsHighBitDepth(start, step, size, bitDepth - 8, conf->nvfScale, conf->maxStrength,
                                       conf->minStrength)) {
        return false;
    }
    profiler->finishLap(PID_imprint_addnoise_nvf, 0);
    // Rounded and kept to the range as each row is converted back.
    m_nvf.addWeightedPatternInRange(start, step, pattern, size, low, high);
    return true;
}

template <typename Sample>
bool IppImageOp::addWeightedNoise(Sample* image, int step, const Size& size, const float* pattern)
{
    if (!m_nvfContext.prepare(size)) {
        Log(LogLevel::Error, "%s fail to allocated buffer\n", kErrorMarker);
        return false;
    }
    // The strengths are read anew on each call, so a changed Configuration applies from the next
    // picture.
    const Configuration* conf = Configuration::getInstance();
    Profiler* profiler = GetGlobalProfiler();
    profiler->startLap(PID_imprint_addnoise_nvf, "PID_imprint_addnoise_nvf");
    // nvf() into the full-size map, then weight x pattern added to the
    // image, done as one: the half-size weights, then the upscaling, the
    // product and the addition fused row by row, so neither the full-size
    // weight map nor a float copy of an integer picture is made
    // (m_nvfContext keeps its size and allocation count). The bits are
    // those of the separate steps; the class is final, so nvf() cannot mean
    // anything else here.
    if (!m_nvf.halfWeights(image, step, size, conf->nvfScale, conf->maxStrength, conf->minStrength)) {
        return false;
    }
    profiler->finishLap(PID_imprint_addnoise_nvf, 0);
    // Overwrites the samples that the weights were made from, so it has to come after
    // halfWeights().
    m_nvf.addWeightedPattern(image, step, pattern, size);
    return true;
}

void IppImageOp::ditherWeight(float* weight, const Size& size)
{
    // One large dimension is enough: 1280 x 100 is processed, 1279 x 719 is not.
    if (size.width <= 1279 && size.height <= 719) {
        return;
    }
    const Configuration* conf = Configuration::getInstance();
    const float maxValue = conf->maxStrength;
    const float minValue = conf->minStrength;
    for (int y = 0; y < size.height; ++y) {
        float* row = weight + static_cast<ptrdiff_t>(y) * size.width;
        // Starts at column 1 in even rows and column 0 in odd ones; steps of 2 then visit exactly
        // the pixels with x + y odd.
        for (int x = 1 - (y & 1); x < size.width; x += 2) {
            const float v = row[x];
            // The factor grows linearly from 0.15 at minStrength to 0.55 at maxStrength. With
            // limits 1 and 3, a weight of 2 gets 0.5 * 0.4 + 0.15 = 0.35 and becomes 0.7. The
            // limits must differ, as their difference is the divisor.
            row[x] = ((v - minValue) / (maxValue - minValue) * 0.4f + 0.15f) * v;
        }
    }
}

bool IppImageOp::fold(const float* src, const Size& srcSize, float* dst, const Size& dstSize,
                      PatternTileType type)
{
    return m_tilePattern.fold(src, srcSize, dst, dstSize, type);
}

// result.type selects how far the chain runs: negative only prepares the buffers, 0 stops after
// the Wiener filter, and a larger value adds the SPOMF filter.
bool IppImageOp::deNoise(const float* src, const Size& size, DenoiseResult& result)
{
    // Comes before the type test, so even a negative type leaves the result prepared for this
    // size.
    if (!result.prepareBuffer(size)) {
        Log(LogLevel::Error, "%s IppImageOp::allocate buffer fail\n", kErrorMarker);
        return false;
    }
    if (result.type < 0) {
        return true;
    }
    const int pixels = size.width * size.height;
    Profiler* profiler = GetGlobalProfiler();
    profiler->startLap(PID_detect_extract_wiener, "PID_detect_extract_wiener");
    if (!m_wienerFilter.filter(src, result.buffers[0].data(), size)) {
        Log(LogLevel::Error, "%s IppImageOp::wiener filter fail\n", kErrorMarker);
        return false;
    }
    profiler->finishLap(PID_detect_extract_wiener, pixels);
    if (result.type == 0) {
        return true;
    }
    profiler->startLap(PID_detect_extract_spomf, "PID_detect_extract_spomf");
    // Reads the Wiener output from buffers[0] and writes to buffers[1], so the Wiener step must
    // have succeeded first and its output stays available to the caller.
    if (!m_spomfFilter.filter(result.buffers[0].data(), result.buffers[1].data(), size)) {
        Log(LogLevel::Error, "%s spomf filter fail\n", kErrorMarker);
        return false;
    }
    profiler->finishLap(PID_detect_extract_spomf, pixels);
    return true;
}

bool IppImageOp::calcCorrelation(const float* a, const float* b, const Size& size, CorrResult& result)
{
    return m_correlation.calc(a, b, size, result);
}

}  // namespace quor
