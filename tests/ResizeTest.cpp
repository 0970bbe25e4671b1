// Resizing through the image-operation interface and the resize engine.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "markwel/CIppResize.h"
#include "markwel/IppImageOp.h"

namespace quor {
namespace {

// Values are the same on each run for a given seed. The range reaches below 0, so clamping to
// non-negative pixels would be noticed, and its limits -50 and 200 are used again as bounds in the
// range test below.
std::vector<float> randomImage(const Size& size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-50.0f, 200.0f);
    std::vector<float> v(static_cast<size_t>(size.width) * static_cast<size_t>(size.height));
    for (float& x : v) {
        x = dist(gen);
    }
    return v;
}

// Rows lie back to back with no padding, so the width doubles as the row step. Coordinates are not
// checked; callers keep them inside the image.
float at(const std::vector<float>& image, const Size& size, int x, int y)
{
    return image[static_cast<size_t>(y) * static_cast<size_t>(size.width) + static_cast<size_t>(x)];
}

// Runs one resize into a fresh destination. The fill of -1 makes pixels left unwritten stand out
// against the constant images. The check is EXPECT_TRUE because googletest's ASSERT macros return
// void and cannot be used in a function that returns a value.
std::vector<float> resized(IppImageOp& op, const std::vector<float>& src, const Size& srcSize,
                           const Size& dstSize, InterpolationType type)
{
    std::vector<float> dst(static_cast<size_t>(dstSize.width) * static_cast<size_t>(dstSize.height), -1.0f);
    EXPECT_TRUE(op.resize(src.data(), srcSize, dst.data(), dstSize, type));
    return dst;
}

class ResizeFixture : public testing::Test {
protected:
    // googletest builds a new fixture for each test, so nothing kept in this object passes between
    // tests, while calls within one test share it.
    IppImageOp op;
};

TEST_F(ResizeFixture, NearestMakesAlignedBlocks)
{
    // 30 x 30 draws to the 360 x 360 element: 12 x 12 blocks, exact.
    const Size s{30, 30};
    const Size d{360, 360};
    const auto src = randomImage(s, 1);
    const auto dst = resized(op, src, s, d, InterpolationNearest);
    for (int y = 0; y < 360; ++y) {
        for (int x = 0; x < 360; ++x) {
            // Integer division finds the block: destination (25, 11) comes from source (2, 0).
            ASSERT_EQ(at(dst, d, x, y), at(src, s, x / 12, y / 12)) << x << "," << y;
        }
    }
}

TEST_F(ResizeFixture, HalvingAveragesTwoByTwoBlocks)
{
    // Super-sampling (imprint) and bilinear (weighting) both give the mean
    // of each 2 x 2 block when halving. Tolerance: float rounding of a
    // four-term mean of values up to 200.
    const Size s{1440, 1440};
    const Size d{720, 720};
    const auto src = randomImage(s, 2);
    // For the linear case the sample point is (x + 0.5) * 2 - 0.5 = 2x + 0.5, midway between two
    // pixels, so both weights are 1/2 on each axis and the result equals the area mean.
    for (const InterpolationType type : {InterpolationSuper, InterpolationLinear}) {
        const auto dst = resized(op, src, s, d, type);
        // Taking one row in seven shortens the run; 7 is odd, so both even and odd rows are still
        // met.
        for (int y = 0; y < 720; y += 7) {
            for (int x = 0; x < 720; ++x) {
                const float mean = (at(src, s, 2 * x, 2 * y) + at(src, s, 2 * x + 1, 2 * y) +
                                    at(src, s, 2 * x, 2 * y + 1) + at(src, s, 2 * x + 1, 2 * y + 1)) /
                                   4.0f;
                ASSERT_NEAR(at(dst, d, x, y), mean, 1e-4f) << static_cast<int>(type) << " " << x << "," << y;
            }
        }
    }
}

TEST_F(ResizeFixture, SuperSamplingAveragesPartlyCoveredPixels)
{
    // 3 x 2 -> 2 x 1, both rows equal: destination 0 covers pixel 0 and
    // half of pixel 1.
    const Size d{2, 1};
    // Each destination pixel covers 1.5 source columns, so the weights are divided by 1.5: (3 + 3)
    // / 1.5 = 4 and (3 + 30) / 1.5 = 22. With equal rows the vertical averaging changes nothing.
    const std::vector<float> src2 = {3.0f, 6.0f, 30.0f, 3.0f, 6.0f, 30.0f};
    const auto dst = resized(op, src2, {3, 2}, d, InterpolationSuper);
    EXPECT_FLOAT_EQ(dst[0], (3.0f + 0.5f * 6.0f) / 1.5f);
    EXPECT_FLOAT_EQ(dst[1], (0.5f * 6.0f + 30.0f) / 1.5f);
}

TEST_F(ResizeFixture, SuperSamplingWithoutReductionIsCubic)
{
    // Super-sampling needs a reduction on both axes. The third row halves the width and keeps the
    // height, and that is enough to turn it into cubic.
    const struct {
        std::string name;
        Size src;
        Size dst;
    } rows[] = {
        {"same size", {60, 60}, {60, 60}},
        {"enlargement", {60, 60}, {120, 120}},
        {"reduced in one direction only", {60, 60}, {30, 60}},
    };
    for (const auto& row : rows) {
        const auto src = randomImage(row.src, 3);
        // Compared for exact equality, so the fallback has to take the same arithmetic path as
        // cubic and not merely come close.
        EXPECT_EQ(resized(op, src, row.src, row.dst, InterpolationSuper),
                  resized(op, src, row.src, row.dst, InterpolationCubic))
            << row.name;
    }
}

TEST_F(ResizeFixture, CubicAtEqualSizeIsTheBSplineBlur)
{
    // B = 1, C = 0 weights 1/6, 4/6, 1/6 per axis. Tolerance: float weights.
    const Size s{9, 9};
    std::vector<float> src(81, 0.0f);
    // A single pixel of 36 spreads by the product of the two axis weights: 36 * 4/6 * 4/6 = 16 at
    // the centre, 36 * 4/6 * 1/6 = 4 beside it and 36 * 1/6 * 1/6 = 1 diagonally.
    src[4 * 9 + 4] = 36.0f;
    const auto dst = resized(op, src, s, s, InterpolationCubic);
    EXPECT_NEAR(at(dst, s, 4, 4), 16.0f, 1e-5f);  // 4/9
    EXPECT_NEAR(at(dst, s, 3, 4), 4.0f, 1e-5f);   // 1/9
    EXPECT_NEAR(at(dst, s, 4, 5), 4.0f, 1e-5f);
    EXPECT_NEAR(at(dst, s, 5, 5), 1.0f, 1e-5f);  // 1/36
    EXPECT_NEAR(at(dst, s, 3, 3), 1.0f, 1e-5f);
    // Two pixels away the kernel weight is exactly 0, hence no tolerance.
    EXPECT_EQ(at(dst, s, 2, 4), 0.0f);
    EXPECT_EQ(at(dst, s, 6, 6), 0.0f);

    // A constant image stays constant (edges replicated).
    const std::vector<float> flat(81, 7.0f);
    for (float v : resized(op, flat, s, s, InterpolationCubic)) {
        EXPECT_NEAR(v, 7.0f, 1e-5f);
    }
}

TEST_F(ResizeFixture, EveryInterpolationKeepsConstantsAndStaysInRange)
{
    // Replicated edges and weights that sum to 1: a constant stays (float
    // tolerance), and positive kernels never leave the source range.
    const struct {
        InterpolationType type;
        Size src;
        Size dst;
    } rows[] = {
        {InterpolationNearest, {7, 5}, {16, 3}}, {InterpolationLinear, {7, 5}, {16, 3}},
        {InterpolationCubic, {7, 5}, {16, 3}},   {InterpolationLanczos, {7, 5}, {16, 3}},
        {InterpolationSuper, {17, 9}, {5, 4}},   {InterpolationLinear, {1, 1}, {4, 3}},
        {InterpolationCubic, {2, 2}, {1, 1}},
    };
    for (const auto& row : rows) {
        const std::vector<float> flat(static_cast<size_t>(row.src.width * row.src.height), 42.0f);
        for (float v : resized(op, flat, row.src, row.dst, row.type)) {
            ASSERT_NEAR(v, 42.0f, 1e-4f) << static_cast<int>(row.type);
        }
        // Lanczos has negative lobes and may overshoot near strong steps, so the range check does
        // not hold for it.
        if (row.type != InterpolationLanczos) {
            const auto src = randomImage(row.src, 5);
            for (float v : resized(op, src, row.src, row.dst, row.type)) {
                EXPECT_GE(v, -50.0f - 1e-3f);
                EXPECT_LE(v, 200.0f + 1e-3f);
            }
        }
    }
}

TEST_F(ResizeFixture, LinearEnlargementInterpolatesBetweenCentres)
{
    // 2 -> 4: xs = (x + 0.5) / 2 - 0.5 = -0.25, 0.25, 0.75, 1.25; the edges
    // replicate.
    const std::vector<float> src = {0.0f, 8.0f, 0.0f, 8.0f};
    const auto dst = resized(op, src, {2, 2}, {4, 2}, InterpolationLinear);
    const std::vector<float> row = {0.0f, 2.0f, 6.0f, 8.0f};
    // Indexes 0 to 3 are the first destination row. For x = 1 the sample at 0.25 gives 0.75 * 0 +
    // 0.25 * 8 = 2.
    for (int x = 0; x < 4; ++x) {
        EXPECT_FLOAT_EQ(dst[static_cast<size_t>(x)], row[static_cast<size_t>(x)]);
    }
}

TEST_F(ResizeFixture, UnknownTypeWarnsAndUsesCubic)
{
    const Size s{12, 10};
    const Size d{7, 13};
    const auto src = randomImage(s, 4);
    testing::internal::CaptureStderr();
    // Values above and below the named types are both tried, and the warning is expected once per
    // call, not once per process.
    const auto seven = resized(op, src, s, d, static_cast<InterpolationType>(7));
    const auto negative = resized(op, src, s, d, static_cast<InterpolationType>(-1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "unhandled interpolation type, use ippCubic\nunhandled interpolation type, use ippCubic\n");
    const auto cubic = resized(op, src, s, d, InterpolationCubic);
    EXPECT_EQ(seven, cubic);
    EXPECT_EQ(negative, cubic);
}

TEST_F(ResizeFixture, NullOrEmptyImagesLeaveTheDestination)
{
    std::vector<float> dst(16, 5.0f);
    // The result is true although nothing is written, so callers cannot take true as a sign that
    // the destination was filled.
    EXPECT_TRUE(op.resize(nullptr, {4, 4}, dst.data(), {4, 4}, InterpolationLinear));
    const std::vector<float> src(16, 1.0f);
    EXPECT_TRUE(op.resize(src.data(), {0, 4}, dst.data(), {4, 4}, InterpolationLinear));
    EXPECT_TRUE(op.resize(src.data(), {4, 4}, dst.data(), {4, 0}, InterpolationCubic));
    EXPECT_EQ(dst, std::vector<float>(16, 5.0f));
}

TEST(CIppResize, EngineResultsAndReuse)
{
    CIppResize engine;
    EXPECT_EQ(engine.m_interpolation, ippSuper);
    float one = 1.0f;
    // The engine takes the destination first, the reverse of the interface's resize, and reports
    // -1 for a null pointer and 0 for success.
    EXPECT_EQ(engine.ResizeImage(nullptr, {1, 1}, 1, &one, {1, 1}, 1), -1);
    EXPECT_EQ(engine.ResizeImage(&one, {1, 1}, 1, nullptr, {1, 1}, 1), -1);

    // Super-sampling that does not reduce is stored as cubic.
    EXPECT_EQ(engine.Init(ippSuper, {8, 8}, {8, 8}), 0);
    EXPECT_EQ(engine.m_interpolation, ippCubic);
    // Sizes also go destination first: 8 x 8 down to 4 x 4 is a real reduction, so super-sampling
    // is kept. It is named again in the call because the previous one stored cubic.
    EXPECT_EQ(engine.Init(ippSuper, {4, 4}, {8, 8}), 0);
    EXPECT_EQ(engine.m_interpolation, ippSuper);

    // A block of a larger image: the 4 x 4 block at (2, 1) of a 7 x 6
    // image, halved, with a row step of 7.
    const Size s{7, 6};
    const auto image = randomImage(s, 6);
    CIppResize linear(ippLinear);
    std::vector<float> dst(4, 0.0f);
    // The source pointer is that of the whole image; the rectangle moves the start to (2, 1).
    // Steps count floats, not bytes, so the 7 is the image width and not the block width.
    EXPECT_EQ(linear.ResizeBlock(dst.data(), {2, 2}, 2, image.data(), {4, 4}, 7, {2, 1, 4, 4}, ippBorderRepl,
                                 nullptr),
              0);
    const float expected =
        (at(image, s, 2, 1) + at(image, s, 3, 1) + at(image, s, 2, 2) + at(image, s, 3, 2)) / 4;
    EXPECT_NEAR(dst[0], expected, 1e-4f);

    // Same sizes again reuse the plan and give the same bits; new sizes
    // rebuild it.
    std::vector<float> again(4, 0.0f);
    linear.ResizeBlock(again.data(), {2, 2}, 2, image.data(), {4, 4}, 7, {2, 1, 4, 4}, ippBorderRepl,
                       nullptr);
    EXPECT_EQ(again, dst);
    // The whole image through the engine and through the interface agree.
    std::vector<float> whole(12, 0.0f);
    EXPECT_EQ(linear.ResizeImage(whole.data(), {4, 3}, 4, image.data(), {7, 6}, 7), 0);
    IppImageOp op;
    // Exact equality ties the two paths together: a change to the arithmetic of one that misses
    // the other fails here.
    EXPECT_EQ(whole, resized(op, image, s, {4, 3}, InterpolationLinear));
    // Close does not end the engine's use: the next call has to build its plan anew and give the
    // same bits, still with linear interpolation.
    linear.Close();
    std::vector<float> afterClose(12, 0.0f);
    EXPECT_EQ(linear.ResizeImage(afterClose.data(), {4, 3}, 4, image.data(), {7, 6}, 7), 0);
    EXPECT_EQ(afterClose, whole);
}

TEST(CIppResize, AlternatingSizePairsGiveFreshResults)
{
    // The weighting halves and doubles with one engine every frame; the two
    // kept plans must give what fresh engines give, bit for bit.
    const Size full{46, 30};
    const Size half{23, 15};
    const auto picture = randomImage(full, 7);
    CIppResize kept(ippLinear);
    // The first round builds the plans for the two directions and the later rounds reuse them. The
    // enlargement reads the reduced picture, so an error in the first step carries on into the
    // second.
    for (int frame = 0; frame < 3; ++frame) {
        std::vector<float> down(static_cast<size_t>(half.width * half.height));
        std::vector<float> up(picture.size());
        kept.ResizeImage(down.data(), {23, 15}, 23, picture.data(), {46, 30}, 46);
        kept.ResizeImage(up.data(), {46, 30}, 46, down.data(), {23, 15}, 23);
        std::vector<float> freshDown(down.size());
        std::vector<float> freshUp(up.size());
        // Temporary engines have no earlier plan to reuse, which makes them the reference.
        CIppResize(ippLinear).ResizeImage(freshDown.data(), {23, 15}, 23, picture.data(), {46, 30}, 46);
        CIppResize(ippLinear).ResizeImage(freshUp.data(), {46, 30}, 46, freshDown.data(), {23, 15}, 23);
        EXPECT_EQ(down, freshDown) << frame;
        EXPECT_EQ(up, freshUp) << frame;
    }
    // A kept engine asked for another interpolation rebuilds for it.
    kept.m_interpolation = ippNearest;
    std::vector<float> nearest(static_cast<size_t>(half.width * half.height));
    kept.ResizeImage(nearest.data(), {23, 15}, 23, picture.data(), {46, 30}, 46);
    // The centre of destination 0 maps to 0.5 * 2 = 1, so nearest takes source pixel (1, 1); a
    // stale linear plan would give the mean of four pixels.
    EXPECT_EQ(nearest[0], at(picture, full, 1, 1));
}

}  // namespace
}  // namespace quor
