// The image-operation object: factory, window copies, conversions, vector
// operations, weighting entry points and buffer reuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "markwel/DenoiseResult.h"
#include "markwel/ImageOpBuilder.h"
#include "markwel/IppImageOp.h"
#include "markwel/Profiler.h"
#include "support/ConfigurationGuard.h"

namespace quor {
namespace {

TEST(ImageOpBuilder, MakesOnlyTheIppImplementation)
{
    // The builder is one shared object that the test does not delete, while the operation it makes
    // belongs to the caller, hence the unique_ptr.
    ImageOpBuilder* builder = ImageOpBuilder::getInstance();
    ASSERT_EQ(builder, ImageOpBuilder::getInstance());
    std::unique_ptr<ImageOp> op(builder->newInstance(ImageOpIpp));
    EXPECT_NE(dynamic_cast<IppImageOp*>(op.get()), nullptr);

    // The index limit is 2. Values below it without an implementation, -1 included, get the first
    // message; 2 and above get the second. Both cases yield a null pointer.
    const struct {
        int type;
        std::string message;
    } refused[] = {
        {1, "!!! ERROR !!! not implemented yet, type=1\n"},
        {-1, "!!! ERROR !!! not implemented yet, type=-1\n"},
        {2, "!!! ERROR !!! out of index: type=2, max=2\n"},
        {1000, "!!! ERROR !!! out of index: type=1000, max=2\n"},
    };
    for (const auto& row : refused) {
        testing::internal::CaptureStderr();
        ImageOp* none = builder->newInstance(static_cast<ImageOpType>(row.type));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.message);
        EXPECT_EQ(none, nullptr);
    }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own operation
// object and its allocation counts at 0.
class ImageOpFixture : public testing::Test {
protected:
    IppImageOp op;
};

// Test bytes that do not repeat within 256 elements, because 37 is odd and the cast wraps modulo
// 256. Index 7 gives 259 + 11 = 270, stored as 14. A byte copied from the wrong offset therefore
// shows up.
std::vector<uint8_t> ramp(int n)
{
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        v[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 37 + 11);
    }
    return v;
}

TEST_F(ImageOpFixture, GetWindowCopiesRowsOfTheRectangle)
{
    // 5 x 3 image, 2 x 1 window at (3, 1): offsets 8 and 9.
    const auto image = ramp(15);
    std::vector<uint8_t> out(2, 0);
    EXPECT_TRUE(op.getWindow(image.data(), {5, 3}, {3, 1, 2, 1}, out.data()));
    EXPECT_EQ(out, (std::vector<uint8_t>{image[8], image[9]}));

    std::vector<uint8_t> whole(15, 0);
    EXPECT_TRUE(op.getWindow(image.data(), {5, 3}, {0, 0, 5, 3}, whole.data()));
    EXPECT_EQ(whole, image);

    // 3 x 2 window at (1, 1) of a 7 x 4 image: rows of window width.
    const auto big = ramp(28);
    // The source offset is y * 7 + x, so the rows start at 8 and 15. The output is packed: big[15]
    // lands at block[3], with no gap of image width between rows.
    std::vector<uint8_t> block(6, 0);
    EXPECT_TRUE(op.getWindow(big.data(), {7, 4}, {1, 1, 3, 2}, block.data()));
    EXPECT_EQ(block, (std::vector<uint8_t>{big[8], big[9], big[10], big[15], big[16], big[17]}));
}

TEST_F(ImageOpFixture, SetWindowAfterGetWindowLeavesImageIdentical)
{
    auto image = ramp(7 * 6);
    const auto before = image;
    // The fields are x, y, width and height. The window covers columns 2 to 5 and rows 1 to 5,
    // which needs 4 x 5 = 20 bytes and touches the bottom edge.
    const Rectangle window{2, 1, 4, 5};
    std::vector<uint8_t> buffer(20);
    ASSERT_TRUE(op.getWindow(image.data(), {7, 6}, window, buffer.data()));
    ASSERT_TRUE(op.setWindow(image.data(), {7, 6}, window, buffer.data()));
    EXPECT_EQ(image, before);

    // A written window lands in the rectangle and nowhere else.
    std::vector<uint8_t> ones(20, 1);
    ASSERT_TRUE(op.setWindow(image.data(), {7, 6}, window, ones.data()));
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 7; ++x) {
            // No upper limit on y is needed, since the window's rows run to 1 + 5 = 6, the image
            // height.
            const bool inside = x >= 2 && x < 6 && y >= 1;
            EXPECT_EQ(image[static_cast<size_t>(y * 7 + x)],
                      inside ? 1 : before[static_cast<size_t>(y * 7 + x)]);
        }
    }
}

