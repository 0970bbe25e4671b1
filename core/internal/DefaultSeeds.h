// The built-in seeds: the watermark's key. Embedders and detectors must use
// the same values, so they are set once, by the build, and live only here.
#pragma once

#include <cstdint>

namespace quor {

inline constexpr int32_t kDefaultSeedSymbol0 = MARKWEL_SEED0;
inline constexpr int32_t kDefaultSeedSymbol1 = MARKWEL_SEED1;
inline constexpr int32_t kFixedSeedSync = MARKWEL_SEED_SYNC;

static_assert(kDefaultSeedSymbol0 > 0 && kDefaultSeedSymbol1 > 0 && kFixedSeedSync > 0,
              "seeds must be positive");
static_assert(kDefaultSeedSymbol0 < 2147483647 && kDefaultSeedSymbol1 < 2147483647 &&
                  kFixedSeedSync < 2147483647,
              "a seed of 2^31 - 1 leaves the generator stuck");
static_assert(kDefaultSeedSymbol0 != kDefaultSeedSymbol1 && kDefaultSeedSymbol0 != kFixedSeedSync &&
                  kDefaultSeedSymbol1 != kFixedSeedSync,
              "seeds must be distinct");

}  // namespace quor
