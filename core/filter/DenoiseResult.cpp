// The residual buffers of one denoised region.
#include "markwel/DenoiseResult.h"

#include <cstdio>

#include "markwel/Log.h"
#include "markwel/Messages.h"

namespace quor {

// Sizes the residual buffers by type: 0 prepares the first, 1 or more prepares both. The size is
// recorded only after success, so it can serve as the key for reuse.
DenoiseResult::DenoiseResult(DenoiseType denoiseType) : type(denoiseType), size{0, 0} {}

DenoiseResult::~DenoiseResult()
{
    freeBuffer();
}

bool DenoiseResult::prepareBuffer(const Size& newSize)
{
    if (newSize == size) {
        return true;
    }
    if (type < 0) {
        size = newSize;
        return true;
    }
    bool ok = buffers[0].prepare(newSize);
    if (ok && type >= 1) {
        ok = buffers[1].prepare(newSize);
    }
    if (!ok) {
        Log(LogLevel::Error, "%s DenoiseResult::allocate buffer fail\n", kErrorMarker);
        // Drops the first buffer too when only the second failed, so no half-prepared pair
        // remains.
        freeBuffer();
        return false;
    }
    size = newSize;
    return true;
}

void DenoiseResult::freeBuffer()
{
    buffers[0].freeBuffer();
    buffers[1].freeBuffer();
    size = {0, 0};
}

}  // namespace quor
