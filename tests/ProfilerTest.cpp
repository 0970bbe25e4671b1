// Lap profiler: accumulation rules, identifier range and the report table.
#include <gtest/gtest.h>

#include <string>

#include "markwel/Profiler.h"
#include "markwel/Timer.h"

namespace quor {
namespace {

// The parentheses matter: they ask for 75 copies of the character. Braces would choose the list
// constructor and build a string of two characters.
const std::string kRuleEq(75, '=');
const std::string kRuleDash(75, '-');
// Compared byte for byte with the report, so the column spacing is part of the expected output.
const std::string kHeader = "     PID                                count         duration         size\n";

TEST(Profiler, GlobalProfilerIsOneObject)
{
    EXPECT_EQ(GetGlobalProfiler(), GetGlobalProfiler());
}

TEST(Profiler, LapsAccumulateSizeAndCount)
{
    Profiler profiler;
    profiler.startLap(PID_imprint, "PID_imprint");
    profiler.finishLap(PID_imprint, 100);
    profiler.startLap(PID_imprint, "PID_imprint");
    profiler.finishLap(PID_imprint, 23);
    profiler.startLap(PID_imprint, "PID_imprint");
    // A negative size adds to neither total: after three laps the size is 100 + 23 = 123 and the
    // count is 2.
    profiler.finishLap(PID_imprint, -1);  // time only
    const ProfileRecord* record = profiler.record(PID_imprint);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->label, "PID_imprint");
    EXPECT_EQ(record->size, 123u);
    EXPECT_EQ(record->count, 2u);
}

TEST(Profiler, IdentifiersOutsideTheTableAreIgnored)
{
    Profiler profiler;
    // The table has slots 0 to 8, so 9 is the first identifier past its end. Starting such a lap
    // does nothing, finishing it returns 0, and there is no record to read.
    for (int id : {-1, 9, 100}) {
        profiler.startLap(static_cast<ProfileID>(id), "x");
        EXPECT_EQ(profiler.finishLap(static_cast<ProfileID>(id), 5), 0u) << id;
        EXPECT_EQ(profiler.record(static_cast<ProfileID>(id)), nullptr);
    }
    // Slot 8 is valid though no caller uses it.
    profiler.startLap(static_cast<ProfileID>(8), "eight");
    profiler.finishLap(static_cast<ProfileID>(8), 1);
    EXPECT_EQ(profiler.record(static_cast<ProfileID>(8))->count, 1u);
}

TEST(Profiler, FinishWithoutStartMeasuresFromTheEpoch)
{
    Profiler profiler;
    // More than 50 years of milliseconds.
    EXPECT_GT(profiler.finishLap(PID_total, 0), 1577836800000ull);
}

TEST(Profiler, ReportOfAResetProfilerHasNoRows)
{
    Profiler profiler;
    profiler.startLap(PID_total, "PID_total");
    profiler.finishLap(PID_total, 0);
    // Without this call the finished lap would have a row; the reset has to remove it from the
    // report.
    profiler.reset();
    testing::internal::CaptureStderr();
    profiler.report();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              kRuleEq + "\n" + kHeader + kRuleDash + "\n" + kRuleEq + "\n");
}

TEST(Profiler, ReportRowShowsCountSecondsAndWholeMebibytes)
{
    Profiler profiler;
    profiler.startLap(PID_imprint_addnoise, "PID_imprint_addnoise");
    // One byte short of 3 MiB. The report cuts the fraction off, so it shows 2(MB); rounding would
    // show 3.
    profiler.finishLap(PID_imprint_addnoise, 3 * 1048576 - 1);
    testing::internal::CaptureStderr();
    profiler.report();
    const std::string out = testing::internal::GetCapturedStderr();
    // The lap is a few milliseconds at most, so it prints as 0.00 seconds.
    const std::string row = "[ 2] PID_imprint_addnoise           :       1        0.00(sec)\t      2(MB)\n";
    // Looks for the row anywhere in the output, since the frame around it is checked by the test
    // of the empty report.
    EXPECT_NE(out.find(row), std::string::npos) << out;
}

TEST(Timer, FinishIsTheTimeSinceStart)
{
    Timer timer;
    const uint64_t start = timer.start();
    EXPECT_GT(start, 0u);
    // A wide bound, so a slow machine does not fail the test, yet small enough to show that the
    // result is a difference and not a clock reading.
    EXPECT_LT(timer.finish(), 60000u);
}

}  // namespace
}  // namespace quor
