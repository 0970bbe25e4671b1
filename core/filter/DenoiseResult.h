// The residual images produced by denoising one region.
#pragma once

#include "markwel/Export.h"
#include "markwel/ImageBuffer.h"
#include "markwel/Types.h"

namespace quor {

// buffers[0] holds the Wiener residual, buffers[1] the whitened residual
// (made only for a type of 1 or more); both are size.width x size.height
// floats, row step = width. A caller passes the same result to every call of
// one region size: the buffers are reused while the size stays the same. A
// negative type (DenoiseNone) records the size and never makes a buffer.
class MARKWEL_API DenoiseResult {
public:
    explicit DenoiseResult(DenoiseType denoiseType);
    DenoiseResult(const DenoiseResult&) = delete;
    DenoiseResult& operator=(const DenoiseResult&) = delete;
    virtual ~DenoiseResult();

    // True when the buffers fit `newSize`. A width or height of 0 (or below)
    // writes "%s DenoiseResult::allocate buffer fail\n" after the buffer's
    // message, empties the result and returns false.
    bool prepareBuffer(const Size& newSize);
    // Frees both arrays (their allocation counts stay); size becomes 0 x 0.
    void freeBuffer();

    DenoiseType type;
    Size size;
    ImageBuffer buffers[2];
};

}  // namespace quor
