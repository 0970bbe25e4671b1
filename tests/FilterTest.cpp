// The filter family: kernels and border band, the custom-kernel filters,
// local mean and variance, Gaussian and dilation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "markwel/IFilter.h"
#include "markwel/IppDilationFilter.h"
#include "markwel/IppGaussianFilter.h"
#include "markwel/IppImageOp.h"
#include "markwel/IppLocalMeanFilter.h"
#include "markwel/IppLocalVarianceFilter.h"
#include "markwel/IppLowPassFilter.h"

namespace quor {
namespace {

// Pixels are stored row by row without padding, so (x, y) sits at y * width + x. The width must be
// the one the buffer was filled with, and nothing checks the range: pixel (2, 1) of a 5-wide image
// is element 7.
float at(const std::vector<float>& image, int width, int x, int y)
{
    return image[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
}

// Builds a tightly packed constant image. The product w * h is formed in int before the cast,
// which is ample for the tiny sizes used here.
std::vector<float> image(int w, int h, float value)
{
    return std::vector<float>(static_cast<size_t>(w * h), value);
}

// Walks one filter object through the kernels in the table, so each setKernel must replace the
// type, size and weights left by the previous one. The centre index is half the element count
// rounded down: 4 of 9, 12 of 25. Weights that sum to 1 keep the level of a flat area.
TEST(IFilter, KernelTable)
{
    const struct {
        KernelType type;
        Size size;
        int centre;
        float centreValue;
        float corner;
    } rows[] = {
        {KernelCross3x3, {3, 3}, 4, 0.2f, 0.0f},
        {KernelCross5x5, {5, 5}, 12, 1.0f / 9.0f, 0.0f},
        {KernelBox3x3, {3, 3}, 4, 1.0f / 9.0f, 1.0f / 9.0f},
        {KernelBinomial3x3, {3, 3}, 4, 0.25f, 0.0625f},
    };
    IFilter filter;
    EXPECT_EQ(filter.kernelType(), KernelCross3x3);
    EXPECT_EQ(filter.borderType(), KernelBorderConstant);
    for (const auto& row : rows) {
        EXPECT_TRUE(filter.setKernel(row.type));
        EXPECT_EQ(filter.kernelType(), row.type);
        EXPECT_EQ(filter.kernelSize(), row.size);
        EXPECT_EQ(filter.kernel()[row.centre], row.centreValue);
        EXPECT_EQ(filter.kernel()[0], row.corner);
        float sum = 0.0f;
        for (int i = 0; i < row.size.width * row.size.height; ++i) {
            sum += filter.kernel()[i];
        }
        EXPECT_NEAR(sum, 1.0f, 1e-6f);  // float fractions
    }
    // Cross 5 x 5: the centre row and column, two neighbours each way.
    filter.setKernel(KernelCross5x5);
    // Index 2 is row 0, column 2 and index 10 is row 2, column 0, the far ends of two arms. Index
    // 6 is row 1, column 1, off both arms, so it weighs nothing. The nine taps on the arms share
    // the weight equally.
    EXPECT_EQ(filter.kernel()[2], 1.0f / 9.0f);
    EXPECT_EQ(filter.kernel()[10], 1.0f / 9.0f);
    EXPECT_EQ(filter.kernel()[6], 0.0f);

    testing::internal::CaptureStderr();
    // An unknown type still returns true: the filter warns and falls back to the 3 x 3 cross. The
    // 5 x 5 cross was set just before, so the size check below proves that the fallback really
    // replaces the kernel.
    EXPECT_TRUE(filter.setKernel(static_cast<KernelType>(7)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! WARNNING !!! unknown kernel(7), use default\n");
    EXPECT_EQ(filter.kernelType(), KernelCross3x3);
    EXPECT_EQ(filter.kernelSize(), (Size{3, 3}));

    // The base filters nothing.
    std::vector<float> data(4, 1.0f);
    EXPECT_FALSE(filter.filter(data.data(), {2, 2}));
}

// The band is (kernel - 1) / 2 pixels deep on each side. For 3 x 3 on 6 x 4 the interior is 4 x 2,
// so 24 - 8 = 16 pixels change; 5 x 5 on 7 x 6 leaves 3 x 2. When the image is no larger than
// twice the band, as with 5 x 5 on 4 x 4, every pixel belongs to it.
TEST(IFilter, FixBorderSetsTheBandTheKernelReachesOutOf)
{
    const struct {
        std::string name;
        Size size;
        Size kernel;
        KernelBorderType type;
        int changed;
    } rows[] = {
        {"3x3 on 6x4", {6, 4}, {3, 3}, KernelBorderConstant, 16},
        {"5x5 on 4x4", {4, 4}, {5, 5}, KernelBorderConstant, 16},
        {"5x5 on 7x6", {7, 6}, {5, 5}, KernelBorderConstant, 42 - 6},
        {"replicate", {6, 4}, {3, 3}, KernelBorderReplicate, 0},
        {"5x5 on 1x1", {1, 1}, {5, 5}, KernelBorderConstant, 1},
        {"5x5 on 3x1", {3, 1}, {5, 5}, KernelBorderConstant, 3},
    };
    for (const auto& row : rows) {
        auto data = image(row.size.width, row.size.height, 9.0f);
        IFilter::fixBorder(data.data(), row.size, row.kernel, row.type, 0.0f);
        int changed = 0;
        // One depth serves both axes because the kernels in the table are square.
        const int band = (row.kernel.width - 1) / 2;
        for (int y = 0; y < row.size.height; ++y) {
            for (int x = 0; x < row.size.width; ++x) {
                const float v = at(data, row.size.width, x, y);
                // The image starts at 9 and the border value is 0, so a zero marks a pixel that
                // fixBorder wrote.
                changed += v == 0.0f;
                const bool inBand =
                    x < band || y < band || x >= row.size.width - band || y >= row.size.height - band;
                // For the replicate type the per-pixel check does not apply; the count of 0 below
                // shows that the image was left alone.
                if (row.type == KernelBorderConstant) {
                    EXPECT_EQ(v, inBand ? 0.0f : 9.0f) << row.name << " " << x << "," << y;
                }
            }
        }
        EXPECT_EQ(changed, row.changed) << row.name;
    }
}

TEST(CustomKernelFilter, LowPassOfAConstantImage)
{
    // Binomial 3 x 3, outside 0: interior v, edge 0.75 v, corner 0.5625 v.
    IppLowPassFilter lowPass;
    auto data = image(5, 4, 8.0f);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(lowPass.filter(data.data(), {5, 4}));
    // The message comes from the first filter call, since the capture starts after construction.
    // It reports the step from the default cross (0) to the kernel this filter uses (3).
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kernel type changed, 0 -> 3\n");
    EXPECT_EQ(at(data, 5, 2, 1), 8.0f);
    EXPECT_EQ(at(data, 5, 2, 0), 6.0f);
    EXPECT_EQ(at(data, 5, 0, 2), 6.0f);
    EXPECT_EQ(at(data, 5, 0, 0), 4.5f);
    EXPECT_EQ(at(data, 5, 4, 3), 4.5f);

    // The kernel change is reported once; the copy buffer is reused.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(lowPass.filter(data.data(), {5, 4}));
    ASSERT_TRUE(lowPass.filter(data.data(), {5, 4}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lowPass.copyBuffer().allocCount(), 1u);
    // 4 x 5 holds the same 20 pixels as 5 x 4, yet the buffer is allocated again: reuse depends on
    // the dimensions, not on the area.
    ASSERT_TRUE(lowPass.filter(data.data(), {4, 5}));
    EXPECT_EQ(lowPass.copyBuffer().allocCount(), 2u);
}

// The operation object keeps its low-pass filter between calls. A filter made afresh for each call
// would print the message twice.
TEST(CustomKernelFilter, ImageOpReportsTheLowPassKernelChangeOnce)
{
    IppImageOp op;
    auto data = image(6, 6, 1.0f);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(op.lowPassFilter(data.data(), {6, 6}));
    ASSERT_TRUE(op.lowPassFilter(data.data(), {6, 6}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kernel type changed, 0 -> 3\n");
    EXPECT_EQ(op.lowPass().copyBuffer().allocCount(), 1u);
}

// The first call prepares the filter for the default cross and prints nothing. The second capture
// opens after setKernel, so the message seen is the one printed by the next filter call, which
// detects that its preparation no longer fits the kernel.
TEST(CustomKernelFilter, KernelChangeAfterPreparationIsNoticed)
{
    IppLocalMeanFilter filter;
    auto src = image(4, 4, 9.0f);
    std::vector<float> dst(16);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(filter.filter(src.data(), dst.data(), {4, 4}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    filter.setKernel(KernelBox3x3);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(filter.filter(src.data(), dst.data(), {4, 4}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kernel type changed, 0 -> 2\n");
    EXPECT_FLOAT_EQ(at(dst, 4, 1, 1), 9.0f);
    EXPECT_FLOAT_EQ(at(dst, 4, 0, 0), 4.0f);  // 4 of 9 box taps inside
}

// The impulse at (3, 2) spreads to the pixels whose cross covers it, those at most one step away
// horizontally or vertically. It lies far enough inside that the border plays no part. The
// destination starts at -1, so a pixel left unwritten would fail, and the unequal sides would
// expose swapped dimensions.
TEST(CustomKernelFilter, LocalMeanOfAnImpulse)
{
    IppImageOp op;
    std::vector<float> src(35, 0.0f);
    src[2 * 7 + 3] = 1.0f;
    std::vector<float> dst(35, -1.0f);
    ASSERT_TRUE(op.localMean(src.data(), dst.data(), {7, 5}));
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 7; ++x) {
            const int d = std::abs(x - 3) + std::abs(y - 2);
            EXPECT_EQ(at(dst, 7, x, y), d <= 1 ? 0.2f : 0.0f) << x << "," << y;
        }
    }
}

TEST(CustomKernelFilter, EmptySizesAreRefused)
{
    IppLowPassFilter lowPass;
    std::vector<float> data(4, 2.0f);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lowPass.filter(data.data(), {0, 3}));
    // The buffer reports its own failure first and the filter adds its line after it, so the order
    // of the two messages is part of the check.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "!!! ERROR !!! ImageBuffer::illegal parameter\n!!! ERROR !!! alloc intermediate buffer fail\n");
    IppLocalMeanFilter mean;
    testing::internal::CaptureStderr();
    // The destination is the second half of the same vector, so the final comparison covers source
    // and destination of this call as well as the in-place data of the one before.
    EXPECT_FALSE(mean.filter(data.data(), data.data() + 2, {2, 0}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! get buffer size fail\n");
    EXPECT_EQ(data, std::vector<float>(4, 2.0f));
}

// The result is the mean of squares minus the square of the mean. With k of 5 taps inside this is
// (k/5 - (k/5)^2) v^2: four taps give 0.8 - 0.64 = 0.16, three give 0.6 - 0.36 = 0.24. A 1 x 1
// image has one tap and gives 0.2 - 0.04 = 0.16 again; 2 x 1 has two and gives 0.24.
TEST(LocalVariance, ConstantImagesAndTheZeroBorder)
{
    // Interior 0, edge 0.16 v^2, corner 0.24 v^2 (outside pixels 0 enter
    // both means). Tolerance: float rounding of v^2 = 10000.
    const struct {
        std::string name;
        Size size;
    } rows[] = {{"6x5", {6, 5}}, {"3x3", {3, 3}}, {"1x1", {1, 1}}, {"2x1", {2, 1}}};
    const float v = 100.0f;
    for (const auto& row : rows) {
        IppLocalVarianceFilter filter;
        const int w = row.size.width;
        const int h = row.size.height;
        const auto src = image(w, h, v);
        std::vector<float> dst(src.size());
        ASSERT_TRUE(filter.filter(src.data(), dst.data(), row.size));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The mean of the five cross taps: how many lie inside.
                int inside = 1;
                inside += x > 0;
                inside += x < w - 1;
                inside += y > 0;
                inside += y < h - 1;
                const float m = 0.2f * static_cast<float>(inside) * v;
                const float expected = 0.2f * static_cast<float>(inside) * v * v - m * m;
                EXPECT_NEAR(at(dst, w, x, y), expected, 0.05f) << row.name << " " << x << "," << y;
            }
        }
    }
    IppLocalVarianceFilter filter;
    const auto src = image(4, 4, v);
    std::vector<float> dst(16);
    ASSERT_TRUE(filter.filter(src.data(), dst.data(), {4, 4}));
    // These fixed fractions check the result without the tap-counting formula used in the loop
    // above.
    EXPECT_NEAR(at(dst, 4, 1, 0), 0.16f * v * v, 0.05f);
    EXPECT_NEAR(at(dst, 4, 0, 0), 0.24f * v * v, 0.05f);
    EXPECT_NEAR(at(dst, 4, 1, 1), 0.0f, 0.05f);
}

TEST(LocalVariance, InPlaceMatchesOutOfPlaceAndReusesBuffers)
{
    IppLocalVarianceFilter filter;
    std::vector<float> src(9 * 7);
    for (size_t i = 0; i < src.size(); ++i) {
        // Yields whole numbers from 0 to 10 in a scattered order (0, 4, 8, 1, ...), so neighbours
        // differ and the variance is not trivially zero.
        src[i] = static_cast<float>((i * 37) % 11);
    }
    std::vector<float> out(src.size());
    ASSERT_TRUE(filter.filter(src.data(), out.data(), {9, 7}));
    auto inPlace = src;
    ASSERT_TRUE(filter.filter(inPlace.data(), {9, 7}));
    // Exact equality holds only if the in-place call reads unmodified source samples throughout,
    // not results it has already written.
    EXPECT_EQ(inPlace, out);
    ASSERT_TRUE(filter.filter(src.data(), out.data(), {9, 7}));
    EXPECT_EQ(filter.meanOfSquares().allocCount(), 1u);
    EXPECT_EQ(filter.squaredMean().allocCount(), 1u);
    EXPECT_EQ(filter.copyBuffer().allocCount(), 1u);
    filter.freeBuffer();
    EXPECT_EQ(filter.meanOfSquares().size(), (Size{0, 0}));
    // Freeing resets the size but not the counter, which counts allocations made rather than
    // buffers held.
    EXPECT_EQ(filter.meanOfSquares().allocCount(), 1u);
}

// A good 2 x 2 call comes first so that the buffers have a size to lose: after the refusal both
// must read 0 x 0, not the old dimensions.
TEST(LocalVariance, EmptySizesAreRefused)
{
    IppLocalVarianceFilter filter;
    std::vector<float> src(4, 1.0f);
    std::vector<float> dst(4, 7.0f);
    ASSERT_TRUE(filter.filter(src.data(), dst.data(), {2, 2}));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(filter.filter(src.data(), dst.data(), {0, 2}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "!!! ERROR !!! ImageBuffer::illegal parameter\n!!! ERROR !!! fail to prepare buffer\n");
    EXPECT_EQ(filter.meanOfSquares().size(), (Size{0, 0}));
    EXPECT_EQ(filter.squaredMean().size(), (Size{0, 0}));
    testing::internal::CaptureStderr();
    // The in-place call stops at an earlier buffer, so the second line about preparing buffers
    // does not appear here.
    EXPECT_FALSE(filter.filter(src.data(), {2, 0}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! ImageBuffer::illegal parameter\n");
}

TEST(GaussianFilter, SmoothsWithSigmaPointThreeFive)
{
    // a = exp(-1 / (2 * 0.35^2)); 1-D weights [a, 1, a] / (1 + 2a).
    const double sigma = 0.35f;
    // This gives a of about 0.0169, side 0.0163 and centre 0.9673. The kernel is separable, so the
    // 2-D weights are products: about 0.9358 in the middle, 0.0158 beside it and 0.00027 on the
    // diagonal. Sigma is a float literal widened to double, which keeps its float rounding.
    const double a = std::exp(-1.0 / (2.0 * sigma * sigma));
    const double side = a / (1.0 + 2.0 * a);
    const double centre = 1.0 / (1.0 + 2.0 * a);
    IppGaussianFilter filter;
    std::vector<float> src(25, 0.0f);
    src[12] = 1.0f;
    std::vector<float> dst(25);
    ASSERT_TRUE(filter.filter(src.data(), dst.data(), {5, 5}));
    EXPECT_NEAR(at(dst, 5, 2, 2), centre * centre, 1e-6);
    EXPECT_NEAR(at(dst, 5, 1, 2), side * centre, 1e-6);
    EXPECT_NEAR(at(dst, 5, 1, 1), side * side, 1e-7);
    // The corner is two pixels from the impulse on both axes, beyond the 3 x 3 reach, so it is
    // exactly 0.
    EXPECT_EQ(at(dst, 5, 0, 0), 0.0f);

    // A constant keeps its value inside; the outermost band drops toward 0.
    auto flat = image(6, 5, 10.0f);
    ASSERT_TRUE(filter.filter(flat.data(), {6, 5}));
    EXPECT_NEAR(at(flat, 6, 2, 2), 10.0f, 1e-5f);
    // An edge pixel loses one side weight to the zero outside, about 9.837 of 10; a corner loses
    // it on both axes, about 9.676.
    EXPECT_NEAR(at(flat, 6, 0, 2), 10.0f * (1.0 - side), 1e-5f);
    EXPECT_NEAR(at(flat, 6, 0, 0), 10.0f * (1.0 - side) * (1.0 - side), 1e-5f);
    EXPECT_EQ(filter.preparedSize(), (Size{6, 5}));
    ASSERT_TRUE(filter.filter(flat.data(), {6, 5}));
    // One allocation after a 5 x 5 out-of-place call and two 6 x 5 in-place calls: the copy buffer
    // serves the in-place form.
    EXPECT_EQ(filter.copyBuffer().allocCount(), 1u);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(filter.filter(flat.data(), {0, 0}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "!!! ERROR !!! ImageBuffer::illegal parameter\n!!! ERROR !!! alloc intermediate buffer fail\n");
}

// Each pixel becomes the maximum of itself and its four direct neighbours, so a single bright
// pixel grows into a plus of five.
TEST(DilationFilter, CrossMaximumWithReplicatedBorder)
{
    IppDilationFilter filter;
    std::vector<float> src(36, 0.0f);
    src[2 * 6 + 3] = 5.0f;
    std::vector<float> dst(36, -1.0f);
    ASSERT_TRUE(filter.filter(src.data(), dst.data(), {6, 6}));
    int bright = 0;
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 6; ++x) {
            const int d = std::abs(x - 3) + std::abs(y - 2);
            EXPECT_EQ(at(dst, 6, x, y), d <= 1 ? 5.0f : 0.0f) << x << "," << y;
            bright += at(dst, 6, x, y) == 5.0f;
        }
    }
    EXPECT_EQ(bright, 5);

    // A constant stays (the replicated border adds no other value), also at
    // sizes with no interior.
    for (const Size size : {Size{5, 4}, Size{1, 1}, Size{2, 1}, Size{1, 3}}) {
        auto flat = image(size.width, size.height, -3.0f);
        ASSERT_TRUE(filter.filter(flat.data(), size));
        EXPECT_EQ(flat, image(size.width, size.height, -3.0f));
    }
    // A negative image at the border: an outside 0 would win, the
    // replicated edge does not.
    std::vector<float> neg = {-5.0f, -4.0f, -3.0f, -2.0f};
    ASSERT_TRUE(filter.filter(neg.data(), {2, 2}));
    // The top-left pixel takes max(-5, -4, -3) = -3. It does not see the -2 diagonally opposite,
    // which confirms the cross shape; the other three pixels touch or hold the -2.
    EXPECT_EQ(neg, (std::vector<float>{-3.0f, -2.0f, -2.0f, -2.0f}));

    testing::internal::CaptureStderr();
    EXPECT_FALSE(filter.filter(src.data(), dst.data(), {0, 0}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! illegal argument\n");
    testing::internal::CaptureStderr();
    // The in-place form needs its copy buffer before it filters, so an empty size fails at that
    // allocation and gives different messages from the out-of-place call.
    EXPECT_FALSE(filter.filter(src.data(), {0, 6}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "!!! ERROR !!! ImageBuffer::illegal parameter\n!!! ERROR !!! alloc intermediate buffer fail\n");
}

}  // namespace
}  // namespace quor
