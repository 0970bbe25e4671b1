// The weighting's fused passes against their plain step-by-step references,
// to the bit: the element-wise primitives, the row-wise multiply-add of the
// resampler, IppNVF::calc and addNoise, once per instruction set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "markwel/IppImageOp.h"
#include "markwel/IppNVF.h"
#include "primitives/Dispatch.h"
#include "primitives/ResamplePlan.h"
#include "primitives/VectorOps.h"
#include "support/ConfigurationGuard.h"
#include "support/DetectImages.h"
#include "support/InstructionSets.h"

namespace quor {
namespace {

// Every comparison here is exact: the fast paths promise the reference's
// bits, so equality is checked on the bit patterns (NaN included).
bool SameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

bool SameBits(const float* a, const float* b, size_t n)
{
    return n == 0 || std::memcmp(a, b, n * sizeof(float)) == 0;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Lengths around the vector widths and the visibility pass's blocks of 1024.
const std::vector<int> kLengths = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 1023, 1024, 1025, 2051};

// Values of every kind at the front (a variance map may hold tiny negative
// values from rounding; theta x them + 1 reaches 0, and NaN and infinity
// must keep the reference's results), then smooth random ones.
std::vector<float> MixedValues(int n, uint32_t seed)
{
    const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, -0.5f, 1e-30f, -1e-30f, 3e38f, -3e38f,
                              kInf, -kInf, kNaN, -kNaN, 0.5f,  254.5f, 255.5f,  1.5f,  2.5f};
    std::vector<float> v = test::RandomImage({n, 1}, seed, -10.0f, 300.0f);
    for (size_t i = 0; i < v.size() && i < std::size(specials); ++i) {
        v[i] = specials[i];
    }
    return v;
}

TEST(WeightingFastPath, ElementWisePassesMatchTheirSteps)
{
    // theta 0.5: x = -2 gives a denominator of 0 (reciprocal +inf), x = -0.5
    // gives 0.75.
    for (const float theta : {0.5f, 0.0625f, 1e-20f}) {
        for (const int n : kLengths) {
            SCOPED_TRACE("theta " + std::to_string(theta) + ", length " + std::to_string(n));
            std::vector<float> src = MixedValues(n, 3 + static_cast<uint32_t>(n));
            if (n > 20) {
                src[19] = -2.0f;
            }
            const size_t size = src.size();
            // Reference: mulC, addC, thresholdLTInv(level 0), sum.
            std::vector<float> scaled(size), plus(size), expected(size);
            prim::mulC(src.data(), theta, scaled.data(), n);
            prim::addC(scaled.data(), 1.0f, plus.data(), n);
            prim::thresholdLTInv(plus.data(), expected.data(), n, 0.0f);
            const float expectedSum = prim::sum(expected.data(), n);
            // Reference: mulC, addC for the blend.
            std::vector<float> product(size), blended(size);
            prim::mulC(src.data(), -2.1f, product.data(), n);
            prim::addC(product.data(), 3.4f, blended.data(), n);
            ForEachInstructionSet([&] {
                std::vector<float> nvf(size, -7.0f);
                const float s = prim::visibilityAndSum(src.data(), theta, nvf.data(), n);
                EXPECT_TRUE(SameBits(nvf, expected));
                EXPECT_EQ(std::memcmp(&s, &expectedSum, sizeof s), 0) << s << " vs " << expectedSum;

                std::vector<float> fusedProduct(size), fused = src;  // blended in place, as calc does
                prim::mulCAddC(fused.data(), -2.1f, 3.4f, fusedProduct.data(), fused.data(), n);
                EXPECT_TRUE(SameBits(fusedProduct, product));
                EXPECT_TRUE(SameBits(fused, blended));
            });
        }
    }
}

TEST(WeightingFastPath, ConversionsMatchTheirReferences)
{
    for (const int n : kLengths) {
        SCOPED_TRACE("length " + std::to_string(n));
        const std::vector<float> src = MixedValues(n, 11 + static_cast<uint32_t>(n));
        std::vector<uint8_t> expected(src.size());
        prim::convert32f8uReference(src.data(), expected.data(), n);
        std::vector<uint8_t> bytes(src.size());
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(i * 37 + 5);
        }
        ForEachInstructionSet([&] {
            std::vector<uint8_t> out(src.size(), 0xA5);
            prim::convert32f8u(src.data(), out.data(), n);
            EXPECT_EQ(out, expected);
            std::vector<float> floats(src.size(), -1.0f);
            prim::convert8u32f(bytes.data(), floats.data(), n);
            for (size_t i = 0; i < floats.size(); ++i) {
                ASSERT_EQ(floats[i], static_cast<float>(bytes[i])) << i;
            }
        });
    }
}

