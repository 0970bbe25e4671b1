// Transform plans for real single-precision images of one size.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

#include "markwel/Types.h"

namespace quor {

// Frees memory from AlignedAllocate; usable as a unique_ptr deleter.
struct AlignedFree {
    void operator()(void* p) const;
};

// Memory aligned for the transforms (SIMD alignment), uninitialised. Null
// when `count` is 0 or the allocation fails.
float* AlignedAllocateFloats(size_t count);
std::complex<float>* AlignedAllocateComplex(size_t count);

using AlignedFloats = std::unique_ptr<float[], AlignedFree>;
using AlignedComplex = std::unique_ptr<std::complex<float>[], AlignedFree>;

// The forward and inverse two-dimensional transform of a width x height real
// image (row-major, row step = width) and its half spectrum: height rows of
// spectrumWidth() = width / 2 + 1 complex values, the other half being the
// complex conjugate. The forward transform is unscaled (exp(-2 pi i k n / N));
// the inverse is not divided by the number of values, callers scale.
//
// Plans are made once, at create(); both entries may be called any number of
// times. Spectra must come from AlignedAllocateComplex; images may be any
// float array (one without the transforms' alignment goes through a work
// image the object owns). Not thread-safe (the planner is global).
class FourierSpec {
public:
    // Null when a plan cannot be made. Precondition: width and height >= 1.
    static std::unique_ptr<FourierSpec> create(const Size& size);
    FourierSpec(const FourierSpec&) = delete;
    FourierSpec& operator=(const FourierSpec&) = delete;
    ~FourierSpec();

    const Size& size() const { return m_size; }
    int spectrumWidth() const { return m_size.width / 2 + 1; }
    size_t spectrumLength() const
    {
        return static_cast<size_t>(spectrumWidth()) * static_cast<size_t>(m_size.height);
    }

    // `image` (read only) -> `spectrum`.
    void forward(const float* image, std::complex<float>* spectrum);
    // `spectrum` -> `image`, scaled by width x height; destroys `spectrum`.
    void inverse(std::complex<float>* spectrum, float* image);

private:
    FourierSpec() = default;

    Size m_size{0, 0};
    AlignedFloats m_workImage;
    void* m_forward = nullptr;
    void* m_inverse = nullptr;
};

}  // namespace quor