TEST_F(ImageOpFixture, WindowsOutsideTheImageAreRefused)
{
    // Each row breaks one bound of the 5 x 3 image. In the huge width row, 1 + 2147483647 does not
    // fit a 32-bit int, so a bound check that forms this sum could overflow and let the window
    // through.
    const struct {
        std::string name;
        Rectangle window;
    } rows[] = {
        {"negative x", {-1, 0, 2, 2}},      {"negative y", {0, -1, 2, 2}},
        {"past right edge", {4, 0, 2, 1}},  {"past bottom edge", {0, 2, 1, 2}},
        {"negative width", {1, 1, -1, 1}},  {"huge width", {1, 0, 2147483647, 1}},
        {"wider than image", {0, 0, 6, 1}},
    };
    auto image = ramp(15);
    const auto before = image;
    // The value 200 does not occur in the 15 image bytes, so a stray copy in either direction
    // would change one of the two arrays compared after the loop.
    std::vector<uint8_t> buffer(64, 200);
    for (const auto& row : rows) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(op.getWindow(image.data(), {5, 3}, row.window, buffer.data())) << row.name;
        EXPECT_FALSE(op.setWindow(image.data(), {5, 3}, row.window, buffer.data())) << row.name;
        // One capture spans both calls, so the message must appear exactly twice, once for reading
        // and once for writing.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "!!! ERROR !!! window outside image\n!!! ERROR !!! window outside image\n")
            << row.name;
    }
    EXPECT_EQ(image, before);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 200));

    testing::internal::CaptureStderr();
    // A null image or a null buffer is refused with the same message as a bad rectangle, so the
    // text alone does not tell the causes apart.
    EXPECT_FALSE(op.getWindow(nullptr, {5, 3}, {0, 0, 1, 1}, buffer.data()));
    EXPECT_FALSE(op.setWindow(image.data(), {5, 3}, {0, 0, 1, 1}, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "!!! ERROR !!! window outside image\n!!! ERROR !!! window outside image\n");

    // An empty window inside the image is fine and copies nothing.
    EXPECT_TRUE(op.getWindow(image.data(), {5, 3}, {5, 3, 0, 0}, buffer.data()));
    // The origin (5, 3) lies one past the last pixel in both directions. It is accepted because 5
    // + 0 and 3 + 0 do not exceed the image size.
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 200));
}

TEST_F(ImageOpFixture, ByteFloatConversions)
{
    std::vector<uint8_t> bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    std::vector<float> floats(256);
    ASSERT_TRUE(op.byteToFloat(bytes.data(), floats.data(), 256));
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(floats[static_cast<size_t>(i)], static_cast<float>(i));
    }
    std::vector<uint8_t> back(256, 0);
    ASSERT_TRUE(op.floatToByte(floats.data(), back.data(), 256));
    EXPECT_EQ(back, bytes);

    const float in[] = {0.5f, 1.5f, 254.5f, 255.5f, 300.0f, -0.4f, -7.0f, 2.5f};
    // Halves round to the even neighbour: 0.5 gives 0, 1.5 and 2.5 both give 2, 254.5 gives 254.
    // Results outside the byte range are clamped, so 300 becomes 255 and -7 becomes 0 instead of
    // wrapping.
    const uint8_t expected[] = {0, 2, 254, 255, 255, 0, 0, 2};
    uint8_t out[8] = {};
    ASSERT_TRUE(op.floatToByte(in, out, 8));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(expected, expected + 8));
}

TEST_F(ImageOpFixture, ZeroLengthsTouchNothing)
{
    std::vector<float> f(4, 3.0f);
    std::vector<uint8_t> b(4, 9);
    const std::vector<float> g(4, 1.0f);
    // A length of 0 counts as success in these calls, unlike an empty size passed to addNoise.
    // Sources and targets hold different values, so even one copied element would be noticed.
    EXPECT_TRUE(op.byteToFloat(b.data(), f.data(), 0));
    EXPECT_TRUE(op.floatToByte(g.data(), b.data(), 0));
    EXPECT_TRUE(op.addFloat(g.data(), f.data(), 0));
    EXPECT_TRUE(op.copyFloat(g.data(), f.data(), 0));
    EXPECT_TRUE(op.normalize(g.data(), f.data(), 0));
    EXPECT_TRUE(op.standardNormalDistribution(f.data(), 0));
    EXPECT_EQ(f, std::vector<float>(4, 3.0f));
    EXPECT_EQ(b, std::vector<uint8_t>(4, 9));
}

