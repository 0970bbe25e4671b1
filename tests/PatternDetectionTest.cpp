// The detection side of a pattern: extraction of a frame's region, folding
// and correlation against the pattern's element, and their caches.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "markwel/markwel.h"
#include "support/StderrFilter.h"

namespace quor {
namespace {

constexpr int32_t kSeed = 8675309;  // a test seed

// Returns a pattern that is ready to use. Whatever the build prints is captured and dropped here,
// so it cannot mix with the messages a test compares. gtest allows one stderr capture at a time,
// so call this before a test starts its own. The check is an EXPECT because ASSERT needs a void
// function; after a failed make the pattern is still returned.
std::unique_ptr<BasePattern> Made(PatternSymbol symbol, int32_t seed = kSeed)
{
    testing::internal::CaptureStderr();
    auto pattern = std::make_unique<BasePattern>();
    EXPECT_TRUE(pattern->make({symbol, seed}));
    testing::internal::GetCapturedStderr();
    return pattern;
}

// Repeatable test image: a brightness ramp in both directions plus a little noise from a linear
// congruential step. The state wraps modulo 2^32, which is defined for unsigned integers, so the
// same size gives the same bytes on each run.
std::vector<uint8_t> Picture(int width, int height)
{
    std::vector<uint8_t> plane(static_cast<size_t>(width) * height);
    uint32_t state = 12345u;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            // The sum stays between 80 and 185, so the cast to a byte loses nothing: the column
            // term ends at 59, the row term at 39, and the top three bits of the state add 0 to 7.
            // For a width of 64, x = 63 gives 63 * 60 / 64 = 59.
            plane[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(
                80 + (x * 60) / width + (y * 40) / height + static_cast<int>(state >> 29));
        }
    }
    return plane;
}

TEST(PatternDetectionTest, ExtractRefusesWhatItCannotRead)
{
    BasePattern unmade;
    std::vector<uint8_t> plane = Picture(64, 48);
    Frame frame({64, 48}, plane.data(), false, 0);
    DenoiseResult result(DenoiseWiener);
    testing::internal::CaptureStderr();
    // Frame and rectangle are valid here, so readiness is the one thing that can make the call
    // fail.
    EXPECT_FALSE(unmade.extract(&frame, {0, 0, 8, 8}, result));
    EXPECT_EQ(test::WithoutKernelNotices(testing::internal::GetCapturedStderr()),
              "!!! ERROR !!! not ready\n");

    auto pattern = Made(PatternSymbol0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pattern->extract(nullptr, {0, 0, 8, 8}, result));
    // The plane pointer is valid but the width is 0. An empty frame has to be refused with the
    // same message as a null one.
    Frame empty({0, 48}, plane.data(), false, 0);
    EXPECT_FALSE(pattern->extract(&empty, {0, 0, 8, 8}, result));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "!!! ERROR !!! invalid frame\n!!! ERROR !!! invalid frame\n");

    // The cases break one limit apiece: 60 + 8 = 68 passes the width 64, 44 + 8 = 52 passes the
    // height 48, then a negative x, a negative width, and a width of 65 starting at 0.
    const Rectangle outside[] = {{60, 0, 8, 8}, {0, 44, 8, 8}, {-1, 0, 8, 8}, {0, 0, -8, 8}, {0, 0, 65, 1}};
    for (const Rectangle& roi : outside) {
        SCOPED_TRACE(testing::Message() << roi.x << "," << roi.y << "," << roi.width << "," << roi.height);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(pattern->extract(&frame, roi, result));
        const std::string messages = testing::internal::GetCapturedStderr();
        // Searching backwards from position 0 can match at the very start alone, so this is a
        // prefix test.
        EXPECT_EQ(messages.rfind("!!! ERROR !!! roi x=", 0), 0u) << messages;
        EXPECT_NE(messages.find("does not lie inside the frame 64 x 48\n"), std::string::npos);
    }
    // The checks come before the cache is set up: after these refusals the pattern must still hold
    // no extraction buffers.
    EXPECT_FALSE(pattern->extractCache()->hasBuffers());
}

