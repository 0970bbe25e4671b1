// The second look's grids at each copy size, and its search on residuals
// made to measure: a region shrunk below 0.4 of a 1920x1080 frame (a
// 1280x720 picture at 0.4 in a corner of a 1080p one) is found where it
// lies; noise alone is not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "detect/internal/GeometrySearch.h"
#include "support/GeometryResiduals.h"

namespace quor::reader {
namespace {

using test::AddRegion;

std::unique_ptr<References> RandomReferences()
{
    return test::RandomReferences(43);
}

TEST(SmallGeometryTest, FineGridKeepsItsPixelsPerElementAtEverySize)
{
    struct Row {
        int width;
        int height;
        double pitch;  // 0: no second look
        double floor;  // the shrunk family's smallest scale
    };
    // Copies up to 512 wide are searched at their own pixel already.
    const Row rows[] = {
        {320, 180, 0.0, 0.0},
        {512, 288, 0.0, 0.0},
        {640, 360, 0.5, kWideMinScale},
        {854, 480, 2.0 / 3.0, 0.3},
        {1280, 720, 1.0, 26.0 / 120.0},
        {1920, 1080, 1.5, 26.0 / 120.0},
        {3840, 2160, 3.0, 26.0 / 120.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.width << "x" << row.height);
        Layout search;
        Layout fine;
        ASSERT_TRUE(MakeSearchLayout(row.width, row.height, search));
        ASSERT_EQ(MakeFineLayout(row.width, row.height, search, fine), row.pitch > 0.0);
        if (row.pitch > 0.0) {
            EXPECT_NEAR(fine.pitch, row.pitch, 1e-3);
            EXPECT_LE(static_cast<double>(fine.gridW) * fine.gridH, kFinePixels);
            EXPECT_NEAR(SmallFamilyFloor(fine), row.floor, 1e-3);
        }
    }
}

TEST(SmallGeometryTest, FindsARegionShrunkBelowTheWideSearchInALargeFrame)
{
    const std::unique_ptr<References> refs = RandomReferences();
    ASSERT_NE(refs, nullptr);
    // The fine grid of a 1920x1080 copy (1.5 copy pixels a grid pixel) over
    // a part of its frame about the region, which keeps the search short.
    Layout fine;
    ASSERT_TRUE(MakeLayout(1920, 1080, 1.5, 1400.0, 300.0, 170.0, 170.0, fine));
    Placement truth;
    truth.elementX = 0.27 * kElementOfWidth * 1920.0;  // 48.6 copy pixels, 32.4 grid pixels
    truth.elementY = 0.27 * kElementOfHeight * 1080.0;
    truth.dx = 1400.0 - 960.0 + 23.0;
    truth.dy = 300.0 - 540.0 - 17.0;
    const size_t pixels = static_cast<size_t>(fine.gridW) * static_cast<size_t>(fine.gridH);
    struct Row {
        const char* name;
        float amplitude;
        bool found;
    };
    const Row rows[] = {{"region at 0.27 of the frame", 0.06f, true}, {"noise alone", 0.0f, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::mt19937 generator(7);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::uniform_int_distribution<int> symbol(0, kPatterns - 1);
        std::vector<std::vector<float>> grids(25, std::vector<float>(pixels));
        std::vector<const float*> units;
        for (std::vector<float>& grid : grids) {
            for (float& v : grid) {
                v = noise(generator);
            }
            if (row.amplitude > 0.0f) {
                AddRegion(fine, truth, *refs, symbol(generator), row.amplitude, grid);
            }
            units.push_back(grid.data());
        }
        const GeometryFit fit = FitSmallGeometry(fine, units, *refs, 2);
        std::printf("[ small ] %s: score %.2f, scale %.4f, dx %.1f, dy %.1f\n", row.name, fit.geometry.score,
                    fit.geometry.scale, fit.geometry.dx, fit.geometry.dy);
        EXPECT_EQ(fit.geometry.found, row.found);
        if (row.found) {
            EXPECT_NEAR(fit.geometry.scale, 0.27, 0.27 * 0.01);
            EXPECT_NEAR(fit.geometry.scaleY, 0.27, 0.27 * 0.01);
            EXPECT_NEAR(fit.geometry.dx, truth.dx, 1.5);
            EXPECT_NEAR(fit.geometry.dy, truth.dy, 1.5);
        } else {
            EXPECT_LT(fit.geometry.score, kSmallMinScore / 1.4);
        }
    }
}

}  // namespace
}  // namespace quor::reader
