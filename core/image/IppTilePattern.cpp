// Tiling and folding of float images.
#include "markwel/IppTilePattern.h"

#include <cstddef>
#include <cstdio>

#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "primitives/ImageRegion.h"

namespace quor {

namespace {

// Widening y before the multiplication makes the row offset a ptrdiff_t product, so it cannot
// overflow an int on large images.
float* at(float* image, int step, int x, int y)
{
    return image + static_cast<ptrdiff_t>(y) * step + x;
}
const float* at(const float* image, int step, int x, int y)
{
    return image + static_cast<ptrdiff_t>(y) * step + x;
}

// The block counts of a tiling; false, after the message, unless the
// destination is a whole (non-negative) multiple of a non-empty source.
bool tileCounts(const Size& srcSize, const Size& dstSize, int& cols, int& rows)
{
    // The positive-source tests come first because the remainders divide by the source size. A
    // destination side of 0 passes, since 0 % n is 0, and yields a count of 0.
    if (srcSize.width <= 0 || srcSize.height <= 0 || dstSize.width < 0 || dstSize.height < 0 ||
        dstSize.width % srcSize.width != 0 || dstSize.height % srcSize.height != 0) {
        Log(LogLevel::Error, "%s invalid dstSize(%d,%d), srcSize(%d, %d)\n", kErrorMarker, dstSize.width,
            dstSize.height, srcSize.width, srcSize.height);
        return false;
    }
    cols = dstSize.width / srcSize.width;
    rows = dstSize.height / srcSize.height;
    return true;
}

}  // namespace

IppTilePattern::IppTilePattern() = default;

IppTilePattern::~IppTilePattern()
{
    freeBuffer();
}

bool IppTilePattern::tile(const float* src, const Size& srcSize, float* dst, const Size& dstSize,
                          PatternTileType type)
{
    if (type == PatternTileMirror) {
        return tileMirror(src, srcSize, dst, dstSize);
    }
    return tileRepeat(src, srcSize, dst, dstSize);
}

bool IppTilePattern::fold(const float* src, const Size& srcSize, float* dst, const Size& dstSize,
                          PatternTileType type)
{
    if (type == PatternTileMirror) {
        return foldMirror(src, srcSize, dst, dstSize);
    }
    return foldRepeat(src, srcSize, dst, dstSize);
}

bool IppTilePattern::tileRepeat(const float* src, const Size& srcSize, float* dst, const Size& dstSize)
{
    int cols = 0;
    int rows = 0;
    if (!tileCounts(srcSize, dstSize, cols, rows)) {
        return false;
    }
    const int sW = srcSize.width;
    const int sH = srcSize.height;
    // Block (c, r) starts at sample (c * sW, r * sH). With a count of 0 the loops do nothing, and
    // the call still reports success.
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            prim::copyRegion32f(src, sW, at(dst, dstSize.width, c * sW, r * sH), dstSize.width, sW, sH);
        }
    }
    return true;
}

bool IppTilePattern::tileMirror(const float* src, const Size& srcSize, float* dst, const Size& dstSize)
{
    int cols = 0;
    int rows = 0;
    if (!tileCounts(srcSize, dstSize, cols, rows)) {
        return false;
    }
    // The mirrored layout repeats in cells of 2 x 2 blocks, so an odd count would cut a cell in
    // half. An empty destination, accepted by tileRepeat, is refused here.
    if (rows < 2 || cols < 2 || rows % 2 != 0 || cols % 2 != 0) {
        Log(LogLevel::Error, "%s invalid rowCount(%d), colCount(%d)\n", kErrorMarker, rows, cols);
        return false;
    }
    const int sW = srcSize.width;
    const int sH = srcSize.height;
    const int dW = dstSize.width;
    // The first cell is built in the top left corner of dst: source, its mirror image to the
    // right, its flipped image below. The fourth block mirrors the flipped one, so it has to come
    // after the third.
    prim::copyRegion32f(src, sW, dst, dW, sW, sH);
    prim::mirrorColumns32f(dst, dW, at(dst, dW, sW, 0), dW, sW, sH);
    prim::flipRows32f(src, sW, at(dst, dW, 0, sH), dW, sW, sH);
    prim::mirrorColumns32f(at(dst, dW, 0, sH), dW, at(dst, dW, sW, sH), dW, sW, sH);
    for (int h = 0; h < rows / 2; ++h) {
        for (int g = 0; g < cols / 2; ++g) {
            // The cell at (0, 0) is the one being copied from, and it is already in place.
            if (h == 0 && g == 0) {
                continue;
            }
            prim::copyRegion32f(dst, dW, at(dst, dW, g * 2 * sW, h * 2 * sH), dW, 2 * sW, 2 * sH);
        }
    }
    return true;
}

