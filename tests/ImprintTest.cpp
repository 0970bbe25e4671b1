// Imprinting a frame: where it writes, what it writes, when its cache is
// rebuilt, and how it refuses regions that do not fit the plane.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "markwel/markwel.h"
#include "support/ConfigurationGuard.h"
#include "support/StderrFilter.h"

namespace quor {
namespace {

constexpr int32_t kSeed = 1357911;  // a test seed

// Output from construction and make is captured and dropped. Captures do not nest, so call this
// before starting one. A failed make is recorded but does not stop the test, and the pattern is
// returned all the same.
std::unique_ptr<BasePattern> Made(PatternSymbol symbol = PatternSymbol0)
{
    testing::internal::CaptureStderr();
    auto pattern = std::make_unique<BasePattern>();
    EXPECT_TRUE(pattern->make({symbol, kSeed}));
    testing::internal::GetCapturedStderr();
    return pattern;
}

// Gives the same bytes for the same size, all within 40 .. 209, which leaves room for the pattern
// before either end of the byte range. At x = 3, y = 2 the sum is 87 + 106 + 54 = 247, then 247 %
// 170 = 77, and the byte is 117.
std::vector<uint8_t> Textured(int width, int height)
{
    std::vector<uint8_t> plane(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            plane[static_cast<size_t>(y) * width + x] =
                static_cast<uint8_t>(40 + (x * 29 + y * 53 + (x * y) % 17 * 9) % 170);
        }
    }
    return plane;
}

// The frame is laid over the caller's vector, so the imprint shows up in plane itself. A test that
// needs the old bytes must copy them before this call.
bool Imprint(BasePattern& pattern, std::vector<uint8_t>& plane, Size size)
{
    Frame frame(size, plane.data(), false, 0);
    return pattern.imprint(&frame);
}

// Right and bottom edges are exclusive: with x = 20 and width = 24 the last column inside is 43.
// An empty rectangle contains no point.
bool Inside(const Rectangle& r, int x, int y)
{
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

// The builder hands back a raw pointer and the unique_ptr takes ownership of it. As in Made, the
// output is captured and dropped, so no other capture may be active.
std::unique_ptr<ImageOp> NewImageOp()
{
    testing::internal::CaptureStderr();
    std::unique_ptr<ImageOp> op(ImageOpBuilder::getInstance()->newInstance(ImageOpIpp));
    testing::internal::GetCapturedStderr();
    return op;
}

// The cache holds the base pattern resized to the ROI: super-sampling below
// the base pattern's size, cubic from it on. Exact: the same resize is run
// again on a separate image-operation object.
TEST(ImprintTest, CacheIsBuiltOncePerFrameSize)
{
    auto pattern = Made();
    std::unique_ptr<ImageOp> op = NewImageOp();
    Size baseSize{0, 0};
    const float* base = pattern->getBasePatternRawData(baseSize);

    // In these rows the ROI is centred, three eighths of the frame's width and two thirds of its
    // height. For 1920x1080 that is 720 by 720, at x = (1920 - 720) / 2 = 600 and y = (1080 - 720)
    // / 2 = 180.
    const struct {
        Size frame;
        Rectangle roi;
        InterpolationType interpolation;
    } rows[] = {
        {{1920, 1080}, {600, 180, 720, 720}, InterpolationSuper},
        {{1280, 720}, {400, 120, 480, 480}, InterpolationSuper},
        {{3840, 2160}, {1200, 360, 1440, 1440}, InterpolationCubic},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.frame.width << "x" << row.frame.height);
        // One pattern object goes through all the rows, so from the second row on the cache
        // already holds another size and has to be rebuilt.
        std::vector<uint8_t> plane = Textured(row.frame.width, row.frame.height);
        ASSERT_TRUE(Imprint(*pattern, plane, row.frame));
        const BasePattern::Cache* cache = pattern->imprintCache();
        EXPECT_EQ(cache->frameSize, row.frame);
        EXPECT_EQ(cache->roi, row.roi);
        EXPECT_EQ(cache->roiLength, row.roi.width * row.roi.height);
        EXPECT_TRUE(cache->isValidROI());
        std::vector<float> expected(static_cast<size_t>(cache->roiLength));
        op->resize(base, baseSize, expected.data(), {row.roi.width, row.roi.height}, row.interpolation);
        // Compares raw bits, so the cached floats must be identical to the repeated resize, not
        // merely close.
        EXPECT_EQ(0, memcmp(expected.data(), cache->resizedPattern.get(), expected.size() * sizeof(float)));

        // The second frame of the size builds nothing.
        const float* resized = cache->resizedPattern.get();
        // Unchanged addresses on the next imprint show that the buffers were kept. That imprint
        // runs on a plane that is already marked, which does not matter here because only the
        // cache is looked at.
        const uint8_t* bytes = cache->byteWindow.get();
        ASSERT_TRUE(Imprint(*pattern, plane, row.frame));
        EXPECT_EQ(pattern->imprintCache()->resizedPattern.get(), resized);
        EXPECT_EQ(pattern->imprintCache()->byteWindow.get(), bytes);
    }

    // Alternating sizes rebuild on every frame.
    for (int i = 0; i < 4; ++i) {
        // Frames 0 and 2 are 64x48, frames 1 and 3 are 96x54. A cache left over from the previous
        // frame would show in both the stored size and the ROI.
        const Size size = i % 2 == 0 ? Size{64, 48} : Size{96, 54};
        std::vector<uint8_t> plane = Textured(size.width, size.height);
        ASSERT_TRUE(Imprint(*pattern, plane, size));
        EXPECT_EQ(pattern->imprintCache()->frameSize, size);
        EXPECT_EQ(pattern->imprintCache()->roi, pattern->getDefaultROI(size));
    }
}

// out = clamp(round(in + weight x pattern)) inside the ROI, and nothing
// outside it. Exact: the expected ROI is computed with the same operations
// on a separate object, so this checks the window placement and row steps.
TEST(ImprintTest, OnlyTheRoiChangesAndByTheWeightedPattern)
{
    auto pattern = Made(PatternSymbol1);
    std::unique_ptr<ImageOp> op = NewImageOp();
    // The sizes cover a large frame, one with odd width and height, where a slip in rounding or
    // row step would show, and a small one.
    for (Size size : {Size{1920, 1080}, Size{427, 241}, Size{64, 48}}) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        std::vector<uint8_t> plane = Textured(size.width, size.height);
        const std::vector<uint8_t> before = plane;
        ASSERT_TRUE(Imprint(*pattern, plane, size));
        const BasePattern::Cache* cache = pattern->imprintCache();
        const Rectangle roi = cache->roi;

        std::vector<uint8_t> window(static_cast<size_t>(cache->roiLength));
        std::vector<float> floats(window.size());
        // addNoise gets a copy, so whatever it does with its pattern argument cannot reach the
        // cache of the pattern under test.
        std::vector<float> resized(cache->resizedPattern.get(), cache->resizedPattern.get() + window.size());
        // The window is taken from before, since plane already carries the pattern. It is packed
        // at roi.width bytes per row, which is why the conversions below can run over the whole
        // length in one call.
        op->getWindow(before.data(), size, roi, window.data());
        op->byteToFloat(window.data(), floats.data(), cache->roiLength);
        ASSERT_TRUE(op->addNoise(floats.data(), resized.data(), {roi.width, roi.height}));
        op->floatToByte(floats.data(), window.data(), cache->roiLength);

        int changed = 0;
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) {
                const size_t at = static_cast<size_t>(y) * size.width + x;
                if (Inside(roi, x, y)) {
                    // Maps a plane position to the packed window. With the ROI {20, 8, 24, 32} of
                    // a 64x48 frame, pixel (21, 9) is byte 9 * 64 + 21 = 597 of the plane and
                    // element 1 * 24 + 1 = 25 of the window.
                    const size_t w = static_cast<size_t>(y - roi.y) * roi.width + (x - roi.x);
                    ASSERT_EQ(plane[at], window[w]) << x << "," << y;
                    changed += plane[at] != before[at];
                } else {
                    ASSERT_EQ(plane[at], before[at]) << "outside the ROI at " << x << "," << y;
                }
            }
        }
        // Equality alone would also hold if both sides left the picture as it was. More than a
        // quarter of the ROI must change: for 64x48 that is over 192 of 768 pixels.
        EXPECT_GT(changed, cache->roiLength / 4);
    }
}

