// Precomputed separable resampling of images for one pair of sizes, into
// float rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "markwel/IppTypes.h"

namespace quor::prim {

// Interpolations: ippNearest, ippLinear, ippCubic (two-parameter cubic
// (B, C); B = 1, C = 0 is the B-spline), ippLanczos (windowed sinc with
// `lobes` lobes, weights normalised to 1) and ippSuper (exact area average;
// meant for reductions).

// The taps of one axis: for destination index d, `taps` source indices
// (already clamped into the image, which is the replicated edge) and their
// weights, at [d * taps, d * taps + taps). Destination pixel d samples the
// source at (d + 0.5) * srcLength / dstLength - 0.5.
struct AxisTaps {
    int taps = 0;
    std::vector<int> index;
    std::vector<float> weight;
};

// Builds one axis in double precision; tap columns whose weight is 0 for
// every destination index are dropped. Lengths must be at least 1.
AxisTaps BuildAxisTaps(IppiInterpolationType kind, int srcLength, int dstLength, double cubicB, double cubicC,
                       int lobes);

struct ResampleKernels;

// Owns the two axis tables and the scratch rows of one size pair. Reused for
// every image of the sizes it was built for.
//
// Every entry point is one generic path over a row source and a row sink.
// The source is float, uint8_t or uint16_t samples; integer samples are
// converted exactly to float, one row at a time into scratch rows of the
// plan, so no float copy of a whole image is made. Each destination row is
// made by the vertical taps into a scratch row (skipped when a row has one
// tap of weight 1), then the horizontal taps; both are plain loops over a
// row, called through the kernel table.
class ResamplePlan {
public:
    // Sizes must be at least 1 x 1.
    ResamplePlan(IppiInterpolationType kind, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                 double cubicB, double cubicC, int lobes);

    // dst = the resampled source. Steps in elements.
    template <typename Sample>
    void run(const Sample* src, int srcStep, float* dst, int dstStep);
    // The same rows r as run() on the float source, each added into `image`
    // instead of being stored: image[x] = image[x] + r[x] x factor[x], the
    // product rounded before the sum (the bits of run() into a buffer w
    // followed by w[i] *= factor[i] and image[i] += w[i]). factor and image
    // are destination-sized. Integer image samples are converted exactly to
    // float, get their row and go back rounded half to even and saturated
    // to 0 .. maxValue (a NaN gives 0), in place; the bytes equal those of
    // converting the image to float, runMultiplyAdd and convert32f8u. Words
    // may have a floor, minValue (then a NaN gives minValue; bytes ignore
    // it). No destination-sized buffer is written.
    template <typename Sample>
    void runMultiplyAdd(const float* src, int srcStep, const float* factor, int factorStep, Sample* image,
                        int imageStep, int maxValue = quor::kSampleMax<Sample>, int minValue = 0);

    int srcWidth() const { return m_srcWidth; }
    int srcHeight() const { return m_srcHeight; }
    int dstWidth() const { return m_dstWidth; }
    int dstHeight() const { return m_dstHeight; }
    IppiInterpolationType kind() const { return m_kind; }

private:
    class StoreRows;
    template <typename Sample>
    class MultiplyAddRows;

    void findPeriodicColumns();
    void gatherColumns(const float* row, float* out, int begin, int end) const;
    // The horizontal taps of one row into `out` (dstWidth floats).
    void horizontal(const ResampleKernels& kernels, const float* row, float* out) const;
    // image[x] = image[x] + (the horizontal taps of row)[x] x factor[x].
    void horizontalMultiplyAdd(const ResampleKernels& kernels, const float* row, const float* factor,
                               float* image);
    // The vertical taps of destination row d: a pointer to the row the
    // horizontal taps read (a source row, or the scratch row m_row).
    template <typename Sample>
    const float* verticalRow(const ResampleKernels& kernels, const Sample* src, ptrdiff_t srcStep, int d);
    // The one loop over destination rows that every entry point runs.
    template <typename Sample, typename Sink>
    void resample(const Sample* src, int srcStep, Sink& sink);

    IppiInterpolationType m_kind;
    int m_srcWidth;
    int m_srcHeight;
    int m_dstWidth;
    int m_dstHeight;
    AxisTaps m_x;
    AxisTaps m_y;
    std::vector<float> m_row;
    std::vector<float> m_outRow;  // one destination row, for runMultiplyAdd
    std::vector<const float*> m_rows;
    // Scratch of integer sources and images, sized on first use: the
    // converted source rows of one destination row (taps x srcWidth), and
    // one converted image row (dstWidth).
    std::vector<float> m_sourceRows;
    std::vector<float> m_imageRow;
    // Columns [m_periodBegin, m_periodBegin + m_periodGroups * m_period)
    // repeat one pattern of taps (whole ratios: halving, doubling, equal
    // sizes) and run through the kernel specialised for its shape
    // (m_periodicShape, an index of the kernel table; -1 when the plan has
    // no such middle).
    int m_periodicShape = -1;
    int m_periodBegin = 0;
    int m_periodGroups = 0;
    int m_period = 1;
    int m_periodOffset[2] = {0, 0};
    std::vector<float> m_periodWeight;
    // The middle repeats two columns with two taps each and an advance of
    // 1 (doubling): runMultiplyAdd adds it straight into the image.
    bool m_doubling = false;
    // Every column is periodic with two taps and an advance of 2, and rows
    // take two taps too: halving, done in one pass per row that reads the
    // source samples directly.
    bool m_fusedHalving = false;
};

// The same resampling, every destination pixel summed directly over its
// 2-D window in double precision: the reference of ResamplePlan::run.
void ResampleReference(IppiInterpolationType kind, const float* src, int srcWidth, int srcHeight, int srcStep,
                       float* dst, int dstWidth, int dstHeight, int dstStep, double cubicB, double cubicC,
                       int lobes);

}  // namespace quor::prim
