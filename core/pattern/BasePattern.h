// The watermark pattern of one symbol: generation from a seed, the region
// of interest, imprinting, and the detection-side extraction and correlation.
#pragma once

#include <cstdint>
#include <memory>

#include "markwel/Export.h"
#include "markwel/IPattern.h"
#include "markwel/ImageBuffer.h"
#include "markwel/Types.h"

namespace quor {

class ImageOp;

// Owns its image-operation object (and so its own scratch buffers), the
// 1440 x 1440 base pattern (row step = width) and the per-size caches. The
// base pattern never changes after make(); the imprint cache is rebuilt only
// when the frame size changes, the extract cache when the ROI changes and
// the folding cache when the residual size changes. One thread at a time.
class MARKWEL_API BasePattern : public IPattern {
public:
    // Buffers of one ROI: the resized base pattern and the ROI's luma as
    // bytes and floats, each roiLength values with row step = roi width.
    // Either all three arrays exist or none does. Borrows the image
    // operations and the base pattern of its pattern.
    class MARKWEL_API Cache {
    public:
        Cache(ImageOp* op, float* pattern, Size patternSize);
        Cache(const Cache&) = delete;
        Cache& operator=(const Cache&) = delete;
        virtual ~Cache();

        // Resizes the base pattern to the ROI size (super-sampling when the
        // ROI is smaller than the base pattern both ways, cubic otherwise).
        // A ROI of negative width or height is refused.
        bool allocateBuffer(const Size& newFrameSize, const Rectangle& newRoi);
        void deallocateBuffer();
        bool isSameFrameSize(const Size& size) const;
        bool isValidROI() const;
        bool hasBuffers() const { return resizedPattern != nullptr; }

        ImageOp* imageOp;
        float* basePattern;
        Size basePatternSize;
        Size frameSize;
        Rectangle roi;
        int32_t roiLength;
        std::unique_ptr<float[]> resizedPattern;
        std::unique_ptr<float[]> floatWindow;
        std::unique_ptr<uint8_t[]> byteWindow;
    };

    // The base element resized to the folded block size, and the folded
    // block of the latest correlation; keyed on the residual size.
    class MARKWEL_API FoldingCache {
    public:
        FoldingCache();
        FoldingCache(const FoldingCache&) = delete;
        FoldingCache& operator=(const FoldingCache&) = delete;
        virtual ~FoldingCache();

        // Does not set roiSize.
        bool prepareBuffer(const Size& size);
        void freeBuffer();

        ImageBuffer reference;
        ImageBuffer folded;
        Size roiSize;
    };

    // Takes the image-operation and tile types from the configuration: both
    // now, the tile type again at every make() and correlation().
    BasePattern();
    // Takes them from `settings` and never reads the configuration for them.
    explicit BasePattern(const PatternSettings& settings);
    BasePattern(const BasePattern&) = delete;
    BasePattern& operator=(const BasePattern&) = delete;
    ~BasePattern() override;

    Rectangle getROI(const Size& frameSize) const override;
    // Fails without changing anything when there is no image-operation
    // object or no element could be made.
    bool make(const SymbolPair& pair) override;
    // `frame` may be null (refused). The ROI must lie inside the plane; one
    // that does not is refused with a message, the plane untouched.
    bool imprint(Frame* frame) override;
    bool extract(const Frame* frame, const Rectangle& roi, DenoiseResult& result) override;
    bool correlation(const float* data, const Size& size, CorrResult& result) override;
    bool save(const char* path, const char* name) override;
    bool embedAndSave(Frame* frame, const char* path, const char* name, const char* suffix) override;
    float* getBasePatternRawData(Size& size) override;
    // Writes the symbol only: the seed is the watermark's key.
    void dump() override;
    int getRotateDegree(PatternSymbol symbol) const override;

    // The centred ROI: 3/8 of the width and 2/3 of the height.
    Rectangle getDefaultROI(const Size& frameSize) const;
    // The ROI on the picture inside letter-box bars and after a crop;
    // {0, 0, 0, 0} when the crop cuts into the origin ROI, and
    // {0, 0, -1, -1} (never inside a frame) when the bars or the crop leave
    // no picture at all.
    Rectangle getImageCropROI(const Size& frameSize, const CropInfo& crop) const;

    // 360 x 360 smoothed, rotated element of `pair`; null without an
    // image-operation object.
    std::unique_ptr<float[]> newBaseElementPattern(const SymbolPair& pair) const;

    bool prepareImprintBuffer(const Size& frameSize);
    bool prepareExtractBuffer(const Size& frameSize, const Rectangle& roi);
    bool prepareFoldBuffer(const Size& size);

    // Read access for callers that inspect the state.
    const SymbolPair& symbolPair() const { return m_symbolPair; }
    bool isReady() const { return m_ready; }
    PatternTileType tileType() const { return m_tileType; }
    const ImageOp* imageOp() const { return m_imageOp.get(); }
    const Cache* imprintCache() const { return m_imprintCache.get(); }
    const Cache* extractCache() const { return m_extractCache.get(); }
    const FoldingCache& foldingCache() const { return m_foldingCache; }

private:
    SymbolPair m_symbolPair;
    std::unique_ptr<ImageOp> m_imageOp;
    PatternTileType m_tileType;
    bool m_ownSettings;
    std::unique_ptr<float[]> m_basePattern;
    Size m_basePatternSize;
    bool m_ready;
    std::unique_ptr<Cache> m_imprintCache;
    std::unique_ptr<Cache> m_extractCache;
    FoldingCache m_foldingCache;
};

}  // namespace quor
