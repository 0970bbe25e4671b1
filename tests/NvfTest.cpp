// Noise visibility weights: flat and constant pictures, the adaptive
// strength table to the bit, fixed strengths, tiny pictures, the cleared
// band, and buffer reuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "markwel/IppNVF.h"
#include "support/ConfigurationGuard.h"
#include "support/DetectImages.h"

namespace quor {
namespace {

class NvfProbe : public IppNVF {
public:
    const IppLocalVarianceFilter& varianceFilter() const { return m_varianceFilter; }
};

float At(const std::vector<float>& image, const Size& size, int x, int y)
{
    return image[static_cast<size_t>(y) * static_cast<size_t>(size.width) + static_cast<size_t>(x)];
}

// Bilinear upscaling mixes neighbouring float weights (w1 a + w2 a need not
// round back to a): a few ulps of values up to 3.4.
constexpr float kUpscaleTolerance = 1e-6f;

TEST(Nvf, AdaptiveStrengthTableToTheBit)
{
    struct Row {
        float t;
        float texture;
        float flat;
        float difference;
    };
    // Values worked out independently from the table's arithmetic: t in
    // single precision, bounds below 0.5 compared in double, linear rows in
    // double from single-precision offsets and spans. Each bound is checked
    // from just below and at its single-precision value (0.35f lies below
    // the double 0.35, so it still belongs to the row before).
    const std::vector<Row> rows = {
        {0x0p+0f, 0x1.8p+1f, 0x1.99999ap-3f, -0x1.666666p+1f},                // 0: 3, 0.2, -2.8
        {0x1.999998p-6f, 0x1.8p+1f, 0x1.99999ap-3f, -0x1.666666p+1f},         // below 0.025
        {0x1.99999ap-6f, 0x1.8p+1f, 0x1.333334p-2f, -0x1.59999ap+1f},         // 0.025: 0.3
        {0x1.eb851ep-6f, 0x1.8p+1f, 0x1.47ae14p-2f, -0x1.570a3ep+1f},         // 0.03: 0.32
        {0x1.999998p-5f, 0x1.8p+1f, 0x1.999998p-2f, -0x1.4ccccc0p+1f},        // below 0.05
        {0x1.99999ap-5f, 0x1.8p+1f, 0x1.99999ap-2f, -0x1.4ccccc0p+1f},        // 0.05: 0.4
        {0x1.1eb852p-4f, 0x1.8p+1f, 0x1.ccccccp-2f, -0x1.466666p+1f},         // 0.07: 0.45
        {0x1.70a3d6p-4f, 0x1.8p+1f, 0x1.fffffep-2f, -0x1.4p+1f},              // below 0.09
        {0x1.70a3d8p-4f, 0x1.8p+1f, 0x1p-1f, -0x1.4p+1f},                     // 0.09: 0.5
        {0x1.eb851ep-4f, 0x1.8p+1f, 0x1.333332p-1f, -0x1.333334p+1f},         // 0.12: 0.6
        {0x1.333332p-3f, 0x1.8p+1f, 0x1.666664p-1f, -0x1.266668p+1f},         // below 0.15
        {0x1.333334p-3f, 0x1.8p+1f, 0x1.666666p-1f, -0x1.266666p+1f},         // 0.15: 0.7
        {0x1.99999ap-3f, 0x1.8p+1f, 0x1.888888p-1f, -0x1.1ddddep+1f},         // 0.2
        {0x1.333332p-2f, 0x1.8p+1f, 0x1.ccccccp-1f, -0x1.0ccccc0p+1f},        // below 0.3
        {0x1.333334p-2f, 0x1.8p+1f, 0x1.ccccccp-1f, -0x1.0ccccc0p+1f},        // 0.3: 0.9
        {0x1.47ae14p-2f, 0x1.8p+1f, 0x1.f5c28ep-1f, -0x1.028f5cp+1f},         // 0.32: 0.98
        {0x1.666664p-2f, 0x1.8p+1f, 0x1.199998p+0f, -0x1.e66668p+0f},         // below 0.35f
        {0x1.666666p-2f, 0x1.8p+1f, 0x1.19999ap+0f, -0x1.e66666p+0f},         // 0.35f: still 0.9 + ...
        {0x1.666668p-2f, 0x1.8p+1f, 0x1.19999ap+0f, -0x1.e66666p+0f},         // above 0.35f: 3 + d, 1.1 + d
        {0x1.99999ap-2f, 0x1.888888p+1f, 0x1.2aaaaap+0f, -0x1.e66666p+0f},    // 0.4
        {0x1.fffffep-2f, 0x1.99999ap+1f, 0x1.4ccccc0p+0f, -0x1.e66668p+0f},   // below 0.5: 3.2, 1.3
        {0x1p-1f, 0x1.b33334p+1f, 0x1.4ccccc0p+0f, -0x1.0ccccc0p+1f},         // 0.5: 3.4, 1.3, -2.1
        {0x1.ccccccp-1f, 0x1.b33334p+1f, 0x1.4ccccc0p+0f, -0x1.0ccccc0p+1f},  // 0.9
    };
    for (const Row& row : rows) {
        const IppNVF::Strengths s = IppNVF::adaptiveStrength(row.t);
        EXPECT_EQ(s.texture, row.texture) << row.t;
        EXPECT_EQ(s.flat, row.flat) << row.t;
        EXPECT_EQ(s.difference, row.difference) << row.t;
    }
    // The end rows' differences are constants, not S_flat - S_tex.
    EXPECT_EQ(IppNVF::adaptiveStrength(0.0f).difference, -2.8f);
    EXPECT_EQ(IppNVF::adaptiveStrength(0.7f).difference, -2.1f);
    EXPECT_NE(1.3f - 3.4f, -2.1f);
}

struct FlatCase {
    std::string name;
    float value;
    bool adaptive;
    float interior;
};

TEST(Nvf, FlatPictures720)
{
    // Zero and constant 720 x 720 pictures: no interior variance, NVF 1, so
    // the interior weight is S_flat: 0.2 from the table (t < 0.025), or the
    // minStrength argument when adaptiveStrength is off.
    const std::vector<FlatCase> cases = {
        {"zero adaptive", 0.0f, true, 0.2f},
        {"zero fixed", 0.0f, false, 0.4f},
        {"constant 100 adaptive", 100.0f, true, 0.2f},
        {"constant 100 fixed", 100.0f, false, 0.4f},
    };
    const Size size{720, 720};
    for (const FlatCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::ConfigurationGuard conf;
        conf->adaptiveStrength = c.adaptive;
        std::vector<float> src(static_cast<size_t>(size.width * size.height), c.value);
        std::vector<float> dst(src.size(), -1.0f);
        IppNVF nvf;
        ASSERT_TRUE(nvf.calc(src.data(), dst.data(), size, 150.0f, 3.0f, 0.4f));
        // Interior: at least 3 pixels from every edge; the outermost pixels
        // come from the cleared band only.
        for (int y = 3; y < size.height - 3; y += 7) {
            for (int x = 3; x < size.width - 3; ++x) {
                ASSERT_NEAR(At(dst, size, x, y), c.interior, kUpscaleTolerance) << x << "," << y;
            }
        }
        for (int i = 0; i < size.width; ++i) {
            ASSERT_EQ(At(dst, size, i, 0), 0.0f);
            ASSERT_EQ(At(dst, size, i, size.height - 1), 0.0f);
            ASSERT_EQ(At(dst, size, 0, i), 0.0f);
            ASSERT_EQ(At(dst, size, size.width - 1, i), 0.0f);
        }
        // Rising to the interior value: half-size sample positions 0.25 and
        // 0.75 between the cleared pixel and the first kept one.
        EXPECT_NEAR(At(dst, size, 1, 360), 0.25f * c.interior, kUpscaleTolerance);
        EXPECT_NEAR(At(dst, size, 2, 360), 0.75f * c.interior, kUpscaleTolerance);
        EXPECT_NEAR(At(dst, size, 360, size.height - 2), 0.25f * c.interior, kUpscaleTolerance);
    }
}

TEST(Nvf, ConstantPictureNvfAtTheEdges)
{
    // 100 everywhere: the half-size picture is 360 x 360 of 100; the zero
    // outside pixels give its edges a variance of 0.16 x 100^2 and its
    // corners 0.24 x 100^2 = the maximum, so theta = 150 / 2400 = 0.0625 and
    // NVF is 1 / 101 on the edges, 1 / 151 in the corners. After the weights
    // the variance buffer holds NVF x (S_flat - S_tex) = NVF x -2.8.
    test::ConfigurationGuard conf;
    conf->adaptiveStrength = true;
    const Size size{720, 720};
    std::vector<float> src(static_cast<size_t>(size.width * size.height), 100.0f);
    std::vector<float> dst(src.size());
    IppNVF nvf;
    ASSERT_TRUE(nvf.calc(src.data(), dst.data(), size, 150.0f, 3.0f, 0.4f));
    const float* product = nvf.varianceBuffer().data();
    const int hw = 360;
    // Single-precision variance of values 100 (means of squares near 1e4):
    // relative 1e-5 on the NVF values.
    EXPECT_NEAR(product[0], -2.8f / 151.0f, 1e-5f * 2.8f / 151.0f);
    EXPECT_NEAR(product[hw / 2], -2.8f / 101.0f, 1e-5f * 2.8f / 101.0f);
    EXPECT_NEAR(product[(hw / 2) * hw], -2.8f / 101.0f, 1e-5f * 2.8f / 101.0f);
    EXPECT_NEAR(product[(hw / 2) * hw + hw / 2], -2.8f, 1e-5f);
    // The half-size weights: band 0, interior S_tex + k = 3.0 - 2.8.
    const float* half = nvf.halfBuffer().data();
    EXPECT_EQ(half[hw / 2], 0.0f);
    EXPECT_NEAR(half[(hw / 2) * hw + hw / 2], 0.2f, 1e-6f);
}

TEST(Nvf, FixedStrengthsBlendByTexture)
{
    // adaptiveStrength off: weight = S_tex + (S_flat - S_tex) x NVF with the
    // arguments; a flat area weighs S_flat, texture raises the weight toward
    // S_tex.
    test::ConfigurationGuard conf;
    conf->adaptiveStrength = false;
    const Size size{96, 64};
    std::vector<float> src = test::TexturedImage(size, 5);
    for (int y = 8; y < 24; ++y) {
        for (int x = 8; x < 24; ++x) {
            src[static_cast<size_t>(y * size.width + x)] = 90.0f;  // a flat patch
        }
    }
    std::vector<float> dst(src.size());
    IppNVF nvf;
    ASSERT_TRUE(nvf.calc(src.data(), dst.data(), size, 150.0f, 3.0f, 0.4f));
    EXPECT_NEAR(At(dst, size, 16, 16), 0.4f, kUpscaleTolerance) << "flat: S_flat";
    float strongest = 0.0f;
    for (int y = 3; y < size.height - 3; ++y) {
        for (int x = 3; x < size.width - 3; ++x) {
            const float w = At(dst, size, x, y);
            ASSERT_GE(w, 0.4f - kUpscaleTolerance);
            ASSERT_LE(w, 3.0f + kUpscaleTolerance);
            strongest = std::max(strongest, w);
        }
    }
    EXPECT_GT(strongest, 2.0f) << "textured: toward S_tex";

    // Equal strengths leave nothing to blend: one value inside.
    ASSERT_TRUE(nvf.calc(src.data(), dst.data(), size, 150.0f, 1.5f, 1.5f));
    for (int y = 3; y < size.height - 3; ++y) {
        for (int x = 3; x < size.width - 3; ++x) {
            ASSERT_NEAR(At(dst, size, x, y), 1.5f, kUpscaleTolerance);
        }
    }
    // Adaptive: the arguments are ignored.
    conf->adaptiveStrength = true;
    std::vector<float> flat(src.size(), 0.0f);
    ASSERT_TRUE(nvf.calc(flat.data(), dst.data(), size, 150.0f, 9.0f, 7.0f));
    EXPECT_NEAR(At(dst, size, 48, 32), 0.2f, kUpscaleTolerance);
}

TEST(Nvf, AdaptiveFollowsTheTextureOfTheWholePicture)
{
    // A strongly textured picture has a high t: its flat patch weighs more
    // than the 0.2 of a flat picture, and never more than the table's 1.3.
    test::ConfigurationGuard conf;
    conf->adaptiveStrength = true;
    const Size size{128, 128};
    std::vector<float> src = test::RandomImage(size, 8, 0.0f, 255.0f);
    for (int y = 48; y < 80; ++y) {
        for (int x = 48; x < 80; ++x) {
            src[static_cast<size_t>(y * size.width + x)] = 128.0f;
        }
    }
    std::vector<float> dst(src.size());
    IppNVF nvf;
    ASSERT_TRUE(nvf.calc(src.data(), dst.data(), size, 150.0f, 3.0f, 0.4f));
    const float patch = At(dst, size, 64, 64);
    EXPECT_GT(patch, 0.3f);
    EXPECT_LE(patch, 1.3f + kUpscaleTolerance);
    EXPECT_GT(At(dst, size, 20, 20), patch) << "texture weighs more than the flat patch";
}

TEST(Nvf, TinyPictures)
{
    struct Tiny {
        std::string name;
        Size size;
        bool accepted;
    };
    // Below 2 the half size is 0: refused. From 2 to 5 the cleared band
    // covers the whole half-size map: all weights 0.
    const std::vector<Tiny> cases = {
        {"1x1", {1, 1}, false}, {"1x40", {1, 40}, false}, {"40x1", {40, 1}, false}, {"2x2", {2, 2}, true},
        {"3x9", {3, 9}, true},  {"5x40", {5, 40}, true},  {"40x5", {40, 5}, true},  {"4x4", {4, 4}, true},
    };
    for (const Tiny& c : cases) {
        SCOPED_TRACE(c.name);
        IppNVF nvf;
        std::vector<float> src = test::RandomImage(c.size, 3, 0.0f, 255.0f);
        std::vector<float> dst(src.size(), -1.0f);
        testing::internal::CaptureStderr();
        EXPECT_EQ(nvf.calc(src.data(), dst.data(), c.size, 150.0f, 3.0f, 0.4f), c.accepted);
        const std::string messages = testing::internal::GetCapturedStderr();
        if (c.accepted) {
            EXPECT_EQ(messages, "");
            EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](float v) { return v == 0.0f; }));
        } else {
            EXPECT_EQ(messages,
                      "!!! ERROR !!! ImageBuffer::illegal parameter\n"
                      "!!! ERROR !!! fail to allocated resized nvf buffer");
            EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](float v) { return v == -1.0f; }));
        }
    }
    // 6 x 6: only the centre of the 3 x 3 half-size map keeps a weight.
    IppNVF nvf;
    std::vector<float> src(36, 50.0f);
    std::vector<float> dst(36);
    ASSERT_TRUE(nvf.calc(src.data(), dst.data(), {6, 6}, 150.0f, 3.0f, 0.4f));
    const float* half = nvf.halfBuffer().data();
    for (int i = 0; i < 9; ++i) {
        if (i == 4) {
            EXPECT_GT(half[i], 0.0f);
        } else {
            EXPECT_EQ(half[i], 0.0f) << i;
        }
    }
    EXPECT_GT(dst[2 * 6 + 2], 0.0f);
    EXPECT_EQ(dst[0], 0.0f);
}

