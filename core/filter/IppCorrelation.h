// Normalised cross-correlation of two equal-size images.
#pragma once

#include <cstdint>
#include <memory>

#include "markwel/CorrResult.h"
#include "markwel/Export.h"
#include "markwel/ImageBuffer.h"
#include "markwel/Types.h"

namespace quor {

// The surface has the size of the inputs. Its value at (r, c) is
// rho = R / sqrt(Rtt * Rxx): R the sum of products of the template placed
// with its centre (width / 2, height / 2) on data pixel (r, c), Rtt the
// template's energy and Rxx the data's energy under the placed template;
// data pixels outside the image count as 0 and the means are not removed.
// Where Rtt * Rxx is 0 (no data under the template) the value is 0.
//
// R comes from zero-padded transforms, Rxx from running sums, so a call
// costs O(n log n). Keeps the surface, the transform plans and its work
// memory for the last size (m_preparedSize), and the transformed template
// for as long as later calls pass a template with the same values. Images
// are row-major floats, row step = width. Not thread-safe.
class MARKWEL_API IppCorrelation {
public:
    IppCorrelation();
    IppCorrelation(const IppCorrelation&) = delete;
    IppCorrelation& operator=(const IppCorrelation&) = delete;
    virtual ~IppCorrelation();

    // Writes "%s ImageBuffer::illegal parameter\n" and
    // "%s alloc fold result buffer fail\n" for a width or height of 0.
    bool prepareBuffer(const Size& size);
    // `reference` (the template) and `data` hold size floats. On success
    // fills maxValue, maxIndex (first occurrence), threshold = mean +
    // 4.666905 x standard deviation (divisor n - 1; 0 for a single value)
    // and, when copyRawBuffer is set, rawBuffer; on failure leaves `result`
    // as it was.
    bool calc(const float* reference, const float* data, const Size& size, CorrResult& result);
    void freeBuffer();

    const ImageBuffer& surface() const { return m_surface; }

protected:
    struct Workspace;

    ImageBuffer m_surface;
    Size m_preparedSize{0, 0};
    // Bytes of work memory held in m_workBuffer.
    int32_t m_bufferSize = 0;
    std::unique_ptr<Workspace> m_workBuffer;
};

}  // namespace quor
