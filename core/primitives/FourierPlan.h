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
// image (row-major, row step = width), in one of two layouts.
//
// Half spectrum (any width): height rows of spectrumWidth() = width / 2 + 1
// complex values, the other half being the complex conjugate.
//
// Packed (even widths only, the faster one): the image is read as height
// rows of width / 2 complex values, each pair of neighbouring pixels
// (x = 2m, 2m + 1) one value, and transformed as that complex image:
// packedLength() = height x width / 2 values Z. The spectrum X of the real
// image follows from Z and its mirror value (prim::ForEachPackedPair); the
// inverse takes the packed form of a spectrum and writes the real image.
// This halves the transform length without the real-data passes of the half
// spectrum.
//
// Forward transforms are unscaled (exp(-2 pi i k n / N)); inverses are not
// divided by the number of values (width x height for the half spectrum,
// height x width / 2 for the packed layout), callers scale.
//
// Plans are made once, at create(); the entries of the chosen layout may be
// called any number of times. Spectra must come from AlignedAllocateComplex;
// images may be any float array (one without the transforms' alignment goes
// through a work image the object owns). Objects may be created and
// destroyed on any thread (the planner's global state is locked there); one
// object's transforms are not to be called from two threads at once (they
// share its work image).
class FourierPlan {
public:
    enum class Layout { HalfSpectrum, Packed };

    // Null when a plan cannot be made. For the packed layout the image rows
    // from `inputRows` on are taken as 0 and never read (0 = all rows).
    // Preconditions: width and height >= 1; Packed needs an even width;
    // 0 <= inputRows <= height.
    static std::unique_ptr<FourierPlan> create(const Size& size, Layout layout = Layout::HalfSpectrum,
                                               int inputRows = 0);
    FourierPlan(const FourierPlan&) = delete;
    FourierPlan& operator=(const FourierPlan&) = delete;
    ~FourierPlan();

    const Size& size() const { return m_size; }
    Layout layout() const { return m_layout; }
    int spectrumWidth() const { return m_size.width / 2 + 1; }
    size_t spectrumLength() const
    {
        return static_cast<size_t>(spectrumWidth()) * static_cast<size_t>(m_size.height);
    }
    int packedWidth() const { return m_size.width / 2; }
    size_t packedLength() const
    {
        return static_cast<size_t>(packedWidth()) * static_cast<size_t>(m_size.height);
    }
    // exp(-2 pi i u / width) for u = 0 .. width / 2 - 1 (packed layout).
    const std::complex<float>* twiddles() const { return m_twiddles.get(); }

    // Half spectrum: `image` (read only) -> `spectrum`.
    void forward(const float* image, std::complex<float>* spectrum);
    // Half spectrum: `spectrum` -> `image`, scaled by width x height;
    // destroys `spectrum`.
    void inverse(std::complex<float>* spectrum, float* image);

    // Packed: `image` (read only) -> `packed` (packedLength() values).
    void forwardPacked(const float* image, std::complex<float>* packed);
    // Packed: `packed` -> `image`, scaled by height x width / 2; destroys
    // `packed`.
    void inversePacked(std::complex<float>* packed, float* image);

private:
    FourierPlan() = default;
    bool planPacked(std::complex<float>* packed);
    // One pass of the packed column transforms over `packed`, a block of
    // neighbouring columns at a time.
    void packedColumns(std::complex<float>* packed, bool forwardDirection);

    Size m_size{0, 0};
    Layout m_layout = Layout::HalfSpectrum;
    int m_inputRows = 0;
    AlignedFloats m_workImage;
    AlignedComplex m_twiddles;
    void* m_forward = nullptr;
    void* m_inverse = nullptr;
    // Packed layout: the row transforms in m_forward / m_inverse; the
    // column transforms of a block of up to 8 columns, copied out into
    // m_columnBlock (one column per contiguous row), and of the last,
    // narrower block.
    AlignedComplex m_columnBlock;
    void* m_columnsForward = nullptr;
    void* m_columnsInverse = nullptr;
    void* m_restForward = nullptr;
    void* m_restInverse = nullptr;
};

}  // namespace quor
