// Abstract watermark pattern.
#include "markwel/IPattern.h"

namespace quor {

IPattern::~IPattern() = default;

}  // namespace quor
