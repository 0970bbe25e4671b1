// Precomputed separable resampling of float images for one pair of sizes.
#pragma once

#include <cstdint>
#include <vector>

namespace quor::prim {

enum class ResampleKind {
    Nearest,
    Linear,
    Cubic,    // two-parameter cubic (B, C); B = 1, C = 0 is the B-spline
    Lanczos,  // windowed sinc with `lobes` lobes, weights normalised to 1
    Super,    // exact area average; meant for reductions
};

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
AxisTaps BuildAxisTaps(ResampleKind kind, int srcLength, int dstLength, double cubicB, double cubicC,
                       int lobes);

// Owns the two axis tables and one row of scratch (source width floats).
// Reused for every image of the sizes it was built for.
class ResamplePlan {
public:
    // Sizes must be at least 1 x 1.
    ResamplePlan(ResampleKind kind, int srcWidth, int srcHeight, int dstWidth, int dstHeight, double cubicB,
                 double cubicC, int lobes);

    // Steps in elements. Vertical taps first into the scratch row, then the
    // horizontal taps; each pass is a plain loop over a row.
    void run(const float* src, int srcStep, float* dst, int dstStep);
    // The same rows as run(), each one r added into `image` instead of being
    // stored: image[x] = image[x] + r[x] x factor[x], the product rounded
    // before the sum (the bits of run() into a buffer w followed by
    // w[i] *= factor[i] and image[i] += w[i]). factor and image are
    // destination-sized with row step `step`; the rows pass through one
    // scratch row of the plan, so no destination-sized buffer is written.
    void runMultiplyAdd(const float* src, int srcStep, const float* factor, float* image, int step);
    // run() on an 8-bit source: the source rows each destination row needs
    // are converted to float (exactly) into scratch rows of the plan first,
    // so dst gets run()'s bits on the converted image while no float copy
    // of the whole source is made.
    void runFromBytes(const uint8_t* src, int srcStep, float* dst, int dstStep);
    // runMultiplyAdd() on an 8-bit image: each image row is converted to
    // float, gets its runMultiplyAdd row and goes back through convert32f8u
    // (round half to even, saturated) in place. The bytes equal those of
    // convert8u32f, runMultiplyAdd and convert32f8u over whole images.
    // factor rows have step factorStep, image rows imageStep.
    void runMultiplyAddBytes(const float* src, int srcStep, const float* factor, int factorStep,
                             uint8_t* image, int imageStep);

    int srcWidth() const { return m_srcWidth; }
    int srcHeight() const { return m_srcHeight; }
    int dstWidth() const { return m_dstWidth; }
    int dstHeight() const { return m_dstHeight; }
    ResampleKind kind() const { return m_kind; }

private:
    void findPeriodicColumns();
    void gatherColumns(const float* row, float* out, int begin, int end) const;
    void horizontal(const float* row, float* out) const;
    // Destination row d into `out` (dstWidth floats).
    void produceRow(const float* src, int srcStep, int d, float* out, bool avx2);
    // The same, the vertical source rows already in m_rows; w = row d's
    // vertical weights.
    void produceFromRows(const float* w, float* out, bool avx2);
    // Row d of runMultiplyAdd: factor and image point at that row.
    void multiplyAddRow(const float* src, int srcStep, int d, const float* factor, float* image, bool avx2);

    ResampleKind m_kind;
    int m_srcWidth;
    int m_srcHeight;
    int m_dstWidth;
    int m_dstHeight;
    AxisTaps m_x;
    AxisTaps m_y;
    std::vector<float> m_row;
    std::vector<float> m_outRow;  // one destination row, for runMultiplyAdd
    std::vector<const float*> m_rows;
    // Scratch of the byte entry points, sized on their first use: the
    // converted source rows of one destination row (taps x srcWidth), and
    // one converted image row (dstWidth).
    std::vector<float> m_byteRows;
    std::vector<float> m_imageRow;
    // Columns [m_periodBegin, m_periodBegin + m_periodGroups * m_period)
    // repeat one pattern of taps (whole ratios: halving, doubling, equal
    // sizes) and run through a kernel specialised for it; null when the
    // plan has no such middle.
    void (*m_periodic)(const float*, float*, int, const int*, const float*) = nullptr;
    void (*m_periodicAvx2)(const float*, float*, int, const int*, const float*) = nullptr;
    int m_periodBegin = 0;
    int m_periodGroups = 0;
    int m_period = 1;
    int m_periodOffset[2] = {0, 0};
    std::vector<float> m_periodWeight;
    // The middle repeats two columns with two taps each and an advance of
    // 1 (doubling): runMultiplyAdd adds it straight into the image.
    bool m_doubling = false;
    // Every column is periodic with two taps and an advance of 2, and rows
    // take two taps too: halving, done in one pass per row.
    bool m_fusedHalving = false;
};

// The same resampling, every destination pixel summed directly over its
// 2-D window in double precision: the reference of ResamplePlan::run.
void ResampleReference(ResampleKind kind, const float* src, int srcWidth, int srcHeight, int srcStep,
                       float* dst, int dstWidth, int dstHeight, int dstStep, double cubicB, double cubicC,
                       int lobes);

}  // namespace quor::prim
