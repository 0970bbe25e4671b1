// Noise visibility function: per-pixel embedding weights of a picture.
#pragma once

#include "markwel/Export.h"
#include "markwel/ImageBuffer.h"
#include "markwel/Types.h"

namespace quor {

class MARKWEL_API IppNVF {
public:
    IppNVF();
    IppNVF(const IppNVF&) = delete;
    IppNVF& operator=(const IppNVF&) = delete;
    virtual ~IppNVF();

    // Writes the weight map of `src` (size floats) into `dst` (same size).
    bool calc(const float* src, float* dst, const Size& size, float nvfScale, float maxStrength,
              float minStrength);
    void freeBuffer();

protected:
    ImageBuffer m_halfBuffer;
    ImageBuffer m_varianceBuffer;
};

}  // namespace quor
