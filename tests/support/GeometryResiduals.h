// Residuals made to measure for the geometry search's tests: random
// pattern references, and a marked region laid into a search grid where a
// placement puts it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "detect/internal/GeometrySearch.h"

namespace quor::test {

// References of kPatterns patterns of unit Gaussian values, from `seed`.
std::unique_ptr<reader::References> RandomReferences(uint32_t seed);

// `grid` += amplitude x pattern p's reference tiled over the region of
// `place` (no rotation): each grid pixel takes the value of the working
// pixel its position maps back to (the map's inverse, w = 1 / (1 - (px X +
// py Y) / kRegion) with X, Y the offsets from the centre in working pixels
// of the element's scale; w = 1 for a flat placement).
void AddRegion(const reader::Layout& layout, const reader::Placement& place, const reader::References& refs,
               int p, float amplitude, std::vector<float>& grid);

}  // namespace quor::test