TEST_F(ImageOpFixture, AddAndCopy)
{
    const std::vector<float> a = {1.0f, -2.0f, 3.5f};
    std::vector<float> b = {10.0f, 20.0f, 30.0f};
    // The second array is both operand and result: b becomes a + b. These values are exact in
    // float, so plain equality holds.
    ASSERT_TRUE(op.addFloat(a.data(), b.data(), 3));
    EXPECT_EQ(b, (std::vector<float>{11.0f, 18.0f, 33.5f}));
    ASSERT_TRUE(op.copyFloat(a.data(), b.data(), 3));
    EXPECT_EQ(b, a);
}

TEST_F(ImageOpFixture, NormalizeScalesToUnitLength)
{
    // The length is sqrt(9 + 16) = 5, giving 3 / 5 and 4 / 5. Neither quotient is exact in float,
    // hence the tolerant comparison.
    const float v[] = {3.0f, 4.0f};
    float out[2];
    ASSERT_TRUE(op.normalize(v, out, 2));
    EXPECT_FLOAT_EQ(out[0], 0.6f);
    EXPECT_FLOAT_EQ(out[1], 0.8f);

    // No guard for a zero vector: scale +inf, every element 0 * inf = NaN.
    const float zeros[3] = {0.0f, 0.0f, 0.0f};
    float nan[3];
    // The call still returns true, so a caller cannot learn of a zero vector from the result and
    // has to look at the values.
    ASSERT_TRUE(op.normalize(zeros, nan, 3));
    for (float x : nan) {
        EXPECT_TRUE(std::isnan(x));
    }
}

TEST_F(ImageOpFixture, StandardNormalDistribution)
{
    std::vector<float> v = {1.0f, 2.0f, 3.0f};
    // Works in place. The squared distances sum to 2, and 2 / (3 - 1) = 1. With a divisor of n the
    // deviation would be about 0.816 and the ends would come out near 1.22 in magnitude.
    ASSERT_TRUE(op.standardNormalDistribution(v.data(), 3));
    // Mean 2 and standard deviation 1 (divisor n - 1): exact in float.
    EXPECT_EQ(v, (std::vector<float>{-1.0f, 0.0f, 1.0f}));

    // 900 equal values: centred (up to the rounding of the mean), not
    // divided, since the deviation is below 1e-5.
    std::vector<float> flat(900, 0.3f);
    ASSERT_TRUE(op.standardNormalDistribution(flat.data(), 900));
    for (float x : flat) {
        // Dividing the tiny rounding residues by an equally tiny deviation would blow them up to
        // about 1, which this bound would catch.
        EXPECT_NEAR(x, 0.0f, 1e-7f);
    }

    // A single value: the deviation is taken as 0, so it is only centred.
    float one = 5.0f;
    // With n = 1 the divisor n - 1 is 0, so this length needs its own case to avoid a division by
    // zero.
    ASSERT_TRUE(op.standardNormalDistribution(&one, 1));
    EXPECT_EQ(one, 0.0f);

    // Random data: mean 0 and deviation 1 to float accuracy.
    std::vector<float> r(1001);
    for (size_t i = 0; i < r.size(); ++i) {
        // A formula instead of a random generator keeps the data the same in every run. The factor
        // 40 and offset 7 put the input's deviation and mean far from 1 and 0.
        r[i] = static_cast<float>(std::sin(static_cast<double>(i) * 1.7)) * 40.0f + 7.0f;
    }
    ASSERT_TRUE(op.standardNormalDistribution(r.data(), 1001));
    double s = 0.0;
    double ss = 0.0;
    for (float x : r) {
        s += x;
        ss += static_cast<double>(x) * x;
    }
    EXPECT_NEAR(s / 1001.0, 0.0, 1e-6);
    // The sums are kept in double so that the check adds little rounding of its own. Dividing by
    // 1000, one less than the 1001 values, matches the divisor used by the method.
    EXPECT_NEAR(std::sqrt(ss / 1000.0), 1.0, 1e-5);
}

