// Deterministic test pictures for the weighting and detection engines.
#pragma once

#include <cstdint>
#include <vector>

#include "markwel/Types.h"

namespace quor::test {

// Uniform values in [low, high), row-major, row step = width.
std::vector<float> RandomImage(const Size& size, uint32_t seed, float low, float high);

// A picture-like luma image with values in 0 .. 255 (integers, as bytes
// converted to floats): smooth gradients and blobs, a flat area, and
// fine-grained texture of varying strength. The top-left sixth (x < w / 3,
// y < h / 2) is smooth.
std::vector<float> TexturedImage(const Size& size, uint32_t seed);

}  // namespace quor::test
