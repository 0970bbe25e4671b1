// The fixed sizes from which every watermark pattern is built.
#pragma once

#include "markwel/Types.h"

namespace quor {

// Generator draws per base element (30 x 30 = 900 values).
inline constexpr Size kSeedNoiseSize{30, 30};
// The smoothed, rotated element; each draw covers a 12 x 12 block.
inline constexpr Size kBaseElementSize{360, 360};
// The base pattern: 4 x 4 elements.
inline constexpr Size kBasePatternSize{1440, 1440};
// The frame size whose default region of interest is the base pattern itself.
inline constexpr Size kReferenceFrameSize{3840, 2160};

}  // namespace quor
