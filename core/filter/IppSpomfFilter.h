// Phase-only whitening: keeps the phase of the spectrum, sets every
// magnitude to 1.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>

#include "markwel/Export.h"
#include "markwel/IFilter.h"
#include "markwel/Types.h"

namespace quor {

class FourierPlan;

// dst = inverse transform (divided by n = width x height) of the input's
// spectrum with every magnitude set to 1; a frequency that is exactly 0
// becomes 1. The input is real, so its spectrum is conjugate-symmetric and
// only a non-redundant part is computed and kept: for even widths the
// packed transform (neighbouring pixel pairs as complex values, height x
// width / 2 of them, see FourierPlan), for odd widths the half spectrum
// (height rows of width / 2 + 1 values); the output is the real image that
// part describes.
//
// Keeps one transform plan object for the last size (m_preparedSize):
// m_fftSpec when width and height are both powers of two, m_dftSpec
// otherwise, never both (each holds the transform plans and their work
// image); plus the two half spectra of that size.
// Another size rebuilds them; freeBuffer() drops them. Images are row-major
// floats, row step = width. Not thread-safe.
class MARKWEL_API IppSpomfFilter : public IFilter {
public:
    IppSpomfFilter();
    ~IppSpomfFilter() override;

    // Writes "%s invalid argument\n" for a width or height of 0 (or below).
    bool prepareSpec(const Size& size);
    // Transform plan objects for `size`; null, after a message, when one cannot be
    // made. allocFFTSpec also refuses sizes that are not powers of two.
    std::unique_ptr<FourierPlan> allocFFTSpec(const Size& size);
    std::unique_ptr<FourierPlan> allocDFTSpec(const Size& size);
    // order = integer part of log2(x) (computed as log10(x) / log10(2) in
    // double); true when x is exactly 2^order.
    bool getOrder2(int x, int& order) const;
    void freeSpec();

    using IFilter::filter;
    // src and dst hold size floats; they may be the same array. Writes
    // "%s prepare filter spec fail\n" when no transform plan can be made.
    bool filter(const float* src, float* dst, const Size& size) override;
    void freeBuffer() override;

    bool usesFastTransform() const { return m_fftSpec != nullptr; }
    bool usesGeneralTransform() const { return m_dftSpec != nullptr; }

protected:
    struct AlignedDelete {
        void operator()(void* p) const;
    };

    Size m_preparedSize{0, 0};
    std::unique_ptr<FourierPlan> m_fftSpec;
    std::unique_ptr<FourierPlan> m_dftSpec;
    // The transformed input, then the unit-magnitude spectrum (the packed
    // layout works in place in m_spectrum; both hold a half spectrum).
    std::unique_ptr<std::complex<float>[], AlignedDelete> m_spectrum;
    std::unique_ptr<std::complex<float>[], AlignedDelete> m_phaseSpectrum;
    // Row step of the half spectra in bytes: (width / 2 + 1) x 8.
    int32_t m_step = 0;
};

}  // namespace quor
