// Base pattern generation, region of interest, imprinting, extraction and
// correlation of one symbol's pattern.
#include "markwel/BasePattern.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "markwel/Configuration.h"
#include "markwel/CorrResult.h"
#include "markwel/DenoiseResult.h"
#include "markwel/Frame.h"
#include "markwel/ImageOp.h"
#include "markwel/ImageOpBuilder.h"
#include "markwel/IppImageOp.h"
#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "markwel/PatternSizes.h"
#include "markwel/Profiler.h"
#include "markwel/Random.h"

namespace quor {

namespace {

// Successful getImageCropROI calls of the process: the progress lines are
// written only while it is 0, whatever pattern or embedder asks.
uint64_t g_cropRoiCount = 0;

// Returned when letter-box bars or a crop leave no picture: a negative size
// never lies inside a frame, so imprinting refuses it.
constexpr Rectangle kNoPictureRoi{0, 0, -1, -1};

int64_t area(const Size& size)
{
    // Widening one factor makes the product 64-bit, so two large int32 sides cannot overflow it.
    return static_cast<int64_t>(size.width) * size.height;
}

// Scales `value` of the frame by the base pattern's share of the reference
// frame: the product first, then the division (truncating).
int32_t scaleToPattern(int32_t value, int32_t patternDim, int32_t referenceDim)
{
    // With patternDim 3, referenceDim 4 and value 10 this gives 30 / 4 = 7, whereas 10 / 4 * 3 in
    // integers would give 6.
    return static_cast<int32_t>(static_cast<int64_t>(patternDim) * value / referenceDim);
}

// trunc(value) when it fits an int32; false for NaN, infinities and values
// out of range, whose conversion would be undefined.
bool truncToInt(float value, int32_t& out)
{
    // 2^31 is exact in float while INT32_MAX is not, so the upper test is written as >= 2^31. The
    // largest float that passes it is 2147483520.
    if (!std::isfinite(value) || value >= 2147483648.0f || value <= -2147483649.0f) {
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

bool roiInsideFrame(const Rectangle& roi, const Size& frameSize)
{
    // The region may touch the right and bottom edges, and an empty one counts as inside. The sums
    // are 64-bit so that a huge offset cannot wrap round and pass.
    return roi.x >= 0 && roi.y >= 0 && roi.width >= 0 && roi.height >= 0 &&
           static_cast<int64_t>(roi.x) + roi.width <= frameSize.width &&
           static_cast<int64_t>(roi.y) + roi.height <= frameSize.height;
}

void reportRoiOutside(const Rectangle& roi, const Size& frameSize)
{
    Log(LogLevel::Error, "%s roi x=%d, y=%d, w=%d, h=%d does not lie inside the frame %d x %d\n",
        kErrorMarker, roi.x, roi.y, roi.width, roi.height, frameSize.width, frameSize.height);
}

}  // namespace

// ---------------------------------------------------------------- Cache

BasePattern::Cache::Cache(ImageOp* op, float* pattern, Size patternSize)
    : imageOp(op),
      basePattern(pattern),
      basePatternSize(patternSize),
      frameSize{0, 0},
      roi{0, 0, 0, 0},
      roiLength(0)
{
}

BasePattern::Cache::~Cache()
{
    deallocateBuffer();
}

// Builds the pattern at the region's size together with the two window buffers. The old content is
// dropped first, so any failure leaves an empty cache and not one that still matches an earlier
// frame or region.
bool BasePattern::Cache::allocateBuffer(const Size& newFrameSize, const Rectangle& newRoi)
{
    deallocateBuffer();
    // The limit on the area is what lets the next multiplication stay in int32.
    if (newRoi.width < 0 || newRoi.height < 0 || area({newRoi.width, newRoi.height}) > INT32_MAX) {
        Log(LogLevel::Error, "%s error to create resized pattern, for frame\n", kErrorMarker);
        return false;
    }
    const int32_t length = newRoi.width * newRoi.height;
    // A length of 0 still gives (empty) arrays, which count as present.
    resizedPattern = std::make_unique<float[]>(static_cast<size_t>(length));
    floatWindow = std::make_unique<float[]>(static_cast<size_t>(length));
    byteWindow = std::make_unique<uint8_t[]>(static_cast<size_t>(length));
    if (resizedPattern == nullptr || floatWindow == nullptr || imageOp == nullptr || basePattern == nullptr) {
        Log(LogLevel::Error, "%s error to create resized pattern, for frame\n", kErrorMarker);
        deallocateBuffer();
        return false;
    }
    // An integer quotient of 0 means that side is shorter than the base pattern's. Both must be
    // shorter for the super-sampling filter: against a base of 100 x 50, a region of 80 x 40 uses
    // it, while 80 x 60 gives quotients 0 and 1 and uses cubic.
    const bool smaller =
        newRoi.width / basePatternSize.width == 0 && newRoi.height / basePatternSize.height == 0;
    const InterpolationType interpolation = smaller ? InterpolationSuper : InterpolationCubic;
    if (!imageOp->resize(basePattern, basePatternSize, resizedPattern.get(), {newRoi.width, newRoi.height},
                         interpolation)) {
        Log(LogLevel::Error, "%s fail to resize base pattern\n", kErrorMarker);
        deallocateBuffer();
        return false;
    }
    // The keys are written last, after the resize has succeeded, because the prepare methods take
    // a matching key as a sign that the pattern is ready.
    roiLength = length;
    roi = newRoi;
    frameSize = newFrameSize;
    return true;
}

// Keys and buffers are cleared together: a key that outlived its arrays would make a later call
// reuse buffers that are gone.
void BasePattern::Cache::deallocateBuffer()
{
    resizedPattern.reset();
    floatWindow.reset();
    byteWindow.reset();
    frameSize = {0, 0};
    roi = {0, 0, 0, 0};
    roiLength = 0;
}

bool BasePattern::Cache::isSameFrameSize(const Size& size) const
{
    // An emptied cache holds 0 x 0 here. imprint() refuses frames of that size beforehand, so an
    // emptied cache does not match on that path.
    return frameSize == size;
}

bool BasePattern::Cache::isValidROI() const
{
    // An empty cache satisfies the equality with 0 == 0 and returns false without a message; the
    // error is kept for a length that contradicts the region.
    if (static_cast<int64_t>(roiLength) == static_cast<int64_t>(roi.width) * roi.height) {
        return roiLength != 0;
    }
    Log(LogLevel::Error, "%s roi.length(%d) != roi.width(%d)*roi.height(%d)\n", kErrorMarker, roiLength,
        roi.width, roi.height);
    return false;
}

// --------------------------------------------------------- FoldingCache

BasePattern::FoldingCache::FoldingCache() : roiSize{0, 0} {}

BasePattern::FoldingCache::~FoldingCache() = default;

bool BasePattern::FoldingCache::prepareBuffer(const Size& size)
{
    // The size is that of one folded block, not of the region. Both buffers are prepared or both
    // are released, and roiSize is left for prepareFoldBuffer() to set once the reference has been
    // filled.
    if (!reference.prepare(size) || !folded.prepare(size)) {
        Log(LogLevel::Error, "%s FoldingCache alloc fail\n", kErrorMarker);
        freeBuffer();
        return false;
    }
    return true;
}

void BasePattern::FoldingCache::freeBuffer()
{
    reference.freeBuffer();
    folded.freeBuffer();
    roiSize = {0, 0};
}

// ---------------------------------------------------------- BasePattern

BasePattern::BasePattern()
    : m_symbolPair{static_cast<PatternSymbol>(-1), 0},
      m_imageOp(ImageOpBuilder::getInstance()->newInstance(Configuration::getInstance()->imageOpType)),
      m_tileType(Configuration::getInstance()->patternTileType),
      m_ownSettings(false),
      m_basePatternSize{0, 0},
      m_ready(false)
{
}

// A pattern made this way keeps its tile type for life. The default constructor's kind reads it
// from the Configuration again in make() and in correlation().
BasePattern::BasePattern(const PatternSettings& settings)
    : m_symbolPair{static_cast<PatternSymbol>(-1), 0},
      m_imageOp(ImageOpBuilder::getInstance()->newInstance(settings.imageOpType)),
      m_tileType(settings.tileType),
      m_ownSettings(true),
      m_basePatternSize{0, 0},
      m_ready(false)
{
}

BasePattern::~BasePattern()
{
    // The caches hold raw pointers to the image operation and the base pattern, which go first.
    // That order works because destroying a Cache releases its own arrays and does not follow
    // those pointers.
    m_imageOp.reset();
    m_basePattern.reset();
    m_imprintCache.reset();
    m_extractCache.reset();
    m_foldingCache.freeBuffer();
}

int BasePattern::getRotateDegree(PatternSymbol symbol) const
{
    switch (symbol) {
        case PatternSymbol0:
            return 0;
        case PatternSymbol1:
            return 180;
        case PatternSymbolSync:
            return 270;
    }
    // A symbol outside the three, such as the -1 set by the constructors, is left unrotated.
    return 0;
}

// Turns a seed into one element: noise, normal distribution, nearest resize, rotation, low-pass.
// make() tiles the result for embedding and prepareFoldBuffer() builds it again as the detection
// reference, so the steps, their order and the number of draws must stay the same or the two sides
// no longer match.
std::unique_ptr<float[]> BasePattern::newBaseElementPattern(const SymbolPair& pair) const
{
    if (m_imageOp == nullptr) {
        return nullptr;
    }
    const int degree = getRotateDegree(pair.symbol);

    const auto drawCount = static_cast<size_t>(area(kSeedNoiseSize));
    auto draws = std::make_unique<float[]>(drawCount);
    // A new generator for each call starts the sequence from the pair's seed, so draws made for
    // another pattern do not shift it.
    Random random(static_cast<long>(pair.seed));
    for (size_t i = 0; i < drawCount; ++i) {
        draws[i] = random.generate();
    }
    m_imageOp->standardNormalDistribution(draws.get(), static_cast<int>(drawCount));

    auto element = std::make_unique<float[]>(static_cast<size_t>(area(kBaseElementSize)));
    // Nearest-neighbour resizing picks existing draws without blending them, so smoothing is left
    // to the low-pass filter at the end.
    m_imageOp->resize(draws.get(), kSeedNoiseSize, element.get(), kBaseElementSize, InterpolationNearest);
    m_imageOp->rotate(element.get(), kBaseElementSize, degree);
    m_imageOp->lowPassFilter(element.get(), kBaseElementSize);
    return element;
}

// The element is made before anything is replaced, so a failure leaves the previous pattern, its
// caches and its symbol pair in place.
bool BasePattern::make(const SymbolPair& pair)
{
    // Without an image-operation object no element can be made; the suite
    // reports the failure.
    std::unique_ptr<float[]> element = newBaseElementPattern(pair);
    if (element == nullptr) {
        return false;
    }
    if (m_basePattern != nullptr) {
        m_basePattern.reset();
        m_basePatternSize = {0, 0};
    }
    m_basePattern = std::make_unique<float[]>(static_cast<size_t>(area(kBasePatternSize)));
    m_basePatternSize = kBasePatternSize;
    // Picks up a Configuration change made since construction; with settings of its own the
    // pattern keeps the type it was given.
    if (!m_ownSettings) {
        m_tileType = Configuration::getInstance()->patternTileType;
    }
    m_imageOp->tile(element.get(), kBaseElementSize, m_basePattern.get(), m_basePatternSize, m_tileType);

    // The caches must be replaced along with the pattern, since the old ones point to the array
    // just released and hold resized copies of it. The new ones start empty, so the next imprint
    // or extract resizes the new pattern.
    m_imprintCache = std::make_unique<Cache>(m_imageOp.get(), m_basePattern.get(), m_basePatternSize);
    m_extractCache = std::make_unique<Cache>(m_imageOp.get(), m_basePattern.get(), m_basePatternSize);
    // The other methods test this flag before they dereference the caches, so it is set after both
    // exist.
    m_ready = true;
    m_symbolPair = pair;
    return true;
}

// The pattern keeps ownership: the pointer is valid until the next successful make() or the
// destruction of this object. On failure `size` is left as it was.
float* BasePattern::getBasePatternRawData(Size& size)
{
    if (m_basePattern == nullptr) {
        Log(LogLevel::Error, "%s Pattern is not ready!!\n", kErrorMarker);
        return nullptr;
    }
    size = m_basePatternSize;
    return m_basePattern.get();
}

void BasePattern::dump()
{
    Log(LogLevel::Notice, "SYMBOL:%d\n", static_cast<int>(m_symbolPair.symbol));
}

bool BasePattern::save(const char*, const char*)
{
    // Nothing is written and the arguments are ignored; the call reports failure each time.
    Log(LogLevel::Error, "%s opencv is not enabled\n", kErrorMarker);
    return false;
}

bool BasePattern::embedAndSave(Frame*, const char*, const char*, const char*)
{
    // Fails in the same way as save(), without marking the frame.
    Log(LogLevel::Error, "%s opencv is not enabled\n", kErrorMarker);
    return false;
}

// ------------------------------------------------- region of interest

Rectangle BasePattern::getDefaultROI(const Size& frameSize) const
{
    // A frame of the reference size gets a region of exactly the base pattern's size. Other sizes
    // scale it, width and height each by its own ratio.
    const int32_t width = scaleToPattern(frameSize.width, kBasePatternSize.width, kReferenceFrameSize.width);
    const int32_t height =
        scaleToPattern(frameSize.height, kBasePatternSize.height, kReferenceFrameSize.height);
    // An odd remainder puts the smaller half in front: with 7 columns left over, 3 lie to the left
    // and 4 to the right.
    return {(frameSize.width - width) >> 1, (frameSize.height - height) >> 1, width, height};
}

// A custom region wins over the letter-box setting, which wins over the default. Crop values
// therefore count only while useLetterBox is on. The result is not checked against the frame here;
// prepareImprintBuffer() does that before using it.
Rectangle BasePattern::getROI(const Size& frameSize) const
{
    // Computed even when it is not returned, since both notices print it for comparison.
    const Rectangle def = getDefaultROI(frameSize);
    const Configuration* conf = Configuration::getInstance();
    if (conf->customRoi.width > 0 && conf->customRoi.height > 0) {
        const Rectangle& c = conf->customRoi;
        Log(LogLevel::Notice, "use custom roi: x=%d, y=%d, w=%d, h=%d instead of x=%d, y=%d, w=%d, h=%d\n",
            c.x, c.y, c.width, c.height, def.x, def.y, def.width, def.height);
        return c;
    }
    if (conf->useLetterBox) {
        const Rectangle crop = getImageCropROI(frameSize, conf->cropInfo);
        Log(LogLevel::Notice, "use crop roi: x=%d, y=%d, w=%d, h=%d instead of x=%d, y=%d, w=%d, h=%d\n",
            crop.x, crop.y, crop.width, crop.height, def.x, def.y, def.width, def.height);
        return crop;
    }
    return def;
}

// Finds where the embedded region lies in a picture that may have been cropped, resized and framed
// with bars. Without a crop the default rule is applied to the picture inside the bars. With one,
// the region is computed in the original frame, moved by the crop, scaled to the present picture
// and moved by the bars.
Rectangle BasePattern::getImageCropROI(const Size& frameSize, const CropInfo& crop) const
{
    const int32_t pw = kBasePatternSize.width;
    const int32_t ph = kBasePatternSize.height;
    const int32_t rw = kReferenceFrameSize.width;
    const int32_t rh = kReferenceFrameSize.height;
    // The picture inside the bars; 64-bit so that absurd bar values cannot
    // overflow before they are refused.
    const int64_t tw64 = static_cast<int64_t>(frameSize.width) - crop.letterBoxLeft - crop.letterBoxRight;
    const int64_t th64 = static_cast<int64_t>(frameSize.height) - crop.letterBoxTop - crop.letterBoxBottom;
    // Negative bar values enlarge the picture instead of shrinking it, hence the upper bounds
    // before the narrowing.
    if (tw64 <= 0 || th64 <= 0 || tw64 > INT32_MAX || th64 > INT32_MAX) {
        return kNoPictureRoi;
    }
    const auto tw = static_cast<int32_t>(tw64);
    const auto th = static_cast<int32_t>(th64);

    if (crop.cropTop == 0 && crop.cropBottom == 0 && crop.cropLeft == 0 && crop.cropRight == 0) {
        if (g_cropRoiCount == 0) {
            Log(LogLevel::Notice, "\n[w/o crop] frame size: %d x %d (w/o letter box)\n", tw, th);
        }
        const int32_t width = scaleToPattern(tw, pw, rw);
        const int32_t height = scaleToPattern(th, ph, rh);
        // The region is centred within the picture first; adding the left and top bars then turns
        // the offset into frame coordinates.
        const int32_t x = ((tw - width) >> 1) + crop.letterBoxLeft;
        const int32_t y = ((th - height) >> 1) + crop.letterBoxTop;
        if (g_cropRoiCount == 0) {
            Log(LogLevel::Notice, "[w/o crop] target roi: offset: %dx%d, size: %dx%d\n", x, y, width, height);
        }
        ++g_cropRoiCount;
        return {x, y, width, height};
    }

    // The crop amounts are measured in pixels of the original frame, so they cannot be placed
    // without its size.
    if (crop.originWidth <= 0 || crop.originHeight <= 0) {
        return kNoPictureRoi;
    }
    const int32_t ow = scaleToPattern(crop.originWidth, pw, rw);
    const int32_t oh = scaleToPattern(crop.originHeight, ph, rh);
    const int32_t ox = (crop.originWidth - ow) >> 1;
    const int32_t oy = (crop.originHeight - oh) >> 1;
    if (g_cropRoiCount == 0) {
        Log(LogLevel::Notice, "\n[with crop] origin frame size: %d x %d\n", crop.originWidth,
            crop.originHeight);
        Log(LogLevel::Notice, "[with crop] origin roi: offset: %d x %d, size: %d x %d\n", ox, oy, ow, oh);
    }
    // Each side's crop may use up the margin around the original region but not cut into it. The
    // result is an empty rectangle at the origin rather than kNoPictureRoi.
    if (ox < crop.cropLeft || oy < crop.cropTop ||
        static_cast<int64_t>(ow) + ox + crop.cropRight > crop.originWidth ||
        static_cast<int64_t>(oh) + oy + crop.cropBottom > crop.originHeight) {
        Log(LogLevel::Error, "%s cropped frame size is too small to detect.\n", kErrorMarker);
        return {0, 0, 0, 0};
    }
    // The checks above keep the cropped origin picture at least as large as
    // its ROI, which is positive for any origin of 3 x 2 pixels or more.
    const int64_t cw = static_cast<int64_t>(crop.originWidth) - crop.cropLeft - crop.cropRight;
    const int64_t ch = static_cast<int64_t>(crop.originHeight) - crop.cropTop - crop.cropBottom;
    // A tiny original can have a region of 0 and pass the checks above with nothing left, which
    // would make the ratios below divide by 0.
    if (cw <= 0 || ch <= 0) {
        return kNoPictureRoi;
    }
    // Separate ratios allow for a picture stretched differently in width and height.
    const float rx = static_cast<float>(tw) / static_cast<float>(cw);
    const float ry = static_cast<float>(th) / static_cast<float>(ch);
    if (g_cropRoiCount == 0) {
        Log(LogLevel::Notice, "[with crop] target frame size: %d x %d (w/o letter box)\n", tw, th);
        Log(LogLevel::Notice, "[with crop] resizing ratio: %.2f, %.2f (w/o letter box)\n",
            static_cast<double>(rx), static_cast<double>(ry));
    }
    int32_t sx = 0;
    int32_t sy = 0;
    int32_t width = 0;
    int32_t height = 0;
    // Take an original width of 1200 with region 800 at 200, cropped by 100 on each side to 1000
    // and shown 500 wide: the ratio is 0.5, sx = (200 - 100) * 0.5 = 50 and the width is 400. A
    // left bar of 20 then moves x to 70.
    if (!truncToInt(static_cast<float>(ox - crop.cropLeft) * rx, sx) ||
        !truncToInt(static_cast<float>(ow) * rx, width) ||
        !truncToInt(static_cast<float>(oy - crop.cropTop) * ry, sy) ||
        !truncToInt(static_cast<float>(oh) * ry, height)) {
        return kNoPictureRoi;
    }
    const int64_t x = static_cast<int64_t>(sx) + crop.letterBoxLeft;
    const int64_t y = static_cast<int64_t>(sy) + crop.letterBoxTop;
    if (x > INT32_MAX || y > INT32_MAX || x < INT32_MIN || y < INT32_MIN) {
        return kNoPictureRoi;
    }
    if (g_cropRoiCount == 0) {
        Log(LogLevel::Notice, "[with crop] target roi: offset: %d x %d, size: %d x %d\n",
            static_cast<int32_t>(x), static_cast<int32_t>(y), width, height);
    }
    // Counted on success alone, so calls that were refused do not silence the progress lines of
    // the first one that works.
    ++g_cropRoiCount;
    return {static_cast<int32_t>(x), static_cast<int32_t>(y), width, height};
}

// ------------------------------------------------------------- imprint

bool BasePattern::prepareImprintBuffer(const Size& frameSize)
{
    // The frame size is the whole key. A change of the custom region or the crop values in the
    // Configuration takes effect when the frame size changes or make() replaces the cache, not on
    // the next frame of the same size.
    if (m_imprintCache->isSameFrameSize(frameSize)) {
        return true;
    }
    const Rectangle roi = getROI(frameSize);
    // Checked before the cache is touched, so a refused region leaves the buffers for the previous
    // frame size usable.
    if (!roiInsideFrame(roi, frameSize)) {
        reportRoiOutside(roi, frameSize);
        return false;
    }
    return m_imprintCache->allocateBuffer(frameSize, roi);
}

bool BasePattern::imprint(Frame* frame)
{
    Profiler* profiler = GetGlobalProfiler();
    profiler->startLap(PID_imprint, "PID_imprint");
    if (!m_ready) {
        Log(LogLevel::Error, "%s not ready\n", kErrorMarker);
        return false;
    }
    // A high-bit-depth frame has no byte plane; its words are marked at
    // their own scale with the same pattern and region.
    const auto* high = dynamic_cast<const HighBitDepthFrame*>(frame);
    // The cast above yields null for a null frame, so the null test can follow it. A byte frame
    // needs its plane; a high-bit-depth one needs its samples and a valid depth instead.
    if (frame == nullptr || frame->size.width <= 0 || frame->size.height <= 0 ||
        (high == nullptr ? frame->data == nullptr
                         : high->samples == nullptr || !HighBitDepthFrame::isValidBitDepth(high->bitDepth))) {
        Log(LogLevel::Error, "%s invalid frame\n", kErrorMarker);
        return false;
    }
    if (!prepareImprintBuffer(frame->size)) {
        return false;
    }
    Cache& cache = *m_imprintCache;
    if (high != nullptr) {
        profiler->startLap(PID_imprint_addnoise, "PID_imprint_addnoise");
        const bool marked = m_imageOp->imprintRegionHighBitDepth(high->samples, frame->size, cache.roi,
                                                                 cache.resizedPattern.get(), high->bitDepth,
                                                                 high->lowest(), high->highest());
        profiler->finishLap(PID_imprint_addnoise, 0);
        if (!marked) {
            return false;
        }
        // The profiler takes an int, so the 64-bit pixel count is capped rather than wrapped.
        profiler->finishLap(PID_imprint, static_cast<int>(std::min<int64_t>(area(frame->size), INT32_MAX)));
        return true;
    }
    // The region is weighted in place; a refused weighting leaves it as it
    // was, the frame unmarked, and the caller must hear so. The ROI lies
    // inside the plane: the cache was built for this frame size only after
    // that was checked.
    profiler->startLap(PID_imprint_addnoise, "PID_imprint_addnoise");
    const bool weighted =
        m_imageOp->imprintRegion(frame->data, frame->size, cache.roi, cache.resizedPattern.get());
    profiler->finishLap(PID_imprint_addnoise, 0);
    if (!weighted) {
        return false;
    }
    profiler->finishLap(PID_imprint, static_cast<int>(std::min<int64_t>(area(frame->size), INT32_MAX)));
    return true;
}

// ------------------------------------------------- detection support

bool BasePattern::prepareExtractBuffer(const Size& frameSize, const Rectangle& roi)
{
    // Keyed on the ROI alone; a never-built cache is built even for an ROI
    // equal to its empty key.
    if (m_extractCache->roi != roi || !m_extractCache->hasBuffers()) {
        return m_extractCache->allocateBuffer(frameSize, roi);
    }
    return true;
}

// Cuts the region out of the byte plane, converts it to float and denoises it into `result`. The
// caller supplies the region, and getROI() is not consulted. A frame without a byte plane is
// refused, which includes high-bit-depth frames.
bool BasePattern::extract(const Frame* frame, const Rectangle& roi, DenoiseResult& result)
{
    if (!m_ready) {
        Log(LogLevel::Error, "%s not ready\n", kErrorMarker);
        return false;
    }
    if (frame == nullptr || frame->size.width <= 0 || frame->size.height <= 0 || frame->data == nullptr) {
        Log(LogLevel::Error, "%s invalid frame\n", kErrorMarker);
        return false;
    }
    if (!roiInsideFrame(roi, frame->size)) {
        reportRoiOutside(roi, frame->size);
        return false;
    }
    if (!prepareExtractBuffer(frame->size, roi)) {
        return false;
    }
    Cache& cache = *m_extractCache;
    // The plane is read with the current frame's size, not the cache's: the cache may have been
    // built for the same region in a frame of another size.
    m_imageOp->getWindow(frame->data, frame->size, cache.roi, cache.byteWindow.get());
    m_imageOp->byteToFloat(cache.byteWindow.get(), cache.floatWindow.get(), cache.roiLength);
    m_imageOp->deNoise(cache.floatWindow.get(), {cache.roi.width, cache.roi.height}, result);
    return true;
}

bool BasePattern::prepareFoldBuffer(const Size& size)
{
    // The data test matters for a new cache, whose roiSize of 0 x 0 would otherwise match an empty
    // region.
    if (m_foldingCache.roiSize == size && m_foldingCache.reference.data() != nullptr) {
        return true;
    }
    // Emptying the cache first also clears roiSize, so a failure below makes the next call start
    // over instead of using a half-built reference.
    m_foldingCache.freeBuffer();
    std::unique_ptr<float[]> element = newBaseElementPattern(m_symbolPair);
    if (element == nullptr) {
        Log(LogLevel::Error, "%s allocate baseElement pattern fail\n", kErrorMarker);
        return false;
    }
    // A block is a quarter of the region on each side, truncated: 1002 x 500 gives 250 x 125. The
    // reference must have the folded block's size because the two are compared sample by sample.
    const Size block{size.width / 4, size.height / 4};
    if (!m_foldingCache.prepareBuffer(block)) {
        Log(LogLevel::Error, "%s prepare fold cache fail, w=%d, h=%d\n", kErrorMarker, block.width,
            block.height);
        m_foldingCache.freeBuffer();
        return false;
    }
    m_imageOp->resize(element.get(), kBaseElementSize, m_foldingCache.reference.data(), block,
                      InterpolationLinear);
    // Set last, once the reference is filled, since the test at the top relies on it.
    m_foldingCache.roiSize = size;
    return true;
}

// Folds the region's repeats onto one block and correlates that with the element made from this
// pattern's own seed. The repeats of a matching pattern add up in step, while content that does
// not repeat tends to average out.
bool BasePattern::correlation(const float* data, const Size& size, CorrResult& result)
{
    if (!m_ready) {
        Log(LogLevel::Error, "%s not ready\n", kErrorMarker);
        return false;
    }
    if (!prepareFoldBuffer(size)) {
        Log(LogLevel::Error, "%s prepare fold buffer fail\n", kErrorMarker);
        return false;
    }
    const Size blockSize = m_foldingCache.folded.size();
    // Folding has to undo the tiling that was used for embedding. Without settings of its own the
    // pattern reads the Configuration now, so the value there must still be the one make() tiled
    // with.
    const PatternTileType tileType =
        m_ownSettings ? m_tileType : Configuration::getInstance()->patternTileType;
    if (!m_imageOp->fold(data, size, m_foldingCache.folded.data(), blockSize, tileType)) {
        Log(LogLevel::Error, "%s folding fail\n", kErrorMarker);
        return false;
    }
    return m_imageOp->calcCorrelation(m_foldingCache.reference.data(), m_foldingCache.folded.data(),
                                      blockSize, result);
}

}  // namespace quor
