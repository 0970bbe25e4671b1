// Transform plans for real single-precision images, on FFTW.
#include "primitives/FourierSpec.h"

#include <fftw3.h>

namespace quor {

void AlignedFree::operator()(void* p) const { fftwf_free(p); }

float* AlignedAllocateFloats(size_t count)
{
    return count == 0 ? nullptr : fftwf_alloc_real(count);
}

std::complex<float>* AlignedAllocateComplex(size_t count)
{
    // std::complex<float> and fftwf_complex share their layout (two floats,
    // real first), which FFTW documents as interchangeable.
    return count == 0 ? nullptr : reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(count));
}

namespace {

fftwf_complex* AsFftw(std::complex<float>* p) { return reinterpret_cast<fftwf_complex*>(p); }

}  // namespace

std::unique_ptr<FourierSpec> FourierSpec::create(const Size& size)
{
    if (size.width < 1 || size.height < 1) {
        return nullptr;
    }
    std::unique_ptr<FourierSpec> spec(new FourierSpec());
    spec->m_size = size;
    const size_t n = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
    // Plans are made on scratch arrays of the alignment every later call
    // passes; FFTW_ESTIMATE does not touch their contents.
    AlignedFloats image(AlignedAllocateFloats(n));
    AlignedComplex spectrum(AlignedAllocateComplex(spec->spectrumLength()));
    if (!image || !spectrum) {
        return nullptr;
    }
    spec->m_forward = fftwf_plan_dft_r2c_2d(size.height, size.width, image.get(), AsFftw(spectrum.get()),
                                            FFTW_ESTIMATE);
    spec->m_inverse = fftwf_plan_dft_c2r_2d(size.height, size.width, AsFftw(spectrum.get()), image.get(),
                                            FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    if (spec->m_forward == nullptr || spec->m_inverse == nullptr) {
        return nullptr;
    }
    return spec;
}

FourierSpec::~FourierSpec()
{
    if (m_forward != nullptr) {
        fftwf_destroy_plan(static_cast<fftwf_plan>(m_forward));
    }
    if (m_inverse != nullptr) {
        fftwf_destroy_plan(static_cast<fftwf_plan>(m_inverse));
    }
}

void FourierSpec::forward(const float* image, std::complex<float>* spectrum) const
{
    // The r2c entry does not write its input; FFTW's signature is not const.
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(m_forward), const_cast<float*>(image), AsFftw(spectrum));
}

void FourierSpec::inverse(std::complex<float>* spectrum, float* image) const
{
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(m_inverse), AsFftw(spectrum), image);
}

}  // namespace quor
