// Weight map buffer.
#include "markwel/NvfContext.h"

namespace quor {

NvfContext::~NvfContext() = default;

}  // namespace quor