// Exact: the expected residual is computed with the same operations on a
// separate image-operation object.
TEST(PatternDetectionTest, ExtractDenoisesTheRoiAndKeysItsCacheOnTheRoi)
{
    auto pattern = Made(PatternSymbol1);
    testing::internal::CaptureStderr();
    std::unique_ptr<ImageOp> op(ImageOpBuilder::getInstance()->newInstance(ImageOpIpp));
    testing::internal::GetCapturedStderr();

    std::vector<uint8_t> big = Picture(128, 96);
    std::vector<uint8_t> small = Picture(64, 48);
    Frame bigFrame({128, 96}, big.data(), false, 0);
    Frame smallFrame({64, 48}, small.data(), false, 0);
    const Rectangle roi{10, 6, 40, 30};
    DenoiseResult result(DenoiseWiener);
    ASSERT_TRUE(pattern->extract(&bigFrame, roi, result));
    EXPECT_EQ(result.size, (Size{40, 30}));

    std::vector<uint8_t> window(40 * 30);
    std::vector<float> floats(window.size());
    // The expected path does by hand what extract has to do: cut the rectangle out into tightly
    // packed rows, convert the bytes to float, then denoise at the rectangle's size, 40 x 30.
    op->getWindow(big.data(), {128, 96}, roi, window.data());
    op->byteToFloat(window.data(), floats.data(), 40 * 30);
    DenoiseResult expected(DenoiseWiener);
    ASSERT_TRUE(op->deNoise(floats.data(), {40, 30}, expected));
    // A comparison of bytes, without tolerance: even a zero of the other sign would fail it.
    EXPECT_EQ(0, memcmp(expected.buffers[0].data(), result.buffers[0].data(), sizeof(float) * 40 * 30));

    // The same ROI on a frame of another size keeps the cache.
    const uint8_t* bytes = pattern->extractCache()->byteWindow.get();
    // The rectangle fits the smaller frame too, since 10 + 40 = 50 is within 64 and 6 + 30 = 36
    // within 48. The unchanged buffer address afterwards shows that nothing was rebuilt.
    ASSERT_TRUE(pattern->extract(&smallFrame, roi, result));
    EXPECT_EQ(pattern->extractCache()->byteWindow.get(), bytes);
    // The size is still that of the frame that built the cache, although the last frame was 64 x
    // 48. Do not read it as the size of the current frame.
    EXPECT_EQ(pattern->extractCache()->frameSize, (Size{128, 96}));
    // Another ROI rebuilds it.
    ASSERT_TRUE(pattern->extract(&smallFrame, {0, 0, 32, 24}, result));
    EXPECT_EQ(pattern->extractCache()->roi, (Rectangle{0, 0, 32, 24}));
    EXPECT_EQ(result.size, (Size{32, 24}));
}

TEST(PatternDetectionTest, CorrelationFoldsIntoQuarterBlocksAndReusesThem)
{
    auto pattern = Made(PatternSymbol0);
    // Large enough for both shapes used below, 720 x 720 and 722 x 719. The fill value is
    // overwritten by the loop.
    std::vector<float> residual(722 * 722, 0.5f);
    for (size_t i = 0; i < residual.size(); ++i) {
        // Scrambles the index into a fixed, noise-like value from -0.5 to 0.499 in steps of 0.001,
        // so the test needs no random generator.
        residual[i] = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f - 0.5f;
    }
    CorrResult result;
    ASSERT_TRUE(pattern->correlation(residual.data(), {720, 720}, result));
    // A reference into the pattern, so the checks after later calls see the updated cache. The
    // allocation count below is copied by value to have something to compare with.
    const BasePattern::FoldingCache& cache = pattern->foldingCache();
    EXPECT_EQ(cache.roiSize, (Size{720, 720}));
    EXPECT_EQ(cache.reference.size(), (Size{180, 180}));
    EXPECT_EQ(cache.folded.size(), (Size{180, 180}));
    // The raw correlation plane is handed out on request: it stays null here and appears once
    // copyRawBuffer is set for the second call.
    EXPECT_EQ(result.rawBuffer.data(), nullptr);
    const uint32_t referenceAllocations = cache.reference.allocCount();
    const CorrResult first = {result.maxValue, result.threshold, result.maxIndex, false, {}};

    result.copyRawBuffer = true;
    ASSERT_TRUE(pattern->correlation(residual.data(), {720, 720}, result));
    // With an unchanged residual size the reference buffer is kept; a higher count would mean it
    // was allocated again.
    EXPECT_EQ(cache.reference.allocCount(), referenceAllocations);
    EXPECT_EQ(result.maxValue, first.maxValue);
    EXPECT_EQ(result.maxIndex, first.maxIndex);
    EXPECT_EQ(result.rawBuffer.size(), (Size{180, 180}));

    // Sizes are divided by four and the remainder is dropped: 722 / 4 = 180 and 719 / 4 = 179. One
    // changed dimension is enough to make the reference be allocated anew.
    ASSERT_TRUE(pattern->correlation(residual.data(), {722, 719}, result));
    EXPECT_EQ(cache.folded.size(), (Size{180, 179}));
    EXPECT_GT(cache.reference.allocCount(), referenceAllocations);
}