TEST(WeightingFastPath, RowWiseMultiplyAddMatchesRunThenSteps)
{
    // Doubling (the weighting's case, with its even and odd targets), a
    // reduction and cubic at other ratios; the rows of run() times the
    // factor, then added, must come out of runMultiplyAdd unchanged.
    struct Case {
        const char* name;
        IppiInterpolationType kind;
        Size src;
        Size dst;
    };
    const std::vector<Case> cases = {
        {"linear doubling", ippLinear, {3, 3}, {6, 6}},
        {"linear doubling, odd", ippLinear, {3, 2}, {7, 5}},
        {"linear doubling, wide", ippLinear, {40, 9}, {81, 19}},
        {"linear 1 x 1", ippLinear, {1, 1}, {2, 3}},
        {"super reduction", ippSuper, {50, 30}, {17, 11}},
        {"cubic enlargement", ippCubic, {13, 7}, {29, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> src = test::RandomImage(c.src, 7, 0.0f, 3.4f);
        const std::vector<float> factor = test::RandomImage(c.dst, 8, -4.0f, 4.0f);
        const std::vector<float> image = test::RandomImage(c.dst, 9, 0.0f, 255.0f);
        ForEachInstructionSet([&] {
            prim::ResamplePlan plan(c.kind, c.src.width, c.src.height, c.dst.width, c.dst.height, 1.0, 0.0,
                                    3);
            std::vector<float> weights(image.size());
            plan.run(src.data(), c.src.width, weights.data(), c.dst.width);
            std::vector<float> expected = image;
            const int n = c.dst.width * c.dst.height;
            prim::mulInPlace(factor.data(), weights.data(), n);
            prim::addInPlace(weights.data(), expected.data(), n);
            std::vector<float> fused = image;
            plan.runMultiplyAdd(src.data(), c.src.width, factor.data(), c.dst.width, fused.data(),
                                c.dst.width);
            EXPECT_TRUE(SameBits(fused, expected));
        });
    }
}

// Regions for the whole weighting: tiny ones (the cleared band covers all
// or nearly all of the half-size map), odd sizes, a flat one (no variance:
// NVF 1 everywhere) and textured ones, adaptive and with fixed strengths.
struct RegionCase {
    const char* name;
    Size size;
    bool flat;
    bool adaptive;
};

const std::vector<RegionCase> kRegions = {
    {"2 x 2", {2, 2}, false, true},
    {"6 x 6", {6, 6}, false, true},
    {"7 x 5", {7, 5}, false, true},
    {"3 x 17", {3, 17}, false, false},
    {"16 x 16", {16, 16}, false, true},
    {"17 x 15", {17, 15}, false, false},
    {"33 x 31", {33, 31}, false, true},
    {"96 x 64 flat", {96, 64}, true, true},
    {"96 x 64 fixed", {96, 64}, false, false},
    {"181 x 123", {181, 123}, false, true},
};

std::vector<float> RegionPicture(const RegionCase& c)
{
    if (c.flat) {
        return std::vector<float>(static_cast<size_t>(c.size.width) * static_cast<size_t>(c.size.height),
                                  0.0f);
    }
    return test::TexturedImage(c.size, 21 + static_cast<uint32_t>(c.size.width));
}

TEST(WeightingFastPath, CalcMatchesTheReferenceSteps)
{
    test::ConfigurationGuard conf;
    for (const RegionCase& c : kRegions) {
        SCOPED_TRACE(c.name);
        conf->adaptiveStrength = c.adaptive;
        const std::vector<float> src = RegionPicture(c);
        ForEachInstructionSet([&] {
            IppNVF reference;
            std::vector<float> expected(src.size(), -1.0f);
            ASSERT_TRUE(reference.calcReference(src.data(), expected.data(), c.size, 150.0f, 3.0f, 0.4f));
            IppNVF fused;
            std::vector<float> weights(src.size(), -1.0f);
            // Twice: the second call runs on the kept buffers and plans.
            for (int call = 0; call < 2; ++call) {
                ASSERT_TRUE(fused.calc(src.data(), weights.data(), c.size, 150.0f, 3.0f, 0.4f));
                EXPECT_TRUE(SameBits(weights, expected)) << "call " << call;
                const size_t half = static_cast<size_t>(reference.halfBuffer().length());
                ASSERT_EQ(fused.halfBuffer().size(), reference.halfBuffer().size());
                EXPECT_TRUE(SameBits(fused.halfBuffer().data(), reference.halfBuffer().data(), half));
                EXPECT_TRUE(SameBits(fused.varianceBuffer().data(), reference.varianceBuffer().data(), half));
            }
            EXPECT_EQ(fused.halfBuffer().allocCount(), 1u);
            EXPECT_EQ(fused.varianceBuffer().allocCount(), 1u);
        });
    }
}

TEST(WeightingFastPath, AddNoiseMatchesWeightMapThenSteps)
{
    // addNoise makes the weights row by row, without a full-size weight
    // map; the image must be what the map of the reference steps, x
    // pattern, + image gives.
    test::ConfigurationGuard conf;
    for (const RegionCase& c : kRegions) {
        SCOPED_TRACE(c.name);
        conf->adaptiveStrength = c.adaptive;
        const std::vector<float> picture = RegionPicture(c);
        const std::vector<float> pattern = test::RandomImage(c.size, 4, -3.0f, 3.0f);
        const int n = c.size.width * c.size.height;
        ForEachInstructionSet([&] {
            IppNVF reference;
            std::vector<float> weights(picture.size());
            ASSERT_TRUE(reference.calcReference(picture.data(), weights.data(), c.size, conf->nvfScale,
                                                conf->maxStrength, conf->minStrength));
            std::vector<float> expected = picture;
            prim::mulInPlace(pattern.data(), weights.data(), n);
            prim::addInPlace(weights.data(), expected.data(), n);

            IppImageOp op;
            for (int frame = 0; frame < 2; ++frame) {
                std::vector<float> image = picture;
                std::vector<float> patternCopy = pattern;
                ASSERT_TRUE(op.addNoise(image.data(), patternCopy.data(), c.size));
                EXPECT_TRUE(SameBits(image, expected)) << "frame " << frame;
                EXPECT_TRUE(SameBits(patternCopy, pattern));  // read only
            }
            EXPECT_EQ(op.nvfContext().size(), c.size);
            EXPECT_EQ(op.nvfContext().allocCount(), 1u);
        });
    }
}

TEST(WeightingFastPath, AddNoiseFollowsASizeChange)
{
    // Sizes alternating between frames rebuild the upscaling plan each time;
    // each frame must still equal its reference.
    test::ConfigurationGuard conf;
    conf->adaptiveStrength = true;
    IppImageOp op;
    const Size sizes[] = {{40, 24}, {23, 31}, {40, 24}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        const std::vector<float> picture = test::TexturedImage(size, 5);
        const std::vector<float> pattern = test::RandomImage(size, 6, -2.0f, 2.0f);
        IppNVF reference;
        std::vector<float> expected(picture.size());
        ASSERT_TRUE(reference.calcReference(picture.data(), expected.data(), size, conf->nvfScale,
                                            conf->maxStrength, conf->minStrength));
        const int n = size.width * size.height;
        prim::mulInPlace(pattern.data(), expected.data(), n);
        prim::addInPlace(picture.data(), expected.data(), n);
        std::vector<float> image = picture;
        std::vector<float> patternCopy = pattern;
        ASSERT_TRUE(op.addNoise(image.data(), patternCopy.data(), size));
        EXPECT_TRUE(SameBits(image, expected));
    }
}

}  // namespace
}  // namespace quor
