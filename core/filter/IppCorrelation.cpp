// Normalised cross-correlation through zero-padded transforms and running
// sums of the data's energy.
#include "markwel/IppCorrelation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "primitives/DetectPrimitives.h"
#include "primitives/FourierPlan.h"

namespace quor {

namespace {

// 4.666905f, the factor of the threshold, by its bits.
constexpr float kThresholdFactor = 4.666905f;
static_assert(kThresholdFactor == 0x1.2aae92p+2f, "threshold factor must have the bits 0x40955749");

// The smallest even length >= n whose only prime factors are 2 and 3: even
// for the packed layout, and the lengths FFTW's estimated plans run fastest
// (for the 180 x 180 fold, 288 beats the smaller 270 = 2 x 3^3 x 5).
int FastLength(int n)
{
    for (int m = std::max(n + n % 2, 2);; m += 2) {
        int rest = m;
        for (const int p : {2, 3}) {
            while (rest % p == 0) {
                rest /= p;
            }
        }
        if (rest == 1) {
            return m;
        }
    }
}

}  // namespace

// Everything a call needs besides the surface, for one image size.
struct IppCorrelation::Workspace {
    Size size{0, 0};
    // A circular correlation over padded lengths of at least 1.5 x the image
    // equals the linear one for every shift the surface needs: a placed
    // template reaches at most half its size beyond the image.
    Size padded{0, 0};
    std::unique_ptr<FourierPlan> plan;
    AlignedFloats image;
    // Packed transforms (FourierPlan's packed layout); the template's
    // spectrum as the values X(v, u), X(v, u + half) of each mirror pair
    // (prim::ForEachPackedPair), at the pair's index.
    AlignedComplex dataSpectrum;
    AlignedComplex templateFirst;
    AlignedComplex templateSecond;
    // The template the spectrum was made from, and its energy.
    std::vector<float> lastTemplate;
    bool haveTemplate = false;
    double templateEnergy = 0.0;
    // (width + 1) x (height + 1) running sums from the top-left corner: of
    // the squared data, and of the count of non-zero data pixels (an exact
    // test for an empty window, where the energy sum may keep rounding
    // residue).
    std::vector<double> squareSums;
    std::vector<int32_t> nonZeroCounts;
    // Per surface column c: the first and one-past-last data column under
    // the placed template, and the column of its shift in the circular
    // correlation. Fixed by the sizes, made once.
    std::vector<int32_t> firstColumn;
    std::vector<int32_t> endColumn;
    std::vector<int32_t> lagColumn;

