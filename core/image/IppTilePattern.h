// Tiling an element into a larger pattern, and folding a large image back
// into one block.
#pragma once

#include "markwel/Export.h"
#include "markwel/ImageBuffer.h"
#include "markwel/Types.h"

namespace quor {

// Images are row-major floats with row step = width. Folding keeps an
// accumulator (source width x band height) and, for mirrored folding, a
// scratch buffer of the same size; both are reused while the sizes stay the
// same. Tiling allocates nothing.
class MARKWEL_API IppTilePattern {
public:
    IppTilePattern();
    IppTilePattern(const IppTilePattern&) = delete;
    IppTilePattern& operator=(const IppTilePattern&) = delete;
    virtual ~IppTilePattern();

    // PatternTileMirror selects the mirrored kind; every other value repeats.
    bool tile(const float* src, const Size& srcSize, float* dst, const Size& dstSize, PatternTileType type);
    bool fold(const float* src, const Size& srcSize, float* dst, const Size& dstSize, PatternTileType type);

    // dst(x, y) = src(x mod sW, y mod sH); dstSize must be whole multiples.
    bool tileRepeat(const float* src, const Size& srcSize, float* dst, const Size& dstSize);
    // As tileRepeat, odd block columns mirrored left-to-right and odd block
    // rows flipped top-to-bottom; block counts must be even and at least 2.
    bool tileMirror(const float* src, const Size& srcSize, float* dst, const Size& dstSize);
    // Sums the blocks of src into dst; dst must not be larger than src nor
    // empty. Rows and columns beyond the last whole block are left out.
    bool foldRepeat(const float* src, const Size& srcSize, float* dst, const Size& dstSize);
    // As foldRepeat, with each odd block turned back before it is added.
    bool foldMirror(const float* src, const Size& srcSize, float* dst, const Size& dstSize);
    void freeBuffer();

    const ImageBuffer& accumulator() const { return m_accumulator; }
    const ImageBuffer& scratch() const { return m_scratch; }

private:
    bool foldBlocks(const float* src, const Size& srcSize, float* dst, const Size& dstSize, bool mirror);

    ImageBuffer m_accumulator;
    ImageBuffer m_scratch;
};

}  // namespace quor