// Samples already at a limit are pushed further out and must stay there, while samples pushed
// inward must move in at least some places, which proves the pattern was applied at all.
TEST(ImprintTest, ValuesSaturateAtBothEnds)
{
    auto pattern = Made();
    const Size size{256, 144};
    // A fine checkerboard of the extremes: strongly textured, so the
    // weights are large.
    std::vector<uint8_t> plane(static_cast<size_t>(size.width) * size.height);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            plane[static_cast<size_t>(y) * size.width + x] = ((x + y) & 1) != 0 ? 255 : 0;
        }
    }
    const std::vector<uint8_t> before = plane;
    ASSERT_TRUE(Imprint(*pattern, plane, size));
    const BasePattern::Cache* cache = pattern->imprintCache();
    const Rectangle roi = cache->roi;
    int lowered = 0;
    int raised = 0;
    for (int y = 0; y < roi.height; ++y) {
        for (int x = 0; x < roi.width; ++x) {
            const size_t at = static_cast<size_t>(y + roi.y) * size.width + (x + roi.x);
            const float p = cache->resizedPattern[static_cast<size_t>(y) * roi.width + x];
            // A result that wrapped instead of saturating would jump to the other end: 255 + 3 =
            // 258 would be stored as 2, and 0 - 3 as 253. Positions where the pattern is exactly
            // zero are not checked.
            if (before[at] == 255 && p > 0.0f) {
                ASSERT_EQ(plane[at], 255);
            }
            if (before[at] == 0 && p < 0.0f) {
                ASSERT_EQ(plane[at], 0);
            }
            // Counts the moves away from each limit. Without these counts an imprint that does
            // nothing would pass every check above.
            lowered += before[at] == 255 && plane[at] < 255;
            raised += before[at] == 0 && plane[at] > 0;
        }
    }
    EXPECT_GT(lowered, 0);
    EXPECT_GT(raised, 0);
}