    size_t bytes() const
    {
        const size_t paddedLength = static_cast<size_t>(padded.width) * static_cast<size_t>(padded.height);
        const size_t n = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
        return paddedLength * sizeof(float) + 3 * plan->packedLength() * sizeof(std::complex<float>) +
               n * sizeof(float) + squareSums.size() * sizeof(double) +
               nonZeroCounts.size() * sizeof(int32_t);
    }
};

IppCorrelation::IppCorrelation() = default;

IppCorrelation::~IppCorrelation()
{
    freeBuffer();
}

bool IppCorrelation::prepareBuffer(const Size& size)
{
    if (size == m_preparedSize) {
        return true;
    }
    freeBuffer();
    if (size.width <= 0 || size.height <= 0) {
        Log(LogLevel::Error, "%s ImageBuffer::illegal parameter\n", kErrorMarker);
        Log(LogLevel::Error, "%s alloc fold result buffer fail\n", kErrorMarker);
        freeBuffer();
        return false;
    }
    if (!m_surface.prepare(size)) {
        freeBuffer();
        return false;
    }
    std::unique_ptr<Workspace> work(new Workspace());
    work->size = size;
    work->padded = {FastLength(size.width + size.width / 2), FastLength(size.height + size.height / 2)};
    // The data's rows below the image are 0: their transforms are skipped.
    work->plan = FourierPlan::create(work->padded, FourierPlan::Layout::Packed, size.height);
    if (!work->plan) {
        Log(LogLevel::Error, "%s ippiCrossCorrNormGetBufferSize fail\n", kErrorMarker);
        freeBuffer();
        return false;
    }
    const size_t paddedLength =
        static_cast<size_t>(work->padded.width) * static_cast<size_t>(work->padded.height);
    work->image.reset(AlignedAllocateFloats(paddedLength));
    work->dataSpectrum.reset(AlignedAllocateComplex(work->plan->packedLength()));
    work->templateFirst.reset(AlignedAllocateComplex(work->plan->packedLength()));
    work->templateSecond.reset(AlignedAllocateComplex(work->plan->packedLength()));
    if (!work->image || !work->dataSpectrum || !work->templateFirst || !work->templateSecond) {
        Log(LogLevel::Error, "%s buffer allocation fail\n", kErrorMarker);
        freeBuffer();
        return false;
    }
    const size_t sums = static_cast<size_t>(size.width + 1) * static_cast<size_t>(size.height + 1);
    work->squareSums.assign(sums, 0.0);
    work->nonZeroCounts.assign(sums, 0);
    work->lastTemplate.resize(static_cast<size_t>(size.width) * static_cast<size_t>(size.height));
    for (int c = 0; c < size.width; ++c) {
        const int dx = c - size.width / 2;
        work->firstColumn.push_back(std::max(dx, 0));
        work->endColumn.push_back(std::min(dx + size.width, size.width));
        work->lagColumn.push_back((dx + work->padded.width) % work->padded.width);
    }
    m_bufferSize = static_cast<int32_t>(std::min<size_t>(work->bytes(), INT32_MAX));
    m_workBuffer = std::move(work);
    m_preparedSize = size;
    return true;
}

void IppCorrelation::freeBuffer()
{
    m_surface.freeBuffer();
    m_workBuffer.reset();
    m_bufferSize = 0;
    m_preparedSize = {0, 0};
}

namespace {

// Copies a width x height image into the top-left corner of the padded
// image and clears the rest.
void PadInto(const float* src, const Size& size, float* padded, const Size& paddedSize)
{
    for (int y = 0; y < paddedSize.height; ++y) {
        float* row = padded + static_cast<ptrdiff_t>(y) * paddedSize.width;
        if (y < size.height) {
            const float* in = src + static_cast<ptrdiff_t>(y) * size.width;
            std::copy(in, in + size.width, row);
            std::fill(row + size.width, row + paddedSize.width, 0.0f);
        } else {
            std::fill(row, row + paddedSize.width, 0.0f);
        }
    }
}

}  // namespace

bool IppCorrelation::calc(const float* reference, const float* data, const Size& size, CorrResult& result)
{
    if (!prepareBuffer(size)) {
        Log(LogLevel::Error, "%s alloc fold result buffer fail\n", kErrorMarker);
        return false;
    }
    Workspace& work = *m_workBuffer;
    const int width = size.width;
    const int height = size.height;
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    FourierPlan& plan = *work.plan;
    const int rows = work.padded.height;
    const int half = plan.packedWidth();

    // The template's spectrum, kept while the template's values stay.
    if (!work.haveTemplate || std::memcmp(work.lastTemplate.data(), reference, n * sizeof(float)) != 0) {
        std::copy(reference, reference + n, work.lastTemplate.begin());
        PadInto(reference, size, work.image.get(), work.padded);
        plan.forwardPacked(work.image.get(), work.dataSpectrum.get());
        std::complex<float>* first = work.templateFirst.get();
        std::complex<float>* second = work.templateSecond.get();
        prim::ForEachPackedPair(work.dataSpectrum.get(), rows, half, plan.twiddles(),
                                [first, second](size_t index, std::complex<float> x, std::complex<float> y) {
                                    first[index] = x;
                                    second[index] = y;
                                });
        double energy = 0.0;
        for (size_t i = 0; i < n; ++i) {
            energy += static_cast<double>(reference[i]) * reference[i];
        }
        work.templateEnergy = energy;
        work.haveTemplate = true;
    }

    // Circular correlation C(d) = sum_i t(i) x(i + d): spectrum X * conj(T).
    PadInto(data, size, work.image.get(), work.padded);
    plan.forwardPacked(work.image.get(), work.dataSpectrum.get());
    const std::complex<float>* templateFirst = work.templateFirst.get();
    const std::complex<float>* templateSecond = work.templateSecond.get();
    prim::MapPackedSpectrum(work.dataSpectrum.get(), rows, half, plan.twiddles(),
                            [templateFirst, templateSecond](size_t index, std::complex<float>* first,
                                                            std::complex<float>* second, int count) {
                                for (int k = 0; k < count; ++k) {
                                    first[k] = prim::MultiplyConjugate(first[k], templateFirst[index + k]);
                                    second[k] = prim::MultiplyConjugate(second[k], templateSecond[index + k]);
                                }
                            });
    plan.inversePacked(work.dataSpectrum.get(), work.image.get());

    // Running sums of the data's energy and non-zero count.
    const int sumsWidth = width + 1;
    double* squares = work.squareSums.data();
    int32_t* counts = work.nonZeroCounts.data();
    for (int y = 0; y < height; ++y) {
        const float* in = data + static_cast<ptrdiff_t>(y) * width;
        const double* above = squares + static_cast<ptrdiff_t>(y) * sumsWidth;
        double* row = squares + static_cast<ptrdiff_t>(y + 1) * sumsWidth;
        const int32_t* countAbove = counts + static_cast<ptrdiff_t>(y) * sumsWidth;
        int32_t* countRow = counts + static_cast<ptrdiff_t>(y + 1) * sumsWidth;
        double lineSum = 0.0;
        int32_t lineCount = 0;
        for (int x = 0; x < width; ++x) {
            lineSum += static_cast<double>(in[x]) * in[x];
            lineCount += in[x] != 0.0f ? 1 : 0;
            row[x + 1] = above[x + 1] + lineSum;
            countRow[x + 1] = countAbove[x + 1] + lineCount;
        }
    }

    const Size padded = work.padded;
    // The packed inverse is scaled by padded height x padded width / 2.
    const double scale = 1.0 / (static_cast<double>(half) * static_cast<double>(padded.height));
    const double templateEnergy = work.templateEnergy;
    const int offsetY = height / 2;
    const int32_t* firstColumn = work.firstColumn.data();
    const int32_t* endColumn = work.endColumn.data();
    const int32_t* lagColumn = work.lagColumn.data();
    float* surface = m_surface.data();
    const float* circular = work.image.get();
    for (int r = 0; r < height; ++r) {
        const int dy = r - offsetY;
        const int y0 = std::max(dy, 0);
        const int y1 = std::min(dy + height, height);
        const float* lagRow =
            circular + static_cast<ptrdiff_t>((dy + padded.height) % padded.height) * padded.width;
        const double* top = squares + static_cast<ptrdiff_t>(y0) * sumsWidth;
        const double* bottom = squares + static_cast<ptrdiff_t>(y1) * sumsWidth;
        const int32_t* countTop = counts + static_cast<ptrdiff_t>(y0) * sumsWidth;
        const int32_t* countBottom = counts + static_cast<ptrdiff_t>(y1) * sumsWidth;
        float* out = surface + static_cast<ptrdiff_t>(r) * width;
        for (int c = 0; c < width; ++c) {
            const int x0 = firstColumn[c];
            const int x1 = endColumn[c];
            const int32_t count = countBottom[x1] - countBottom[x0] - countTop[x1] + countTop[x0];
            const double energy = bottom[x1] - bottom[x0] - top[x1] + top[x0];
            const double denominator = templateEnergy * energy;
            if (count == 0 || !(denominator > static_cast<double>(FLT_MIN))) {
                out[c] = 0.0f;
                continue;
            }
            const double sum = lagRow[lagColumn[c]] * scale;
            // |rho| <= 1 holds exactly; the transforms' rounding may step over.
            out[c] = static_cast<float>(std::clamp(sum / std::sqrt(denominator), -1.0, 1.0));
        }
    }

    if (result.copyRawBuffer) {
        if (result.rawBuffer.prepare(size)) {
            std::copy(surface, surface + n, result.rawBuffer.data());
        } else {
            Log(LogLevel::Error, "%s copy rawbuffer is requested, but buffer allocation fail\n",
                kErrorMarker);
        }
    }

    // Maximum (first occurrence), mean and standard deviation of the surface.
    float maxValue = surface[0];
    int32_t maxIndex = 0;
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (surface[i] > maxValue) {
            maxValue = surface[i];
            maxIndex = static_cast<int32_t>(i);
        }
        total += surface[i];
    }
    const double mean = total / static_cast<double>(n);
    double spread = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double d = surface[i] - mean;
        spread += d * d;
    }
    // One value has no spread (the divisor n - 1 would be 0).
    const float deviation = n > 1 ? static_cast<float>(std::sqrt(spread / static_cast<double>(n - 1))) : 0.0f;
    const float spreadTerm = kThresholdFactor * deviation;
    result.maxValue = maxValue;
    result.maxIndex = maxIndex;
    result.threshold = static_cast<float>(mean) + spreadTerm;
    return true;
}

}  // namespace quor