bool IppTilePattern::foldRepeat(const float* src, const Size& srcSize, float* dst, const Size& dstSize)
{
    return foldBlocks(src, srcSize, dst, dstSize, false);
}

bool IppTilePattern::foldMirror(const float* src, const Size& srcSize, float* dst, const Size& dstSize)
{
    return foldBlocks(src, srcSize, dst, dstSize, true);
}

// Folding runs in two passes: all bands are summed into the accumulator, then the block columns of
// that sum are added onto its leftmost block. The second pass thus works on one band instead of
// the whole source.
bool IppTilePattern::foldBlocks(const float* src, const Size& srcSize, float* dst, const Size& dstSize,
                                bool mirror)
{
    const int sW = srcSize.width;
    const int sH = srcSize.height;
    const int dW = dstSize.width;
    const int dH = dstSize.height;
    // The block counts must be at least 1: a destination that is empty or
    // larger than the source has no fold.
    if (sW <= 0 || sH <= 0 || dW <= 0 || dH <= 0 || dW > sW || dH > sH) {
        Log(LogLevel::Error, "%s ImageBuffer::illegal parameter\n", kErrorMarker);
        Log(LogLevel::Error, "%s init buffer fail\n", kErrorMarker);
        return false;
    }
    const int rows = sH / dH;
    // bH is at least dH but can exceed it: sH = 11 and dH = 4 give rows = 2 and bH = 5, so bands
    // start at rows 0 and 5 and the last source row is unused.
    const int bH = sH / rows;
    const Size bandSize{sW, bH};
    if (!m_accumulator.prepare(bandSize) || (mirror && !m_scratch.prepare(bandSize))) {
        Log(LogLevel::Error, "%s init buffer fail\n", kErrorMarker);
        return false;
    }
    float* acc = m_accumulator.data();
    // Copying the first band, rather than adding it, overwrites what an earlier fold left in the
    // reused accumulator.
    prim::copyRegion32f(src, sW, acc, sW, sW, bH);
    for (int r = 1; r < rows; ++r) {
        const float* band = at(src, sW, 0, r * bH);
        // Undoing the flip of tileMirror's odd block rows lines the samples up before they are
        // summed.
        if (mirror && r % 2 == 1) {
            prim::flipRows32f(band, sW, m_scratch.data(), sW, sW, bH);
            band = m_scratch.data();
        }
        prim::addRegionInPlace32f(band, sW, acc, sW, sW, bH);
    }
    const int cols = sW / dW;
    const int bW = sW / cols;
    // Block 0 already sits at the left edge, so adding starts at 1. The blocks read begin at
    // column bW or later and do not overlap the columns being written.
    for (int c = 1; c < cols; ++c) {
        const float* block = at(acc, sW, c * bW, 0);
        if (mirror && c % 2 == 1) {
            prim::mirrorColumns32f(block, sW, m_scratch.data(), sW, bW, bH);
            block = m_scratch.data();
        }
        prim::addRegionInPlace32f(block, sW, acc, sW, bW, bH);
    }
    // The block in the accumulator may be larger than the destination, of which the top left dW x
    // dH samples are taken.
    prim::copyRegion32f(acc, sW, dst, dW, dW, dH);
    return true;
}

void IppTilePattern::freeBuffer()
{
    m_accumulator.freeBuffer();
    m_scratch.freeBuffer();
}

}  // namespace quor