TEST(ImprintTest, RoiSettingsTakeEffectAtTheNextFrameSize)
{
    test::ConfigurationGuard guard;
    auto pattern = Made();
    std::vector<uint8_t> plane = Textured(64, 48);
    // This first imprint fills the cache for 64x48 before the custom ROI is set. The rest of the
    // test depends on that order.
    ASSERT_TRUE(Imprint(*pattern, plane, {64, 48}));
    guard->customRoi = {2, 3, 20, 10};
    testing::internal::CaptureStderr();
    // Same frame size, so the cached ROI stays in use and the new setting has no effect yet.
    ASSERT_TRUE(Imprint(*pattern, plane, {64, 48}));
    EXPECT_EQ(pattern->imprintCache()->roi, (Rectangle{20, 8, 24, 32}));
    ASSERT_TRUE(Imprint(*pattern, plane, {80, 48}));
    EXPECT_EQ(pattern->imprintCache()->roi, (Rectangle{2, 3, 20, 10}));
    // The cache now belongs to 80x48, so going back to 64x48 builds it again and this time picks
    // up the custom ROI.
    ASSERT_TRUE(Imprint(*pattern, plane, {64, 48}));
    EXPECT_EQ(pattern->imprintCache()->roi, (Rectangle{2, 3, 20, 10}));
    const std::string messages = testing::internal::GetCapturedStderr();
    // The replaced values are the default ROI of the 80x48 frame: 80 * 3 / 8 = 30 wide, 48 * 2 / 3
    // = 32 high, at x = (80 - 30) / 2 = 25 and y = (48 - 32) / 2 = 8.
    EXPECT_NE(messages.find("use custom roi: x=2, y=3, w=20, h=10 instead of x=25, y=8, w=30, h=32\n"),
              std::string::npos);
}

