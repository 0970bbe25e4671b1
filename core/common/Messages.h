// The fixed markers that start every error and warning line of the library.
#pragma once

namespace quor {

inline constexpr const char* kErrorMarker = "!!! ERROR !!!";
inline constexpr const char* kWarningMarker = "!!! WARNNING !!!";

}  // namespace quor
