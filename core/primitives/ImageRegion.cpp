// Copies, mirrors and in-place sums of rectangular image regions.
#include "primitives/ImageRegion.h"

#include <cstddef>
#include <cstring>

namespace quor::prim {

namespace {

// The row is widened before the multiplication, so where ptrdiff_t has 64 bits a large region does
// not overflow int: row 50000 at step 50000 gives 2500000000. The result counts elements, so it
// can be added to a pointer of either sample type.
ptrdiff_t offset(int row, int step)
{
    return static_cast<ptrdiff_t>(row) * step;
}

}  // namespace

void copyRegion8u(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, int width, int height)
{
    if (width <= 0 || height <= 0) {
        return;
    }
    // With both steps equal to the width there is no gap between rows, and one block covers them
    // all. If either step were wider, a single block would shift every row after the first.
    if (srcStep == width && dstStep == width) {
        std::memcpy(dst, src, static_cast<size_t>(width) * static_cast<size_t>(height));
        return;
    }
    for (int y = 0; y < height; ++y) {
        std::memcpy(dst + offset(y, dstStep), src + offset(y, srcStep), static_cast<size_t>(width));
    }
}

void copyRegion32f(const float* src, int srcStep, float* dst, int dstStep, int width, int height)
{
    if (width <= 0 || height <= 0) {
        return;
    }
    if (srcStep == width && dstStep == width) {
        std::memcpy(dst, src, static_cast<size_t>(width) * static_cast<size_t>(height) * sizeof(float));
        return;
    }
    for (int y = 0; y < height; ++y) {
        std::memcpy(dst + offset(y, dstStep), src + offset(y, srcStep),
                    static_cast<size_t>(width) * sizeof(float));
    }
}

void flipRows32f(const float* src, int srcStep, float* dst, int dstStep, int width, int height)
{
    if (width <= 0 || height <= 0) {
        return;
    }
    for (int y = 0; y < height; ++y) {
        // Source rows are read from the bottom up: at height 3, destination row 0 takes source row
        // 2. Done in place, the first copies would destroy rows that later ones still have to
        // read.
        std::memcpy(dst + offset(y, dstStep), src + offset(height - 1 - y, srcStep),
                    static_cast<size_t>(width) * sizeof(float));
    }
}

void mirrorColumns32f(const float* src, int srcStep, float* dst, int dstStep, int width, int height)
{
    if (width <= 0 || height <= 0) {
        return;
    }
    for (int y = 0; y < height; ++y) {
        const float* s = src + offset(y, srcStep);
        float* d = dst + offset(y, dstStep);
        for (int x = 0; x < width; ++x) {
            // At width 4, d[0] takes s[3] and d[3] takes s[0].
            d[x] = s[width - 1 - x];
        }
    }
}

void addRegionInPlace32f(const float* src, int srcStep, float* srcDst, int srcDstStep, int width, int height)
{
    if (width <= 0 || height <= 0) {
        return;
    }
    for (int y = 0; y < height; ++y) {
        const float* s = src + offset(y, srcStep);
        float* d = srcDst + offset(y, srcDstStep);
        for (int x = 0; x < width; ++x) {
            d[x] += s[x];
        }
    }
}

}  // namespace quor::prim