TEST_F(ImageOpFixture, AddNoiseRefusesEmptySize)
{
    std::vector<float> image(4, 5.0f);
    std::vector<float> pattern(4, 1.0f);
    const struct {
        Size size;
    } rows[] = {{{0, 2}}, {{2, 0}}, {{0, 0}}};
    for (const auto& row : rows) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(op.addNoise(image.data(), pattern.data(), row.size));
        // Two lines in this order: the buffer refuses the size first, then the failed allocation
        // is reported.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "!!! ERROR !!! ImageBuffer::illegal parameter\n!!! ERROR !!! fail to allocated buffer\n");
    }
    EXPECT_EQ(image, std::vector<float>(4, 5.0f));
    // A refused size is not counted as an allocation.
    EXPECT_EQ(op.nvfContext().allocCount(), 0u);
}

TEST_F(ImageOpFixture, AddNoiseAddsWeightedPatternAndReusesWeightMap)
{
    // Flat picture, non-adaptive strengths: the weight inside is
    // S_tex + (S_flat - S_tex) x 1 = S_flat, and the band of the half-size
    // map is cleared, so the outermost ROI pixels get (nearly) nothing.
    test::ConfigurationGuard conf;
    // The strengths reach the operation through shared configuration, not through arguments, so
    // they must be set before addNoise runs.
    conf->adaptiveStrength = false;
    conf->maxStrength = 3.0f;
    conf->minStrength = 0.4f;
    const Size size{40, 24};
    const int n = size.width * size.height;
    // With a pattern of ones on a zero image, each resulting pixel is simply the weight applied
    // there.
    std::vector<float> pattern(static_cast<size_t>(n), 1.0f);
    for (int frame = 0; frame < 3; ++frame) {
        // addNoise adds in place, so each frame needs a fresh zero image; otherwise the weights
        // would pile up to 0.8 and 1.2.
        std::vector<float> image(static_cast<size_t>(n), 0.0f);
        ASSERT_TRUE(op.addNoise(image.data(), pattern.data(), size));
        // Weight 0.4 in the interior (the NVF of a flat picture is 1).
        EXPECT_NEAR(image[static_cast<size_t>(12 * size.width + 20)], 0.4f, 1e-5f);
        // The corner need not be exactly 0, but 0.11 is only about a quarter of the interior
        // weight 0.4.
        EXPECT_NEAR(image[0], 0.0f, 0.11f);
        // All three frames have the same size, so the weight map is allocated on the first one and
        // reused afterwards.
        EXPECT_EQ(op.nvfContext().allocCount(), 1u) << "frame " << frame;
    }
    op.reset();
    EXPECT_EQ(op.nvfContext().size(), (Size{0, 0}));
}

TEST_F(ImageOpFixture, AddNoiseOnAFlatRegionUsesTheFlatStrength)
{
    // A constant 720 x 720 ROI of 100: t is about 0.011, so (adaptive)
    // S_flat = 0.2 is the interior weight. Tolerance: float weights.
    test::ConfigurationGuard conf;
    conf->adaptiveStrength = true;
    const Size size{720, 720};
    std::vector<float> image(static_cast<size_t>(720) * 720, 100.0f);
    std::vector<float> pattern(image.size(), -5.0f);
    ASSERT_TRUE(op.addNoise(image.data(), pattern.data(), size));
    // The pattern is negative, so the pixel must go down: 100 - 0.2 x 5 = 99.
    EXPECT_NEAR(image[static_cast<size_t>(360) * 720 + 360], 100.0f - 0.2f * 5.0f, 1e-4f);
    // A second interior pixel, at x = 700 and y = 20, shows that the weight is the same well away
    // from the centre.
    EXPECT_NEAR(image[static_cast<size_t>(20) * 720 + 700], 99.0f, 1e-4f);
    // The outermost band of the ROI gets (nearly) no weight.
    EXPECT_GT(image[0], 99.9f);
}

