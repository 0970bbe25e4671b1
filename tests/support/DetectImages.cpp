// Deterministic test pictures for the weighting and detection engines.
#include "support/DetectImages.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>

namespace quor::test {

// The generator's sequence is fixed by the standard, but the distribution's mapping is left to the
// library, so exact values may differ between standard libraries.
std::vector<float> RandomImage(const Size& size, uint32_t seed, float low, float high)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(low, high);
    std::vector<float> image(static_cast<size_t>(size.width) * static_cast<size_t>(size.height));
    for (float& v : image) {
        v = value(generator);
    }
    return image;
}

// Lays noise and a fine wave over a smooth base, pixel by pixel in row order; the order matters
// because each pixel takes the next grain value.
std::vector<float> TexturedImage(const Size& size, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::normal_distribution<float> grain(0.0f, 1.0f);
    std::vector<float> image(static_cast<size_t>(size.width) * static_cast<size_t>(size.height));
    const float w = static_cast<float>(std::max(size.width, 1));
    const float h = static_cast<float>(std::max(size.height, 1));
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const float u = static_cast<float>(x) / w;
            const float v = static_cast<float>(y) / h;
            // With u and v in [0, 1) the base stays between 20 and 190, which leaves room for
            // texture before clamping.
            float value = 60.0f + 90.0f * u + 40.0f * std::sin(6.0f * v + 3.0f * u);
            // Texture grows toward the bottom right; the top-left sixth is a smooth
            // gradient without texture.
            const bool flat = u < 0.33f && v < 0.5f;
            const float strength = flat ? 0.0f : 2.0f + 30.0f * u * v;
            // Grain is drawn in the flat area too, where its strength is 0, so changing that area
            // leaves the noise of other pixels as it was. At u = v = 0.5 the strength is 2 + 7.5 =
            // 9.5.
            value += strength * grain(generator);
            if (!flat) {
                value += 25.0f * std::sin(0.9f * static_cast<float>(x)) *
                         std::cos(0.7f * static_cast<float>(y)) * v;
            }
            image[static_cast<size_t>(y) * static_cast<size_t>(size.width) + static_cast<size_t>(x)] =
                std::round(std::clamp(value, 0.0f, 255.0f));
        }
    }
    return image;
}

}  // namespace quor::test
