// Region of interest: the default scaled rectangle, the custom and
// letter-box overrides, and the once-per-process progress lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "markwel/markwel.h"
#include "support/ConfigurationGuard.h"

namespace quor {
namespace {

// Exact throughout: integer arithmetic.
TEST(RegionOfInterestTest, DefaultRoiTable)
{
    // The rows fit one rule: width is 3/8 of the frame's and height 2/3, both rounded down, and
    // each offset is half of what is left, rounded down again. For 426 x 240 that is 159 and 160,
    // then (426 - 159) / 2 = 133 and 40. At 2 x 2 the width falls to 0 and x becomes 1, where 5/16
    // of the frame width would give 0, so the offset has to follow from the rounded size.
    const struct {
        Size frame;
        Rectangle roi;
    } rows[] = {
        {{3840, 2160}, {1200, 360, 1440, 1440}},
        {{1920, 1080}, {600, 180, 720, 720}},
        {{1280, 720}, {400, 120, 480, 480}},
        {{720, 576}, {225, 96, 270, 384}},
        {{720, 480}, {225, 80, 270, 320}},
        {{4096, 2160}, {1280, 360, 1536, 1440}},
        {{7680, 4320}, {2400, 720, 2880, 2880}},
        {{426, 240}, {133, 40, 159, 160}},
        {{1, 1}, {0, 0, 0, 0}},
        {{2, 2}, {1, 0, 0, 1}},
        {{3, 1}, {1, 0, 1, 0}},
        {{64, 48}, {20, 8, 24, 32}},
    };
    // One object serves frames of quite different sizes, so a result remembered from an earlier
    // row would show up here.
    BasePattern pattern;
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.frame.width << "x" << row.frame.height);
        const Rectangle roi = pattern.getDefaultROI(row.frame);
        EXPECT_EQ(roi, row.roi) << roi.x << "," << roi.y << "," << roi.width << "," << roi.height;
        EXPECT_EQ(pattern.getROI(row.frame), row.roi);
    }
}

TEST(RegionOfInterestTest, CustomRoiCountsOnlyWithPositiveSize)
{
    test::ConfigurationGuard guard;
    BasePattern pattern;
    // The pattern was built before this assignment, so getROI has to read the configuration when
    // it is called; values copied at construction would give the default ROI here.
    guard->customRoi = {10, 20, 30, 40};
    testing::internal::CaptureStderr();
    EXPECT_EQ(pattern.getROI({1920, 1080}), (Rectangle{10, 20, 30, 40}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "use custom roi: x=10, y=20, w=30, h=40 instead of x=600, y=180, w=720, h=720\n");

    // Not set: width 0, or height 0, or negative sizes; the letter box (when
    // enabled) or the default ROI applies, silently in the default case.
    for (Rectangle notSet : {Rectangle{0, 0, 0, 100}, Rectangle{5, 5, 100, 0}, Rectangle{1, 1, -4, 9}}) {
        // Each of the three rectangles pairs a side of 0 or less with a positive one, so a check
        // of width alone or height alone would let one of them through.
        guard->customRoi = notSet;
        testing::internal::CaptureStderr();
        EXPECT_EQ(pattern.getROI({1920, 1080}), (Rectangle{600, 180, 720, 720}));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // A custom ROI wins over the letter box.
    guard->customRoi = {1, 2, 3, 4};
    guard->useLetterBox = true;
    // By the letter-box rule a top bar of 140 would give 720 x 626 at y = 297, so the result below
    // cannot be mistaken for the letter box's.
    guard->cropInfo.letterBoxTop = 140;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pattern.getROI({1920, 1080}), (Rectangle{1, 2, 3, 4}));
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("use custom roi:", 0), 0u);
}

struct CropRow {
    const char* name;
    Size frame;
    CropInfo crop;
    // Expected result. A size of 0 x 0 marks a refused crop; -1 x -1 marks input with no picture
    // left or no origin size.
    Rectangle roi;
};

