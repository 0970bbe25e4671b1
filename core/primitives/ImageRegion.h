// Copies, mirrors and in-place sums of rectangular image regions.
#pragma once

#include <cstdint>

namespace quor::prim {

// Steps are in elements. A width or height of 0 or below touches nothing.
// Source and destination regions must not overlap.
void copyRegion8u(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, int width, int height);
void copyRegion32f(const float* src, int srcStep, float* dst, int dstStep, int width, int height);
// dst(x, y) = src(x, height - 1 - y)
void flipRows32f(const float* src, int srcStep, float* dst, int dstStep, int width, int height);
// dst(x, y) = src(width - 1 - x, y)
void mirrorColumns32f(const float* src, int srcStep, float* dst, int dstStep, int width, int height);
// srcDst(x, y) += src(x, y)
void addRegionInPlace32f(const float* src, int srcStep, float* srcDst, int srcDstStep, int width, int height);

}  // namespace quor::prim
