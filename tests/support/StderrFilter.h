// Strips the notices of pattern construction from captured standard error.
#pragma once

#include <string>

namespace quor::test {

// Every pattern's low-pass filter announces its kernel choice when the
// pattern is constructed; tests about other messages drop those lines.
std::string WithoutKernelNotices(const std::string& text);

}  // namespace quor::test