CropInfo LetterBox(int top, int bottom, int left, int right)
{
    // Value-initialising leaves the origin size and the crop margins at 0, which is what makes the
    // result count as bars alone.
    CropInfo c{};
    c.letterBoxTop = top;
    c.letterBoxBottom = bottom;
    c.letterBoxLeft = left;
    c.letterBoxRight = right;
    return c;
}

CropInfo Crop(int ow, int oh, int top, int bottom, int left, int right)
{
    // The bars stay 0, so the whole target frame counts as picture. The margins are in pixels of
    // the origin frame, not of the target frame.
    CropInfo c{};
    c.originWidth = ow;
    c.originHeight = oh;
    c.cropTop = top;
    c.cropBottom = bottom;
    c.cropLeft = left;
    c.cropRight = right;
    return c;
}

TEST(RegionOfInterestTest, LetterBoxAndCropWorkedExamples)
{
    // Bars: the default rule is applied to the picture between them and the bar is added back:
    // 1080 - 280 = 800 gives height 533 and y = 140 + (800 - 533) / 2 = 273. Crops: the origin's
    // default ROI is shifted by the margin and scaled to the target: for 200 off top and bottom
    // the ratio is 1080 / 1760, so y = 160 * 0.6136 = 98 and the height is 1440 * 0.6136 = 883. A
    // left margin of 1300 cuts past the origin ROI's x of 1200, so that crop is refused.
    const CropRow rows[] = {
        {"bars top and bottom", {1920, 1080}, LetterBox(140, 140, 0, 0), {600, 273, 720, 533}},
        {"bars left and right", {1920, 1080}, LetterBox(0, 0, 240, 240), {690, 180, 540, 720}},
        {"no bars is the default", {1920, 1080}, CropInfo{}, {600, 180, 720, 720}},
        {"crop left and right", {1440, 1080}, Crop(3840, 2160, 0, 0, 480, 480), {360, 180, 720, 720}},
        {"crop top and bottom", {1920, 1080}, Crop(3840, 2160, 200, 200, 0, 0), {600, 98, 720, 883}},
        {"crop into the origin roi", {1920, 1080}, Crop(3840, 2160, 0, 0, 1300, 0), {0, 0, 0, 0}},
        // Defined here: no picture at all gives a size that no frame holds.
        {"bars as wide as the frame", {1920, 1080}, LetterBox(0, 0, 960, 960), {0, 0, -1, -1}},
        {"bars taller than the frame", {1920, 1080}, LetterBox(600, 600, 0, 0), {0, 0, -1, -1}},
        {"crop without an origin", {1920, 1080}, Crop(0, 0, 10, 0, 0, 0), {0, 0, -1, -1}},
    };
    BasePattern pattern;
    for (const CropRow& row : rows) {
        SCOPED_TRACE(row.name);
        testing::internal::CaptureStderr();
        const Rectangle roi = pattern.getImageCropROI(row.frame, row.crop);
        // Progress lines may be in this text or not, depending on what ran earlier in the process,
        // so it is searched for the error line and not compared whole.
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(roi, row.roi) << roi.x << "," << roi.y << "," << roi.width << "," << roi.height;
        // Of these rows the crop into the origin ROI alone meets this. The rows with size -1 do
        // not, and for them the error line has to be absent.
        const bool refused = row.roi.width == 0 && row.roi.x == 0 && row.roi.height == 0;
        EXPECT_EQ(
            messages.find("!!! ERROR !!! cropped frame size is too small to detect.\n") != std::string::npos,
            refused);
    }
}

TEST(RegionOfInterestTest, CropRoiIsUsedEvenWhenEmpty)
{
    test::ConfigurationGuard guard;
    BasePattern pattern;
    guard->useLetterBox = true;
    // The refused crop from the table above: getROI has to hand on the empty rectangle and must
    // not fall back to the default ROI, so its callers can meet a size of 0.
    guard->cropInfo = Crop(3840, 2160, 0, 0, 1300, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pattern.getROI({1920, 1080}), (Rectangle{0, 0, 0, 0}));
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("use crop roi: x=0, y=0, w=0, h=0 instead of x=600, y=180, w=720, h=720\n"),
              std::string::npos);
    // Bars alone: Case A, with the notice on every call.
    guard->cropInfo = LetterBox(140, 140, 0, 0);
    // Two rounds show that this notice does not hang on the counter that silences the progress
    // lines.
    for (int i = 0; i < 2; ++i) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(pattern.getROI({1920, 1080}), (Rectangle{600, 273, 720, 533}));
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "use crop roi: x=600, y=273, w=720, h=533 instead of x=600, y=180, w=720, h=720\n"),
                  std::string::npos);
    }
}