// Frames whose ROI is too small for the weighting go through unchanged.
// Too small to weight: the imprint fails and says so, the plane untouched.
TEST(ImprintTest, TinyFramesAreRefusedUnchanged)
{
    auto pattern = Made();
    // One short side is enough: 1x400 has plenty of rows but no width to work with, and three
    // eighths of 5 is 1.875, less than two pixels.
    for (Size size : {Size{1, 1}, Size{2, 2}, Size{3, 1}, Size{5, 3}, Size{1, 400}}) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        std::vector<uint8_t> plane = Textured(size.width, size.height);
        const std::vector<uint8_t> before = plane;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Imprint(*pattern, plane, size));
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(plane, before);
        EXPECT_NE(messages.find("!!! ERROR !!! fail to allocated"), std::string::npos) << messages;
    }
}

TEST(ImprintTest, InvalidFramesAreRefused)
{
    auto pattern = Made();
    // A single byte is all the memory behind these frames, so the size has to be rejected before
    // any pixel is touched.
    uint8_t pixel = 7;
    const Size sizes[] = {{0, 10}, {10, 0}, {0, 0}, {-4, 4}};
    for (Size size : sizes) {
        Frame frame(size, &pixel, false, 0);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(pattern->imprint(&frame));
        // Compared as a whole, so the refusal prints this line and nothing else. A null frame
        // below must give the same text.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! invalid frame\n");
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pattern->imprint(nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! invalid frame\n");
    EXPECT_EQ(pixel, 7);
}

// A ROI that does not lie inside the plane is refused with one error line
// and the plane untouched; nothing is cached, so a good size still works.
TEST(ImprintTest, RoiOutsideThePlaneIsRefused)
{
    struct Row {
        const char* name;
        Rectangle customRoi;
        bool useLetterBox;
        CropInfo crop;
    };
    // Bars of 32 on both sides use up all 64 columns of the test frame, which leaves a picture of
    // width zero.
    CropInfo wideBars{};
    wideBars.letterBoxLeft = 32;
    wideBars.letterBoxRight = 32;
    // Negative bars enlarge the picture instead: it would start 100 rows above the frame and be 48
    // + 200 = 248 rows high.
    CropInfo negativeBars{};
    negativeBars.letterBoxTop = -100;
    negativeBars.letterBoxBottom = -100;
    // Only the left crop is set; the origin size keeps its initial value, so there is no picture
    // for the crop to refer to.
    CropInfo noOrigin{};
    noOrigin.cropLeft = 4;
    const Row rows[] = {
        {"custom roi past the right edge", {60, 0, 10, 10}, false, {}},
        {"custom roi past the bottom", {0, 40, 10, 10}, false, {}},
        {"custom roi with negative x", {-1, 0, 10, 10}, false, {}},
        {"custom roi with negative y", {0, -5, 10, 10}, false, {}},
        {"custom roi larger than the frame", {0, 0, 65, 48}, false, {}},
        {"bars leave no picture", {0, 0, 0, 0}, true, wideBars},
        {"negative bars reach outside", {0, 0, 0, 0}, true, negativeBars},
        {"crop without an origin picture", {0, 0, 0, 0}, true, noOrigin},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The settings are in place before the pattern is made and before its first imprint, so
        // they apply when the ROI for 64x48 is worked out.
        test::ConfigurationGuard guard;
        guard->customRoi = row.customRoi;
        guard->useLetterBox = row.useLetterBox;
        guard->cropInfo = row.crop;
        auto pattern = Made();
        std::vector<uint8_t> plane = Textured(64, 48);
        const std::vector<uint8_t> before = plane;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Imprint(*pattern, plane, {64, 48}));
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(plane, before);
        // A refused ROI must not be stored. If it were, the retry at the same size below would
        // find it in the cache instead of working out a new one.
        EXPECT_FALSE(pattern->imprintCache()->hasBuffers());
        // One error line, naming the frame.
        const size_t marker = messages.find("!!! ERROR !!! roi x=");
        // This has to stop the test when nothing is found: npos + 1 wraps to 0, and the search
        // below would start from the beginning. Starting one past the marker keeps the first error
        // line from being counted as the second.
        ASSERT_NE(marker, std::string::npos) << messages;
        EXPECT_EQ(messages.find("!!! ERROR !!!", marker + 1), std::string::npos) << messages;
        EXPECT_NE(messages.find("does not lie inside the frame 64 x 48\n"), std::string::npos) << messages;

        // Back to the default ROI, with the same pattern object and the same frame size. The crop
        // values stay as the row set them; with useLetterBox off the imprint must succeed all the
        // same.
        guard->customRoi = {0, 0, 0, 0};
        guard->useLetterBox = false;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(Imprint(*pattern, plane, {64, 48}));
        testing::internal::GetCapturedStderr();
        EXPECT_NE(plane, before);
    }
}

TEST(ImprintTest, CacheRefusesWhatItCannotBuild)
{
    auto pattern = Made();
    Size baseSize{0, 0};
    float* base = pattern->getBasePatternRawData(baseSize);
    testing::internal::CaptureStderr();
    std::unique_ptr<ImageOp> op(ImageOpBuilder::getInstance()->newInstance(ImageOpIpp));
    testing::internal::GetCapturedStderr();

    const struct {
        const char* name;
        ImageOp* op;
        Rectangle roi;
    } rows[] = {
        {"negative width", op.get(), {0, 0, -2, 4}},
        {"negative height", op.get(), {0, 0, 2, -4}},
        {"no image operations", nullptr, {0, 0, 2, 4}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The cache is given raw pointers. The operation object and the pattern that owns base are
        // declared earlier in the test, so they are destroyed after it.
        BasePattern::Cache cache(row.op, base, baseSize);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(cache.allocateBuffer({64, 48}, row.roi));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "!!! ERROR !!! error to create resized pattern, for frame\n");
        EXPECT_FALSE(cache.hasBuffers());
        // After a failure the cache still has to look empty. If it kept 64x48 as its size, a later
        // frame of that size would be taken as already prepared.
        EXPECT_EQ(cache.frameSize, (Size{0, 0}));
        EXPECT_EQ(cache.roiLength, 0);
    }

    BasePattern::Cache cache(op.get(), base, baseSize);
    EXPECT_FALSE(cache.isValidROI());  // empty
    ASSERT_TRUE(cache.allocateBuffer({64, 48}, {1, 2, 3, 4}));
    EXPECT_TRUE(cache.isValidROI());
    EXPECT_TRUE(cache.isSameFrameSize({64, 48}));
    // Swapped sides give the same area, 64 * 48 = 48 * 64 = 3072, so a comparison by pixel count
    // alone would wrongly accept this.
    EXPECT_FALSE(cache.isSameFrameSize({48, 64}));
    // The ROI is 3 by 4, so the stored length must be 12. Setting 11 by hand breaks that rule, and
    // isValidROI has to notice and report both figures.
    cache.roiLength = 11;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cache.isValidROI());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "!!! ERROR !!! roi.length(11) != roi.width(3)*roi.height(4)\n");
    cache.deallocateBuffer();
    EXPECT_FALSE(cache.hasBuffers());
    EXPECT_EQ(cache.roi, (Rectangle{0, 0, 0, 0}));
}

// A crop that cuts into the origin picture's ROI is reported by the ROI
// logic and gives an empty ROI: the imprint fails, the frame unchanged.
TEST(ImprintTest, CropIntoTheOriginRoiLeavesFramesUnchanged)
{
    test::ConfigurationGuard guard;
    guard->useLetterBox = true;
    guard->cropInfo.originWidth = 3840;
    guard->cropInfo.originHeight = 2160;
    // The default ROI of a 3840x2160 picture starts at x = 1200. Cropping 1300 columns from the
    // left therefore removes its first 100 columns.
    guard->cropInfo.cropLeft = 1300;
    auto pattern = Made();
    std::vector<uint8_t> plane = Textured(192, 108);
    const std::vector<uint8_t> before = plane;
    testing::internal::CaptureStderr();
    // The frame's own size would do for an imprint; it is the crop that makes it fail. The
    // settings must be in place before this call, as it is the one that works out the ROI.
    EXPECT_FALSE(Imprint(*pattern, plane, {192, 108}));
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(plane, before);
    EXPECT_NE(messages.find("!!! ERROR !!! cropped frame size is too small to detect.\n"), std::string::npos);
}

}  // namespace
}  // namespace quor
