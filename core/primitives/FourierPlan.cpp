// Transform plans for real single-precision images, on FFTW.
#include "primitives/FourierPlan.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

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

namespace {

// Columns per block of the packed column pass (8 values fill a cache line
// of each row).
constexpr int kColumnBlock = 8;

// FFTW's planner and its plan destruction share global state: of its
// calls only the execution of a plan may run on several threads at once.
// Every plan is therefore made and destroyed under this one lock, so that
// objects of this class may be created and destroyed on any thread.
// Recursive: a create() that fails destroys its half-made object while it
// holds the lock.
std::recursive_mutex& PlannerMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

void DestroyPlan(void*& plan)
{
    if (plan != nullptr) {
        fftwf_destroy_plan(static_cast<fftwf_plan>(plan));
        plan = nullptr;
    }
}

}  // namespace

std::unique_ptr<FourierPlan> FourierPlan::create(const Size& size, Layout layout, int inputRows)
{
    if (size.width < 1 || size.height < 1 || inputRows < 0 || inputRows > size.height) {
        return nullptr;
    }
    if (layout == Layout::Packed && size.width % 2 != 0) {
        return nullptr;
    }
    const std::lock_guard<std::recursive_mutex> lock(PlannerMutex());
    std::unique_ptr<FourierPlan> plan(new FourierPlan());
    plan->m_size = size;
    plan->m_layout = layout;
    plan->m_inputRows = inputRows == 0 ? size.height : inputRows;
    const size_t n = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
    // Plans are made on arrays of the alignment every later call passes.
    // FFTW_ESTIMATE chooses without running trial transforms, so the choice
    // (and with it every rounding) is the same in every run.
    plan->m_workImage.reset(AlignedAllocateFloats(n));
    if (!plan->m_workImage) {
        return nullptr;
    }
    if (layout == Layout::Packed) {
        AlignedComplex packed(AlignedAllocateComplex(plan->packedLength()));
        if (!packed || !plan->planPacked(packed.get())) {
            return nullptr;
        }
        return plan;
    }
    AlignedComplex spectrum(AlignedAllocateComplex(plan->spectrumLength()));
    if (!spectrum) {
        return nullptr;
    }
    float* image = plan->m_workImage.get();
    plan->m_forward =
        fftwf_plan_dft_r2c_2d(size.height, size.width, image, AsFftw(spectrum.get()), FFTW_ESTIMATE);
    plan->m_inverse = fftwf_plan_dft_c2r_2d(size.height, size.width, AsFftw(spectrum.get()), image,
                                            FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    if (plan->m_forward == nullptr || plan->m_inverse == nullptr) {
        return nullptr;
    }
    return plan;
}

bool FourierPlan::planPacked(std::complex<float>* packed)
{
    const int half = packedWidth();
    const int height = m_size.height;
    m_twiddles.reset(AlignedAllocateComplex(static_cast<size_t>(half)));
    if (!m_twiddles) {
        return false;
    }
    const double pi = 3.14159265358979323846;
    for (int u = 0; u < half; ++u) {
        const double angle = -2.0 * pi * static_cast<double>(u) / static_cast<double>(m_size.width);
        m_twiddles[static_cast<size_t>(u)] = {static_cast<float>(std::cos(angle)),
                                              static_cast<float>(std::sin(angle))};
    }
    // The image seen as complex pairs: row y starts at value y x half.
    fftwf_complex* image = reinterpret_cast<fftwf_complex*>(m_workImage.get());
    fftwf_complex* out = AsFftw(packed);
    m_forward = fftwf_plan_many_dft(1, &half, m_inputRows, image, nullptr, 1, half, out, nullptr, 1, half,
                                    FFTW_FORWARD, FFTW_ESTIMATE);
    m_inverse = fftwf_plan_many_dft(1, &half, height, out, nullptr, 1, half, image, nullptr, 1, half,
                                    FFTW_BACKWARD, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    // Column transforms run on a block of neighbouring columns copied out
    // as contiguous rows: FFTW's estimate plans contiguous batches far
    // better than strided ones, and the block stays in cache.
    const int block = std::min(kColumnBlock, half);
    m_columnBlock.reset(AlignedAllocateComplex(static_cast<size_t>(block) * static_cast<size_t>(height)));
    if (!m_columnBlock) {
        return false;
    }
    fftwf_complex* columns = AsFftw(m_columnBlock.get());
    m_columnsForward = fftwf_plan_many_dft(1, &m_size.height, block, columns, nullptr, 1, height, columns,
                                           nullptr, 1, height, FFTW_FORWARD, FFTW_ESTIMATE);
    m_columnsInverse = fftwf_plan_many_dft(1, &m_size.height, block, columns, nullptr, 1, height, columns,
                                           nullptr, 1, height, FFTW_BACKWARD, FFTW_ESTIMATE);
    if (m_forward == nullptr || m_inverse == nullptr || m_columnsForward == nullptr ||
        m_columnsInverse == nullptr) {
        return false;
    }
    const int rest = half % block;
    if (rest != 0) {
        m_restForward = fftwf_plan_many_dft(1, &m_size.height, rest, columns, nullptr, 1, height, columns,
                                            nullptr, 1, height, FFTW_FORWARD, FFTW_ESTIMATE);
        m_restInverse = fftwf_plan_many_dft(1, &m_size.height, rest, columns, nullptr, 1, height, columns,
                                            nullptr, 1, height, FFTW_BACKWARD, FFTW_ESTIMATE);
        if (m_restForward == nullptr || m_restInverse == nullptr) {
            return false;
        }
    }
    return true;
}

FourierPlan::~FourierPlan()
{
    const std::lock_guard<std::recursive_mutex> lock(PlannerMutex());
    DestroyPlan(m_forward);
    DestroyPlan(m_inverse);
    DestroyPlan(m_columnsForward);
    DestroyPlan(m_columnsInverse);
    DestroyPlan(m_restForward);
    DestroyPlan(m_restInverse);
}

namespace {

// Columns c .. c + width - 1 of `packed` (row step `step`) into the rows of
// `columns` (row step `height`), and back.
template <int Width>
void GatherColumns(const std::complex<float>* packed, int step, int height, int width,
                   std::complex<float>* columns)
{
    const int n = Width > 0 ? Width : width;
    for (int y = 0; y < height; ++y) {
        const std::complex<float>* row = packed + static_cast<ptrdiff_t>(y) * step;
        for (int k = 0; k < n; ++k) {
            columns[static_cast<ptrdiff_t>(k) * height + y] = row[k];
        }
    }
}

template <int Width>
void ScatterColumns(const std::complex<float>* columns, int step, int height, int width,
                    std::complex<float>* packed)
{
    const int n = Width > 0 ? Width : width;
    for (int y = 0; y < height; ++y) {
        std::complex<float>* row = packed + static_cast<ptrdiff_t>(y) * step;
        for (int k = 0; k < n; ++k) {
            row[k] = columns[static_cast<ptrdiff_t>(k) * height + y];
        }
    }
}

}  // namespace

void FourierPlan::packedColumns(std::complex<float>* packed, bool forwardDirection)
{
    const int half = packedWidth();
    const int height = m_size.height;
    const int block = std::min(kColumnBlock, half);
    std::complex<float>* columns = m_columnBlock.get();
    for (int c = 0; c < half; c += block) {
        const int width = std::min(block, half - c);
        // Whole blocks with the width fixed at compile time, which unrolls
        // the copies.
        const bool whole = width == kColumnBlock;
        (whole ? GatherColumns<kColumnBlock> : GatherColumns<0>)(packed + c, half, height, width, columns);
        const bool full = width == block;
        const auto plan =
            static_cast<fftwf_plan>(forwardDirection ? (full ? m_columnsForward : m_restForward)
                                                     : (full ? m_columnsInverse : m_restInverse));
        fftwf_execute(plan);
        (whole ? ScatterColumns<kColumnBlock> : ScatterColumns<0>)(columns, half, height, width, packed + c);
    }
}

void FourierPlan::forwardPacked(const float* image, std::complex<float>* packed)
{
    const size_t half = static_cast<size_t>(packedWidth());
    const size_t rows = static_cast<size_t>(m_inputRows);
    // An out-of-place complex transform leaves its input as it was (FFTW's
    // default for every out-of-place kind but c2r).
    float* in = const_cast<float*>(image);
    if (fftwf_alignment_of(in) != fftwf_alignment_of(m_workImage.get())) {
        std::copy(image, image + 2 * half * rows, m_workImage.get());
        in = m_workImage.get();
    }
    fftwf_execute_dft(static_cast<fftwf_plan>(m_forward), reinterpret_cast<fftwf_complex*>(in),
                      AsFftw(packed));
    // Rows from m_inputRows on are 0, and so are their transforms.
    std::fill(packed + half * rows, packed + packedLength(), std::complex<float>(0.0f, 0.0f));
    packedColumns(packed, true);
}

void FourierPlan::inversePacked(std::complex<float>* packed, float* image)
{
    packedColumns(packed, false);
    const auto rows = static_cast<fftwf_plan>(m_inverse);
    if (fftwf_alignment_of(image) == fftwf_alignment_of(m_workImage.get())) {
        fftwf_execute_dft(rows, AsFftw(packed), reinterpret_cast<fftwf_complex*>(image));
        return;
    }
    fftwf_execute_dft(rows, AsFftw(packed), reinterpret_cast<fftwf_complex*>(m_workImage.get()));
    const size_t n = static_cast<size_t>(m_size.width) * static_cast<size_t>(m_size.height);
    std::copy(m_workImage.get(), m_workImage.get() + n, image);
}

void FourierPlan::forward(const float* image, std::complex<float>* spectrum)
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

void FourierPlan::inverse(std::complex<float>* spectrum, float* image)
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
