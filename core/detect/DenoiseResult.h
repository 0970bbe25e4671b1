// The residual images produced by denoising one region.
#pragma once

#include "markwel/Export.h"
#include "markwel/ImageBuffer.h"
#include "markwel/Types.h"

namespace quor {

// buffers[0] holds the Wiener residual, buffers[1] the whitened residual
// (only for a type of 1 or more). Reused while the size stays the same.
class MARKWEL_API DenoiseResult {
public:
    explicit DenoiseResult(DenoiseType denoiseType);
    DenoiseResult(const DenoiseResult&) = delete;
    DenoiseResult& operator=(const DenoiseResult&) = delete;
    virtual ~DenoiseResult();

    bool prepareBuffer(const Size& newSize);
    void freeBuffer();

    DenoiseType type;
    Size size;
    ImageBuffer buffers[2];
};

}  // namespace quor