// The counter behind the progress lines is process-wide, so these run in a
// fresh process (gtest re-executes the binary for a threadsafe death test).
// The child exits 0 only when every expectation held.
int CountOf(const std::string& text, const std::string& part)
{
    int count = 0;
    // The search resumes one character after a match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(RegionOfInterestTest, ProgressLinesAppearOncePerProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parent does not run this body; the re-executed binary does, with the counter at 0
    // whatever tests ran before.
    const auto child = [] {
        BasePattern first;
        // A second object shows that the counter belongs to no instance: the first success comes
        // from the other one, and this one has to stay silent afterwards.
        BasePattern second;
        testing::internal::CaptureStderr();
        // A refused crop keeps the counter at 0: its origin lines repeat.
        first.getImageCropROI({1920, 1080}, Crop(3840, 2160, 0, 0, 1300, 0));
        first.getImageCropROI({1920, 1080}, Crop(3840, 2160, 0, 0, 1300, 0));
        // First crop that succeeds. Its ratios are 1440 / (3840 - 960) and 1080 / 2160, both 0.50,
        // and the calls after it must print nothing, with crop or with bars.
        first.getImageCropROI({1440, 1080}, Crop(3840, 2160, 0, 0, 480, 480));
        second.getImageCropROI({1920, 1080}, Crop(3840, 2160, 200, 200, 0, 0));
        second.getImageCropROI({1280, 720}, LetterBox(10, 10, 0, 0));
        first.getImageCropROI({640, 480}, LetterBox(0, 0, 0, 0));
        const std::string out = testing::internal::GetCapturedStderr();
        const std::string expectedStart =
            "\n[with crop] origin frame size: 3840 x 2160\n"
            "[with crop] origin roi: offset: 1200 x 360, size: 1440 x 1440\n"
            "!!! ERROR !!! cropped frame size is too small to detect.\n"
            "\n[with crop] origin frame size: 3840 x 2160\n"
            "[with crop] origin roi: offset: 1200 x 360, size: 1440 x 1440\n"
            "!!! ERROR !!! cropped frame size is too small to detect.\n"
            "\n[with crop] origin frame size: 3840 x 2160\n"
            "[with crop] origin roi: offset: 1200 x 360, size: 1440 x 1440\n"
            "[with crop] target frame size: 1440 x 1080 (w/o letter box)\n"
            "[with crop] resizing ratio: 0.50, 0.50 (w/o letter box)\n"
            "[with crop] target roi: offset: 360 x 180, size: 720 x 720\n";
        const bool ok = out == expectedStart && CountOf(out, "[w/o crop]") == 0;
        if (!ok) {
            // The capture has ended by now, so this reaches the real stderr, which the death test
            // shows when the exit code is wrong.
            fprintf(stderr, "unexpected output:\n%s", out.c_str());
        }
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(RegionOfInterestTest, LetterBoxProgressLinesInAFreshProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        BasePattern pattern;
        testing::internal::CaptureStderr();
        pattern.getImageCropROI({1920, 1080}, LetterBox(140, 140, 0, 0));
        // Other bars and another ROI, yet no output: the lines are tied to the first success, not
        // to a change of input.
        pattern.getImageCropROI({1920, 1080}, LetterBox(0, 0, 240, 240));
        const std::string out = testing::internal::GetCapturedStderr();
        // The comparison is byte for byte, and these offsets and sizes are printed without the
        // spaces around the x that the crop lines have.
        const bool ok = out ==
                        "\n[w/o crop] frame size: 1920 x 800 (w/o letter box)\n"
                        "[w/o crop] target roi: offset: 600x273, size: 720x533\n";
        if (!ok) {
            fprintf(stderr, "unexpected output:\n%s", out.c_str());
        }
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quor
