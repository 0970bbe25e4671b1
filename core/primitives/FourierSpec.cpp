// Transform plans for real single-precision images, on FFTW.
#include "primitives/FourierSpec.h"

#include <fftw3.h>

#include <algorithm>

namespace quor {

void AlignedFree::operator()(void* p) const
{
    fftwf_free(p);
}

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

fftwf_complex* AsFftw(std::complex<float>* p)
{
    return reinterpret_cast<fftwf_complex*>(p);
}

}  // namespace

std::unique_ptr<FourierSpec> FourierSpec::create(const Size& size)
{
    if (size.width < 1 || size.height < 1) {
        return nullptr;
    }
    std::unique_ptr<FourierSpec> spec(new FourierSpec());
    spec->m_size = size;
    const size_t n = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
    // Plans are made on arrays of the alignment every later call passes.
    // FFTW_ESTIMATE chooses without running trial transforms, so the choice
    // (and with it every rounding) is the same in every run.
    spec->m_workImage.reset(AlignedAllocateFloats(n));
    AlignedComplex spectrum(AlignedAllocateComplex(spec->spectrumLength()));
    if (!spec->m_workImage || !spectrum) {
        return nullptr;
    }
    float* image = spec->m_workImage.get();
    spec->m_forward =
        fftwf_plan_dft_r2c_2d(size.height, size.width, image, AsFftw(spectrum.get()), FFTW_ESTIMATE);
    spec->m_inverse = fftwf_plan_dft_c2r_2d(size.height, size.width, AsFftw(spectrum.get()), image,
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

void FourierSpec::forward(const float* image, std::complex<float>* spectrum)
{
    const auto plan = static_cast<fftwf_plan>(m_forward);
    // FFTW's r2c signature is not const; an out-of-place r2c leaves its
    // input as it was.
    float* in = const_cast<float*>(image);
    if (fftwf_alignment_of(in) != fftwf_alignment_of(m_workImage.get())) {
        const size_t n = static_cast<size_t>(m_size.width) * static_cast<size_t>(m_size.height);
        std::copy(image, image + n, m_workImage.get());
        in = m_workImage.get();
    }
    fftwf_execute_dft_r2c(plan, in, AsFftw(spectrum));
}

void FourierSpec::inverse(std::complex<float>* spectrum, float* image)
{
    const auto plan = static_cast<fftwf_plan>(m_inverse);
    if (fftwf_alignment_of(image) == fftwf_alignment_of(m_workImage.get())) {
        fftwf_execute_dft_c2r(plan, AsFftw(spectrum), image);
        return;
    }
    fftwf_execute_dft_c2r(plan, AsFftw(spectrum), m_workImage.get());
    const size_t n = static_cast<size_t>(m_size.width) * static_cast<size_t>(m_size.height);
    std::copy(m_workImage.get(), m_workImage.get() + n, image);
}

}  // namespace quor
