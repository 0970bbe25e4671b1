// Wiener residual over a 5 x 5 window, with local sums kept as running sums.
#include "markwel/IppWienerFilter.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "primitives/Dispatch.h"

namespace quor {

namespace {

constexpr int kMask = 5;  // window width and height; the anchor is its centre
constexpr int kBand = kMask / 2;

constexpr double kInverseArea = 1.0 / (kMask * kMask);

// The row loops, each an always-inline body with a baseline and an AVX2
// build. Both builds perform the same operations in the same order (no
// fused multiply-add), so the choice changes speed, never a result.

// Column sums move down one row: `leaving` drops out, `entering` comes in.
MARKWEL_ALWAYS_INLINE void SlideBody(const float* leaving, const float* entering, double* sum,
                                     double* squares, int width)
{
    for (int x = 0; x < width; ++x) {
        const double out = leaving[x];
        const double in = entering[x];
        sum[x] += in - out;
        squares[x] += in * in - out * out;
    }
}

// Window mean and variance of one row of the filtered area from the column
// sums (5 taps each); each column's variance is added to its total.
MARKWEL_ALWAYS_INLINE void WindowBody(const double* sum, const double* squares, float* meanRow,
                                      float* varianceRow, double* totals, int roiWidth)
{
    for (int c = 0; c < roiWidth; ++c) {
        const double s = sum[c] + sum[c + 1] + sum[c + 2] + sum[c + 3] + sum[c + 4];
        const double q = squares[c] + squares[c + 1] + squares[c + 2] + squares[c + 3] + squares[c + 4];
        const double mu = s * kInverseArea;
        // Rounding can leave a flat window slightly below 0: clamp at 0 with
        // arithmetic (exact: (d + |d|) / 2 is d or 0), which keeps the loop
        // free of branches so that it vectorises.
        const double d = q * kInverseArea - mu * mu;
        const double s2 = 0.5 * (d + std::fabs(d));
        meanRow[c] = static_cast<float>(mu);
        varianceRow[c] = static_cast<float>(s2);
        totals[c] += s2;
    }
}

// The estimate y = mu + max(0, s2 - v2) / max(s2, v2) x (x - mu) and the
// residual x - y of one row of the filtered area.
MARKWEL_ALWAYS_INLINE void GainBody(const float* meanRow, const float* varianceRow, const float* centre,
                                    float noise, float* estimate, float* residual, int roiWidth)
{
    for (int c = 0; c < roiWidth; ++c) {
        const float mu = meanRow[c];
        const float s2 = varianceRow[c];
        const float excess = s2 - noise;
        const float gain = (excess > 0.0f ? excess : 0.0f) / (s2 > noise ? s2 : noise);
        const float y = mu + gain * (centre[c] - mu);
        estimate[c] = y;
        residual[c] = centre[c] - y;
    }
}

void SlideBaseline(const float* leaving, const float* entering, double* sum, double* squares, int width)
{
    SlideBody(leaving, entering, sum, squares, width);
}
MARKWEL_TARGET_AVX2 void SlideAvx2(const float* leaving, const float* entering, double* sum, double* squares,
                                   int width)
{
    SlideBody(leaving, entering, sum, squares, width);
}
void WindowBaseline(const double* sum, const double* squares, float* meanRow, float* varianceRow,
                    double* totals, int roiWidth)
{
    WindowBody(sum, squares, meanRow, varianceRow, totals, roiWidth);
}
MARKWEL_TARGET_AVX2 void WindowAvx2(const double* sum, const double* squares, float* meanRow,
                                    float* varianceRow, double* totals, int roiWidth)
{
    WindowBody(sum, squares, meanRow, varianceRow, totals, roiWidth);
}
void GainBaseline(const float* meanRow, const float* varianceRow, const float* centre, float noise,
                  float* estimate, float* residual, int roiWidth)
{
    GainBody(meanRow, varianceRow, centre, noise, estimate, residual, roiWidth);
}
MARKWEL_TARGET_AVX2 void GainAvx2(const float* meanRow, const float* varianceRow, const float* centre,
                                  float noise, float* estimate, float* residual, int roiWidth)
{
    GainBody(meanRow, varianceRow, centre, noise, estimate, residual, roiWidth);
}

struct WienerKernels {
    void (*slide)(const float*, const float*, double*, double*, int);
    void (*window)(const double*, const double*, float*, float*, double*, int);
    void (*gain)(const float*, const float*, const float*, float, float*, float*, int);
};

void FillWienerKernels(WienerKernels& k, prim::InstructionSet set)
{
    k.slide = SlideBaseline;
    k.window = WindowBaseline;
    k.gain = GainBaseline;
    if (set == prim::InstructionSet::Avx2) {
        k.slide = SlideAvx2;
        k.window = WindowAvx2;
        k.gain = GainAvx2;
    }
}

const WienerKernels& Kernels()
{
    return prim::KernelTable<WienerKernels, FillWienerKernels>();
}

// Local mean and population variance of every 5 x 5 window that lies inside
// the image, into `mean` and `variance` (roi.width x roi.height each, the
// window of (r, c) centred on image pixel (r + 2, c + 2)). Column sums of 5
// rows slide down the image; each row's window sums are 5 taps over them.
// Sums are in double so that the variance keeps its digits next to large
// means. `columnSums` holds 3 x width doubles. Returns the sum of the
// variances.
double LocalStatistics(const float* src, int width, const Size& roi, double* columnSums, float* mean,
                       float* variance)
{
    const WienerKernels& kernels = Kernels();
    double* sum = columnSums;
    double* squares = columnSums + width;
    double* totals = columnSums + 2 * static_cast<ptrdiff_t>(width);
    for (int x = 0; x < width; ++x) {
        sum[x] = 0.0;
        squares[x] = 0.0;
        totals[x] = 0.0;
    }
    for (int k = 0; k < kMask; ++k) {
        const float* row = src + static_cast<ptrdiff_t>(k) * width;
        for (int x = 0; x < width; ++x) {
            const double v = row[x];
            sum[x] += v;
            squares[x] += v * v;
        }
    }
    for (int r = 0; r < roi.height; ++r) {
        if (r > 0) {
            const float* leaving = src + static_cast<ptrdiff_t>(r - 1) * width;
            const float* entering = src + static_cast<ptrdiff_t>(r - 1 + kMask) * width;
            kernels.slide(leaving, entering, sum, squares, width);
        }
        float* meanRow = mean + static_cast<ptrdiff_t>(r) * roi.width;
        float* varianceRow = variance + static_cast<ptrdiff_t>(r) * roi.width;
        kernels.window(sum, squares, meanRow, varianceRow, totals, roi.width);
    }
    // Per-column totals keep the row loop free of a serial sum, so that it
    // vectorises; they are added up once at the end.
    double total = 0.0;
    for (int c = 0; c < roi.width; ++c) {
        total += totals[c];
    }
    return total;
}

}  // namespace

IppWienerFilter::IppWienerFilter() = default;

IppWienerFilter::~IppWienerFilter()
{
    IppWienerFilter::freeBuffer();
}

bool IppWienerFilter::prepareBuffer(const Size& size)
{
    if (size.width <= 0 || size.height <= 0) {
        Log(LogLevel::Error, "%s illegal argument\n", kErrorMarker);
        return false;
    }
    if (size == m_preparedSize) {
        return true;
    }
    freeBuffer();
    m_preparedSize = size;
    m_dstRoiSize = {size.width - 2 * (m_maskSize.width / 2), size.height - 2 * (m_maskSize.height / 2)};
    if (m_dstRoiSize.width <= 0 || m_dstRoiSize.height <= 0) {
        // No pixel has a whole window inside the image.
        freeBuffer();
        return false;
    }
    const size_t roiLength =
        static_cast<size_t>(m_dstRoiSize.width) * static_cast<size_t>(m_dstRoiSize.height);
    m_workBuffer.reset(new float[2 * roiLength]);
    m_columnSums.reset(new double[3 * static_cast<size_t>(size.width)]);
    return m_copyBuffer.prepare(size);
}

bool IppWienerFilter::filter(const float* src, float* dst, const Size& size)
{
    if (!prepareBuffer(size)) {
        Log(LogLevel::Error, "%s prepare filter buffer fail\n", kErrorMarker);
        return false;
    }
    const int width = size.width;
    const Size roi = m_dstRoiSize;
    const size_t roiLength = static_cast<size_t>(roi.width) * static_cast<size_t>(roi.height);
    float* mean = m_workBuffer.get();
    float* variance = mean + roiLength;
    float* filtered = m_copyBuffer.data();

    // A level of 0 asks for the estimate from the image itself.
    m_noise = 0.0f;
    const double total = LocalStatistics(src, width, roi, m_columnSums.get(), mean, variance);
    m_noise = static_cast<float>(total / static_cast<double>(roiLength));
    const bool flat = m_noise < FLT_EPSILON;
    const float noise = m_noise;
    const WienerKernels& kernels = Kernels();

    for (int y = 0; y < size.height; ++y) {
        const float* in = src + static_cast<ptrdiff_t>(y) * width;
        float* out = dst + static_cast<ptrdiff_t>(y) * width;
        float* est = filtered + static_cast<ptrdiff_t>(y) * width;
        const int r = y - kBand;
        if (r < 0 || r >= roi.height || flat) {
            // The band (and a flat image) keeps the source: residual 0.
            std::copy(in, in + width, est);
            std::fill(out, out + width, 0.0f);
            continue;
        }
        for (int x = 0; x < kBand; ++x) {
            est[x] = in[x];
            out[x] = 0.0f;
            est[width - 1 - x] = in[width - 1 - x];
            out[width - 1 - x] = 0.0f;
        }
        const float* meanRow = mean + static_cast<ptrdiff_t>(r) * roi.width;
        const float* varianceRow = variance + static_cast<ptrdiff_t>(r) * roi.width;
        kernels.gain(meanRow, varianceRow, in + kBand, noise, est + kBand, out + kBand, roi.width);
    }
    return true;
}

void IppWienerFilter::freeBuffer()
{
    m_workBuffer.reset();
    m_columnSums.reset();
    m_copyBuffer.freeBuffer();
    m_preparedSize = {0, 0};
    m_dstRoiSize = {0, 0};
}

}  // namespace quor
