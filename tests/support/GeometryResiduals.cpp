/*
 * Makes test input for the geometry search: seeded noise patterns turned into references, and one
 * pattern's reference added into a search grid as a given placement would show it. The grid is
 * filled backwards, each of its pixels being mapped to a position in the region, so no pixel is
 * left out or hit twice. Values are added, so several calls can lay patterns over each other or
 * over noise.
 */
#include "support/GeometryResiduals.h"

#include <cmath>
#include <cstddef>
#include <random>

namespace quor::test {

using reader::kElement;
using reader::kPatterns;
using reader::kPeriod;
using reader::kRegion;

std::unique_ptr<reader::References> RandomReferences(uint32_t seed)
{
    constexpr int kBase = 480;
    std::mt19937 generator(seed);
    std::normal_distribution<float> value(0.0f, 1.0f);
    std::vector<std::vector<float>> bases(kPatterns, std::vector<float>(static_cast<size_t>(kBase) * kBase));
    const float* pointers[kPatterns];
    for (int p = 0; p < kPatterns; ++p) {
        for (float& v : bases[static_cast<size_t>(p)]) {
            v = value(generator);
        }
        // The vectors are not resized after this, so the pointers hold through the call to make.
        pointers[p] = bases[static_cast<size_t>(p)].data();
    }
    return reader::References::make(pointers, kBase);
}

void AddRegion(const reader::Layout& layout, const reader::Placement& place, const reader::References& refs,
               int p, float amplitude, std::vector<float>& grid)
{
    const float* reference = refs.reference(p);
    for (int gy = 0; gy < layout.gridH; ++gy) {
        for (int gx = 0; gx < layout.gridW; ++gx) {
            // The half step takes the centre of the grid pixel, not its corner.
            const double x = layout.startX + (gx + 0.5) * layout.pitch;
            const double y = layout.startY + (gy + 0.5) * layout.pitch;
            const double cx = (x - layout.width / 2.0 - place.dx) * kElement / place.elementX;
            const double cy = (y - layout.height / 2.0 - place.dy) * kElement / place.elementY;
            const double w = 1.0 / (1.0 - (place.perspectiveX * cx + place.perspectiveY * cy) / kRegion);
            const double a = cx * w;
            const double b = cy * w;
            // A w of 0 or less belongs to points beyond the perspective's horizon. The strict
            // bounds also keep a + kRegion / 2 above 0, so the remainders below never give a
            // negative index.
            if (w <= 0.0 || std::fabs(a) >= kRegion / 2.0 || std::fabs(b) >= kRegion / 2.0) {
                continue;
            }
            const int i = static_cast<int>(std::floor(a + kRegion / 2.0)) % kPeriod;
            const int j = static_cast<int>(std::floor(b + kRegion / 2.0)) % kPeriod;
            grid[static_cast<size_t>(gy) * layout.gridW + gx] +=
                amplitude * reference[static_cast<size_t>(j) * kPeriod + i];
        }
    }
}

}  // namespace quor::test