TEST(PatternDetectionTest, CorrelationRefusesResidualsBelowFourPixels)
{
    auto pattern = Made(PatternSymbol0);
    std::vector<float> residual(3 * 100, 1.0f);
    CorrResult result;
    // A marker value: it must survive the failed call, which shows that a refusal leaves the
    // caller's result alone.
    result.maxValue = 42.0f;
    testing::internal::CaptureStderr();
    // The width 3 / 4 folds to 0 and the height 100 / 4 to 25, hence w=0, h=25 in the messages.
    // They run from the innermost failure outwards, one line per level.
    EXPECT_FALSE(pattern->correlation(residual.data(), {3, 100}, result));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "!!! ERROR !!! ImageBuffer::illegal parameter\n"
              "!!! ERROR !!! FoldingCache alloc fail\n"
              "!!! ERROR !!! prepare fold cache fail, w=0, h=25\n"
              "!!! ERROR !!! prepare fold buffer fail\n");
    EXPECT_EQ(result.maxValue, 42.0f);
    // The refused size must not be recorded, or a later call could take the cache as prepared for
    // it.
    EXPECT_EQ(pattern->foldingCache().roiSize, (Size{0, 0}));

    BasePattern unmade;
    testing::internal::CaptureStderr();
    // The same residual that is too narrow now gives just the readiness message, so readiness is
    // tested before the size.
    EXPECT_FALSE(unmade.correlation(residual.data(), {3, 100}, result));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! not ready\n");
}

// The whole chain: the pattern imprinted into a picture is found again in
// the picture's residual, and a pattern that was not imprinted is not.
TEST(PatternDetectionTest, ImprintedPatternIsFoundAgain)
{
    auto marked = Made(PatternSymbol0);
    // Same symbol, different seed: a miss below therefore shows that the seed tells patterns
    // apart, not merely the symbol.
    auto other = Made(PatternSymbol0, kSeed + 11);
    const Size size{1280, 720};
    std::vector<uint8_t> plane = Picture(size.width, size.height);
    Frame frame(size, plane.data(), false, 0);
    // The imprint changes the frame that is extracted below, so it has to come first.
    ASSERT_TRUE(marked->imprint(&frame));

    const Rectangle roi = marked->getROI(size);
    DenoiseResult residual(DenoiseWiener);
    ASSERT_TRUE(marked->extract(&frame, roi, residual));
    CorrResult hit;
    CorrResult miss;
    ASSERT_TRUE(marked->correlation(residual.buffers[0].data(), residual.size, hit));
    // Both patterns are correlated with the same residual, taken at the marked pattern's
    // rectangle, so the seed is the one difference between hit and miss.
    ASSERT_TRUE(other->correlation(residual.buffers[0].data(), residual.size, miss));
    EXPECT_GT(hit.maxValue, hit.threshold);
    // Compares the two peaks with each other: passing the threshold alone would not show that the
    // peak belongs to this seed.
    EXPECT_GT(hit.maxValue, 2.0f * miss.maxValue);
}

}  // namespace
}  // namespace quor