TEST_F(ImageOpFixture, AddNoiseLeavesTheImageWhenWeightingFails)
{
    // A 1 x 8 ROI has no half-size picture: the weighting refuses it.
    std::vector<float> image(8, 10.0f);
    std::vector<float> pattern(8, 1.0f);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(op.addNoise(image.data(), pattern.data(), {1, 8}));
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching for the buffer's line, instead of comparing the whole text, leaves room for other
    // messages about the same failure.
    EXPECT_NE(err.find("!!! ERROR !!! ImageBuffer::illegal parameter\n"), std::string::npos) << err;
    // The pattern may be added only once the weighting has succeeded, so a failure leaves no
    // half-marked picture.
    EXPECT_EQ(image, std::vector<float>(8, 10.0f));
    EXPECT_EQ(op.nvfContext().allocCount(), 1u);  // prepared before the weighting ran
}

TEST_F(ImageOpFixture, AddNoiseTimesTheWeightingLap)
{
    test::ConfigurationGuard conf;
    Profiler* profiler = GetGlobalProfiler();
    // The profiler is global and may already hold laps from other tests, so the check uses the
    // difference, not an absolute count.
    const uint64_t before = profiler->record(PID_imprint_addnoise_nvf)->count;
    const Size size{16, 16};
    std::vector<float> image(256, 50.0f);
    std::vector<float> pattern(256, 1.0f);
    ASSERT_TRUE(op.addNoise(image.data(), pattern.data(), size));
    EXPECT_EQ(profiler->record(PID_imprint_addnoise_nvf)->count, before + 1);
    EXPECT_STREQ(profiler->record(PID_imprint_addnoise_nvf)->label, "PID_imprint_addnoise_nvf");
}

TEST_F(ImageOpFixture, DitherWeightOnlyTreatsLargeMaps)
{
    test::ConfigurationGuard conf;
    // The maps below are built from exactly these two strengths. At an odd position 3.0 becomes
    // 1.65 and 0.4 becomes 0.06, so the factor depends on which strength the pixel holds.
    conf->maxStrength = 3.0f;
    conf->minStrength = 0.4f;
    // 1279 x 719 is left alone.
    std::vector<float> small(static_cast<size_t>(1279) * 719, 3.0f);
    op.ditherWeight(small.data(), {1279, 719});
    // Index 1 is pixel (1, 0), an odd position that would have become 1.65 had the map been
    // treated.
    EXPECT_EQ(small[1], 3.0f);
    EXPECT_EQ(small.back(), 3.0f);

    // 1280 x 2: x + y odd changes; max -> 0.55 max, min -> 0.15 min.
    std::vector<float> map(2560, 3.0f);
    map[2] = 0.4f;         // (2, 0): even, stays
    map[1280 + 2] = 0.4f;  // (2, 1): odd, becomes 0.15 x 0.4
    // A width of 1280 qualifies even with a height of only 2, so one large dimension is enough.
    op.ditherWeight(map.data(), {1280, 2});
    EXPECT_EQ(map[0], 3.0f);
    EXPECT_FLOAT_EQ(map[1], 0.55f * 3.0f);
    EXPECT_EQ(map[2], 0.4f);
    EXPECT_FLOAT_EQ(map[3], 0.55f * 3.0f);
    EXPECT_FLOAT_EQ(map[1280], 0.55f * 3.0f);
    // This is pixel (1, 1). Its sum is even, so the pattern shifts by one column from row to row
    // and forms a checkerboard.
    EXPECT_EQ(map[1281], 3.0f);
    EXPECT_FLOAT_EQ(map[1282], 0.15f * 0.4f);
    EXPECT_FLOAT_EQ(map[2558], 0.55f * 3.0f);  // (1278, 1): odd
    EXPECT_EQ(map[2559], 3.0f);                // (1279, 1): even

    // Height alone qualifies: 2 x 720.
    std::vector<float> tall(1440, 3.0f);
    op.ditherWeight(tall.data(), {2, 720});
    EXPECT_FLOAT_EQ(tall[1], 0.55f * 3.0f);
    EXPECT_EQ(tall[0], 3.0f);
}

TEST_F(ImageOpFixture, DeNoiseWithoutStepsOnlyRecordsTheSize)
{
    DenoiseResult result(DenoiseNone);
    std::vector<float> src(64, 1.0f);
    EXPECT_TRUE(op.deNoise(src.data(), {8, 8}, result));
    // The size is recorded although no step ran, so a filled-in size alone does not prove that a
    // buffer holds data.
    EXPECT_EQ(result.size, (Size{8, 8}));
    EXPECT_EQ(result.buffers[0].allocCount(), 0u);
}