TEST(Nvf, BuffersAreReusedFromTheSecondCall)
{
    NvfProbe nvf;
    const Size size{64, 48};
    std::vector<float> src = test::TexturedImage(size, 9);
    std::vector<float> dst(src.size());
    ASSERT_TRUE(nvf.calc(src.data(), dst.data(), size, 150.0f, 3.0f, 0.4f));
    ASSERT_TRUE(nvf.calc(src.data(), dst.data(), size, 150.0f, 3.0f, 0.4f));
    EXPECT_EQ(nvf.halfBuffer().allocCount(), 1u);
    EXPECT_EQ(nvf.varianceBuffer().allocCount(), 1u);
    EXPECT_EQ(nvf.varianceFilter().meanOfSquares().allocCount(), 1u);
    EXPECT_EQ(nvf.halfBuffer().size(), (Size{32, 24}));

    ASSERT_TRUE(nvf.calc(src.data(), dst.data(), {48, 64}, 150.0f, 3.0f, 0.4f));
    EXPECT_EQ(nvf.halfBuffer().allocCount(), 2u);

    nvf.freeBuffer();
    EXPECT_EQ(nvf.halfBuffer().data(), nullptr);
    EXPECT_EQ(nvf.varianceBuffer().data(), nullptr);
    EXPECT_EQ(nvf.varianceFilter().meanOfSquares().data(), nullptr);
    EXPECT_EQ(nvf.halfBuffer().allocCount(), 2u);
    // Odd sizes halve downward.
    ASSERT_TRUE(nvf.calc(src.data(), dst.data(), {63, 47}, 150.0f, 3.0f, 0.4f));
    EXPECT_EQ(nvf.halfBuffer().size(), (Size{31, 23}));
}

}  // namespace
}  // namespace quor
