// The library's message sink: a caller's callback gets every message whole,
// and the default writes it unchanged to standard error.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "markwel/markwel.h"

namespace {

using quor::LogLevel;

// Collects messages in order of arrival. A test passes its address as the callback's opaque
// pointer, so the callback must be cleared before the object goes out of scope, or the sink would
// keep a dangling pointer.
struct Captured {
    std::vector<std::pair<LogLevel, std::string>> messages;
};

void Capture(void* opaque, LogLevel level, const char* text)
{
    // The pair builds its own std::string from `text`, so what is stored does not depend on the
    // pointer once the callback returns.
    static_cast<Captured*>(opaque)->messages.emplace_back(level, text);
}

TEST(Log, CallbackReceivesLevelAndWholeText)
{
    Captured captured;
    quor::SetLogCallback(Capture, &captured);
    quor::Log(LogLevel::Error, "%s ImageBuffer::illegal parameter\n", quor::kErrorMarker);
    const std::string longWord(2000, 'x');
    // Expected whole: 2000 + 3 = 2003 characters, so a sink that cut long messages would fail
    // here.
    quor::Log(LogLevel::Notice, "%s|%d\n", longWord.c_str(), 7);
    // A library failure reaches the sink too, not standard error.
    quor::ImageBuffer buffer;
    EXPECT_FALSE(buffer.prepare({0, 4}));
    // Cleared before the assertions: a failing ASSERT_EQ returns at once and would leave the sink
    // pointing at the dead `captured`.
    quor::SetLogCallback(nullptr, nullptr);

    ASSERT_EQ(captured.messages.size(), 3u);
    EXPECT_EQ(captured.messages[0].first, LogLevel::Error);
    EXPECT_EQ(captured.messages[0].second, "!!! ERROR !!! ImageBuffer::illegal parameter\n");
    EXPECT_EQ(captured.messages[1].first, LogLevel::Notice);
    EXPECT_EQ(captured.messages[1].second, longWord + "|7\n");
    EXPECT_EQ(captured.messages[2].second, "!!! ERROR !!! ImageBuffer::illegal parameter\n");
}

TEST(Log, DefaultWritesToStandardError)
{
    quor::SetLogCallback(nullptr, nullptr);
    testing::internal::CaptureStderr();
    quor::Log(LogLevel::Warning, "%s use custom seed\n", quor::kWarningMarker);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! WARNNING !!! use custom seed\n");
}

TEST(Log, LibraryMessagesCarryTheLevelOfTheirMarker)
{
    struct Row {
        const char* name;
        // A plain function pointer: the lambdas below convert to it only because they capture
        // nothing, so each makes its own objects.
        void (*produce)();
        LogLevel level;
        const char* text;
    };
    const Row rows[] = {
        {"error",
         [] {
             quor::IppImageOp op;
             uint8_t byte = 0;
             // The window reaches column 2 of an image one pixel wide; the call must refuse it, as
             // both buffers hold a single byte.
             EXPECT_FALSE(op.getWindow(&byte, {1, 1}, {0, 0, 2, 1}, &byte));
         },
         LogLevel::Error, "!!! ERROR !!! window outside image\n"},
        {"warning",
         [] {
             quor::IppLocalMeanFilter filter;
             filter.setKernel(static_cast<quor::KernelType>(99));
         },
         LogLevel::Warning, "!!! WARNNING !!! unknown kernel(99), use default\n"},
        {"notice",
         [] {
             quor::IppImageOp op;
             float pixel = 1.0f;
             float out = 0.0f;
             op.resize(&pixel, {1, 1}, &out, {1, 1}, static_cast<quor::InterpolationType>(7));
         },
         LogLevel::Notice, "unhandled interpolation type, use ippCubic\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Captured captured;
        quor::SetLogCallback(Capture, &captured);
        row.produce();
        quor::SetLogCallback(nullptr, nullptr);
        // Exactly one: a call that logged a second message would fail here, before the first is
        // indexed.
        ASSERT_EQ(captured.messages.size(), 1u);
        EXPECT_EQ(captured.messages[0].first, row.level);
        EXPECT_EQ(captured.messages[0].second, row.text);
    }
}

}  // namespace
