// Filtering of captured standard error for message tests.
#include "support/StderrFilter.h"

#include <string_view>

namespace quor::test {

std::string WithoutKernelNotices(const std::string& text)
{
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Includes the line break, so kept lines come out unchanged; a last line without one ends
        // at the text's end.
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + start, next - start);
        // Searching backwards from position 0 tests the start of the line only.
        if (line.rfind("kernel type changed,", 0) != 0) {
            out.append(line);
        }
        start = next;
    }
    return out;
}

}  // namespace quor::test
