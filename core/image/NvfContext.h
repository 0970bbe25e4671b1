// The full-size weight map of one image-operation object.
#pragma once

#include "markwel/Export.h"
#include "markwel/ImageBuffer.h"

namespace quor {

// An ImageBuffer under the name the weighting uses; reused while the region
// size stays the same.
class MARKWEL_API NvfContext : public ImageBuffer {
public:
    ~NvfContext() override;
};

}  // namespace quor