TEST_F(ImageOpFixture, DeNoiseRunsTheStepsOfItsType)
{
    // Type 0: the Wiener residual only (lap 6); type 1 adds the whitening
    // (lap 7) into the second buffer.
    Profiler* profiler = GetGlobalProfiler();
    std::vector<float> src(32 * 16);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<float>((i * 37) % 23);
    }
    // Both lap counts are read up front, because each check below is relative to them: Wiener must
    // grow by one per call, whitening only in the second.
    const uint64_t wiener = profiler->record(PID_detect_extract_wiener)->count;
    const uint64_t spomf = profiler->record(PID_detect_extract_spomf)->count;
    DenoiseResult wienerOnly(DenoiseWiener);
    ASSERT_TRUE(op.deNoise(src.data(), {32, 16}, wienerOnly));
    EXPECT_EQ(wienerOnly.buffers[0].allocCount(), 1u);
    EXPECT_EQ(wienerOnly.buffers[1].allocCount(), 0u);
    EXPECT_EQ(profiler->record(PID_detect_extract_wiener)->count, wiener + 1);
    EXPECT_EQ(profiler->record(PID_detect_extract_spomf)->count, spomf);

    DenoiseResult both(DenoiseWienerSpomf);
    ASSERT_TRUE(op.deNoise(src.data(), {32, 16}, both));
    EXPECT_EQ(both.buffers[1].allocCount(), 1u);
    EXPECT_EQ(profiler->record(PID_detect_extract_wiener)->count, wiener + 2);
    EXPECT_EQ(profiler->record(PID_detect_extract_spomf)->count, spomf + 1);
    EXPECT_STREQ(profiler->record(PID_detect_extract_spomf)->label, "PID_detect_extract_spomf");
    // The Wiener residual is the same whichever type asked for it.
    for (int i = 0; i < 32 * 16; ++i) {
        // Exact equality also shows that the whitening step leaves the residual in the first
        // buffer unchanged while it fills the second.
        ASSERT_EQ(both.buffers[0].data()[i], wienerOnly.buffers[0].data()[i]);
    }
}

TEST_F(ImageOpFixture, DeNoiseReportsFailedPreparation)
{
    DenoiseResult result(DenoiseWiener);
    std::vector<float> src(4, 1.0f);
    testing::internal::CaptureStderr();
    // A width of 0 makes the buffer preparation fail, and deNoise then returns false and adds its
    // own message.
    EXPECT_FALSE(op.deNoise(src.data(), {0, 4}, result));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("!!! ERROR !!! IppImageOp::allocate buffer fail\n"), std::string::npos) << err;
}

TEST_F(ImageOpFixture, ResetFreesEveryEngineBuffer)
{
    // Fill a few engines, then reset: buffers go, counts stay.
    std::vector<float> data(64, 1.0f);
    std::vector<float> out(64);
    // Anything the first low-pass call writes to stderr is captured and discarded, as this test is
    // about buffers only.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(op.lowPassFilter(data.data(), {8, 8}));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(op.localVariance(data.data(), out.data(), {8, 8}));
    std::vector<float> big(256, 1.0f);
    // Folding 16 x 16 values into an 8 x 8 tile makes the tile engine take its working buffers, so
    // that the reset has something to free there.
    ASSERT_TRUE(op.fold(big.data(), {16, 16}, out.data(), {8, 8}, PatternTileMirror));
    op.reset();
    EXPECT_EQ(op.lowPass().copyBuffer().size(), (Size{0, 0}));
    EXPECT_EQ(op.lowPass().copyBuffer().allocCount(), 1u);
    EXPECT_EQ(op.localVarianceFilter().meanOfSquares().size(), (Size{0, 0}));
    EXPECT_EQ(op.tilePattern().accumulator().size(), (Size{0, 0}));
    EXPECT_EQ(op.tilePattern().scratch().size(), (Size{0, 0}));
    // And everything works again afterwards.
    EXPECT_TRUE(op.lowPassFilter(data.data(), {8, 8}));
    // The size is again 8 x 8, but the reset gave up the old array, so a second allocation is
    // needed. Resetting between equal-sized pictures thus costs the reuse.
    EXPECT_EQ(op.lowPass().copyBuffer().allocCount(), 2u);
}

}  // namespace
}  // namespace quor
