// In-place rotation about the image centre.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "markwel/IppImageOp.h"
#include "markwel/IppRotate.h"

namespace quor {
namespace {

// Negative and positive values from a fixed seed make a misplaced pixel unlikely to go unnoticed.
std::vector<float> randomImage(int w, int h, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    std::vector<float> v(static_cast<size_t>(w * h));
    for (float& x : v) {
        x = dist(gen);
    }
    return v;
}

float at(const std::vector<float>& image, int width, int x, int y)
{
    return image[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
}

TEST(Rotate, QuarterTurnsRearrangeSquareImagesExactly)
{
    // The element angles 0, 180, 270 (and 90, -90, 360 for the sign and
    // wrap-around) move pixels onto pixels: exact.
    const struct {
        int degree;
        // For a destination pixel (x, y) of an n x n image, sx and sy give the source pixel it
        // must come from. They map backwards: for 270 the pixel at (n - 1, 0) reads source (0, 0).
        // The lambdas capture nothing, so they convert to plain function pointers.
        int (*sx)(int x, int y, int n);
        int (*sy)(int x, int y, int n);
    } rows[] = {
        {0, [](int x, int, int) { return x; }, [](int, int y, int) { return y; }},
        {360, [](int x, int, int) { return x; }, [](int, int y, int) { return y; }},
        {180, [](int x, int, int n) { return n - 1 - x; }, [](int, int y, int n) { return n - 1 - y; }},
        {270, [](int, int y, int) { return y; }, [](int x, int, int n) { return n - 1 - x; }},
        {-90, [](int, int y, int) { return y; }, [](int x, int, int n) { return n - 1 - x; }},
        {90, [](int, int y, int n) { return n - 1 - y; }, [](int x, int, int) { return x; }},
    };
    // With even n the centre lies between pixels, at 179.5 for 360, and with odd n on a pixel;
    // both have to map without interpolation. Size 1 must map onto itself.
    for (const int n : {360, 7, 8, 1}) {
        const auto src = randomImage(n, n, static_cast<unsigned>(n));
        for (const auto& row : rows) {
            // Rotation overwrites its input, so each angle starts from a new copy and src stays as
            // the reference.
            auto image = src;
            ASSERT_TRUE(IppRotate().rotate(image.data(), {n, n}, row.degree));
            for (int y = 0; y < n; ++y) {
                for (int x = 0; x < n; ++x) {
                    ASSERT_EQ(at(image, n, x, y), at(src, n, row.sx(x, y, n), row.sy(x, y, n)))
                        << "n " << n << " degree " << row.degree << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST(Rotate, CornerPixelsOfTheElement)
{
    IppImageOp op;
    const int n = 360;
    std::vector<float> image(static_cast<size_t>(n * n), 0.0f);
    image[0] = 1.0f;
    ASSERT_TRUE(op.rotate(image.data(), {n, n}, 180));
    EXPECT_EQ(at(image, n, 359, 359), 1.0f);

    // The image still holds the result of the first turn and has to be cleared before the second.
    std::fill(image.begin(), image.end(), 0.0f);
    image[0] = 1.0f;
    image[359] = 2.0f;
    ASSERT_TRUE(op.rotate(image.data(), {n, n}, 270));
    EXPECT_EQ(at(image, n, 359, 0), 1.0f);    // (0, 0) -> (359, 0)
    EXPECT_EQ(at(image, n, 359, 359), 2.0f);  // (359, 0) -> (359, 359)
    // Its source is (0, 359), which was 0, so the old value of this corner must not survive the
    // in-place turn.
    EXPECT_EQ(at(image, n, 0, 0), 0.0f);
}

TEST(Rotate, OtherAnglesInterpolateWithZeroOutside)
{
    // 45 degrees: the centre keeps its value (a constant inside stays,
    // interpolation of equal neighbours), corners fall outside and become 0.
    const int n = 9;
    std::vector<float> image(static_cast<size_t>(n * n), 4.0f);
    ASSERT_TRUE(IppRotate().rotate(image.data(), {n, n}, 45));
    EXPECT_NEAR(at(image, n, 4, 4), 4.0f, 1e-6f);  // float bilinear weights
    // The corner is 5.66 pixels from the centre, so its source lies on an axis about 1.66 pixels
    // outside the image, too far for an edge pixel to take part.
    EXPECT_EQ(at(image, n, 0, 0), 0.0f);
    EXPECT_EQ(at(image, n, 8, 8), 0.0f);

    // Positive angles turn counter-clockwise on screen: a pixel right of the
    // centre moves up.
    std::vector<float> dot(static_cast<size_t>(n * n), 0.0f);
    // Row 4, column 7, three right of the centre (4, 4); after 90 degrees it is three above, at
    // (4, 1).
    dot[4 * n + 7] = 1.0f;
    ASSERT_TRUE(IppRotate().rotate(dot.data(), {n, n}, 90));
    EXPECT_EQ(at(dot, n, 4, 1), 1.0f);
}

TEST(Rotate, EmptyImagesFail)
{
    // One float is enough as a buffer, since a call with an empty size must not touch it.
    float untouched = 2.0f;
    for (const Size size : {Size{0, 0}, Size{0, 5}, Size{5, 0}}) {
        testing::internal::CaptureStderr();
        // Unlike resize, which returns true for empty images, rotate reports failure and prints
        // two lines, in this order.
        EXPECT_FALSE(IppRotate().rotate(&untouched, size, 180));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "!!! ERROR !!! ImageBuffer::illegal parameter\n!!! ERROR !!! tmp buffer alloc fail\n");
    }
    EXPECT_EQ(untouched, 2.0f);
}

}  // namespace
}  // namespace quor
