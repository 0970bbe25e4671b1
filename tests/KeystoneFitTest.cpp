// The keystone fit of the geometry search on residuals made to measure: a
// region seen in perspective whose pattern changes from unit to unit is
// found and confirmed on the units the search did not see; the same
// pattern in every unit (a still picture's chance texture) and noise alone
// are not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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
    return test::RandomReferences(41);
}

TEST(KeystoneFitTest, ConfirmsOnlyAMarkThatChangesOverTheHeldUnits)
{
    const std::unique_ptr<References> refs = RandomReferences();
    ASSERT_NE(refs, nullptr);
    Layout layout;
    ASSERT_TRUE(MakeSearchLayout(640, 360, layout));
    // Seen from below: the elements narrower towards the top.
    Placement truth = NominalPlacement(layout);
    truth.perspectiveY = -0.05;
    const size_t pixels = static_cast<size_t>(layout.gridW) * static_cast<size_t>(layout.gridH);
    struct Row {
        const char* name;
        float amplitude;
        bool changing;  // a pattern drawn per unit, else pattern 0 in all
        bool confirmed;
    };
    const Row rows[] = {
        {"mark in perspective", 0.03f, true, true},
        {"one pattern in every unit", 0.02f, false, false},
        {"noise alone", 0.0f, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::mt19937 generator(5);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::uniform_int_distribution<int> symbol(0, kPatterns - 1);
        std::vector<std::vector<float>> grids(24, std::vector<float>(pixels));
        std::vector<const float*> units;
        for (std::vector<float>& grid : grids) {
            for (float& v : grid) {
                v = noise(generator);
            }
            const int p = symbol(generator);
            if (row.amplitude > 0.0f) {
                AddRegion(layout, truth, *refs, row.changing ? p : 0, row.amplitude, grid);
            }
            units.push_back(grid.data());
        }
        const KeystoneFit fit = FitKeystone(layout, units, *refs, 2, NominalPlacement(layout));
        std::printf("[ keystone ] %s: held %.2f (flat %.2f), score %.2f, perspective %.3f %.3f\n", row.name,
                    fit.held, fit.flatHeld, fit.score, fit.place.perspectiveX, fit.place.perspectiveY);
        EXPECT_EQ(fit.confirmed, row.confirmed);
        if (row.confirmed) {
            EXPECT_NEAR(fit.place.perspectiveX, truth.perspectiveX, 0.02);
            EXPECT_NEAR(fit.place.perspectiveY, truth.perspectiveY, 0.02);
            // The centre, or a tiling period (two elements) from it.
            const double periodX = 2.0 * fit.place.elementX;
            const double periodY = 2.0 * fit.place.elementY;
            EXPECT_NEAR(fit.place.dx - periodX * std::round(fit.place.dx / periodX), 0.0, 2.0);
            EXPECT_NEAR(fit.place.dy - periodY * std::round(fit.place.dy / periodY), 0.0, 2.0);
        } else {
            // Well below the level, not just under it.
            EXPECT_LT(fit.held, kKeystoneHeldScore / 1.4);
        }
    }
}

TEST(KeystoneFitTest, PerspectiveClimbOnThreadsMakesTheOneThreadChoices)
{
    const std::unique_ptr<References> refs = RandomReferences();
    ASSERT_NE(refs, nullptr);
    Layout layout;
    ASSERT_TRUE(MakeSearchLayout(640, 360, layout));
    const size_t pixels = static_cast<size_t>(layout.gridW) * static_cast<size_t>(layout.gridH);
    struct Row {
        const char* name;
        double truthX;
        double truthY;
        double startX;  // the climb's start, the truth's sides
        bool moves;     // the climb leaves its start
    };
    const Row rows[] = {
        // Steps taken and the same move tried again from them.
        {"seen from below", 0.0, -0.06, 0.0, true},
        // Every trial of the first step fails.
        {"flat", 0.0, 0.0, 0.0, false},
        // Trials past the terms' bound are not scored.
        {"at the bound", 0.155, 0.0, 0.16, true},
    };
    std::vector<std::unique_ptr<SurfaceCorrelator>> owned;
    std::vector<SurfaceCorrelator*> corrs;
    for (int t = 0; t < 4; ++t) {
        owned.push_back(SurfaceCorrelator::make(*refs));
        ASSERT_NE(owned.back(), nullptr);
        corrs.push_back(owned.back().get());
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Placement truth = NominalPlacement(layout);
        truth.perspectiveX = row.truthX;
        truth.perspectiveY = row.truthY;
        std::mt19937 generator(9);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::uniform_int_distribution<int> symbol(0, kPatterns - 1);
        std::vector<std::vector<float>> grids(6, std::vector<float>(pixels));
        std::vector<float> total(pixels, 0.0f);
        std::vector<const float*> units;
        for (std::vector<float>& grid : grids) {
            for (float& v : grid) {
                v = noise(generator);
            }
            AddRegion(layout, truth, *refs, symbol(generator), 0.05f, grid);
            for (size_t i = 0; i < pixels; ++i) {
                total[i] += grid[i];
            }
            units.push_back(grid.data());
        }
        const std::vector<const float*> search{total.data()};
        Placement start = truth;
        start.perspectiveX = row.startX;
        start.perspectiveY = 0.0;
        Placement one = start;
        const double oneScore = RefinePerspective(layout, search, units, *corrs.front(), one);
        const bool moved = one.perspectiveX != start.perspectiveX || one.perspectiveY != start.perspectiveY ||
                           one.elementX != start.elementX || one.elementY != start.elementY;
        EXPECT_EQ(moved, row.moves);
        for (size_t lanes = 1; lanes <= corrs.size(); ++lanes) {
            SCOPED_TRACE(lanes);
            Placement spread = start;
            const std::vector<SurfaceCorrelator*> used(corrs.begin(),
                                                       corrs.begin() + static_cast<long>(lanes));
            const double spreadScore = RefinePerspectiveOnThreads(layout, search, units, used, spread);
            EXPECT_EQ(spreadScore, oneScore);
            EXPECT_EQ(spread.perspectiveX, one.perspectiveX);
            EXPECT_EQ(spread.perspectiveY, one.perspectiveY);
            EXPECT_EQ(spread.elementX, one.elementX);
            EXPECT_EQ(spread.elementY, one.elementY);
            EXPECT_EQ(spread.dx, one.dx);
            EXPECT_EQ(spread.dy, one.dy);
            EXPECT_EQ(spread.rotation, one.rotation);
        }
    }
}

}  // namespace
}  // namespace quor::reader
