// Numeric kernels of the mark reader.
#include "detect/internal/ReaderKernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "primitives/Dispatch.h"

namespace quor::reader {

// The static is built on the first call and shared by the whole process, and C++ makes that first
// construction thread safe. SurfaceCorrelator::make holds this mutex while it creates its Fourier
// plan; the forward and inverse transforms here run without taking it.
std::mutex& PlanMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Output o averages the input interval from start + o * pitch to start + (o + 1) * pitch, clipped
// to the input. Its weights lie packed at offset[o] up to offset[o + 1] and belong to consecutive
// inputs from first[o]. With start 0 and pitch 2.5, output 0 covers inputs 0, 1 and 2 by 1, 1 and
// 0.5, which gives weights 0.4, 0.4 and 0.2.
AreaAxis MakeAreaAxis(int inputLength, int outputLength, double start, double pitch)
{
    AreaAxis axis;
    axis.first.resize(static_cast<size_t>(outputLength));
    // One entry more than there are outputs, so that the end of the last output's weights can be
    // read as offset[o + 1] like all the others.
    axis.offset.resize(static_cast<size_t>(outputLength) + 1);
    for (int o = 0; o < outputLength; ++o) {
        const double lo = std::max(start + o * pitch, 0.0);
        const double hi = std::min(start + (o + 1) * pitch, static_cast<double>(inputLength));
        axis.offset[static_cast<size_t>(o)] = static_cast<int32_t>(axis.weights.size());
        // An interval wholly outside the input gets no weights: its offset equals the next one,
        // and AreaResample then writes 0 for it. Written as a negation, the test also catches NaN
        // bounds.
        if (!(hi > lo)) {
            axis.first[static_cast<size_t>(o)] = 0;
            continue;
        }
        const int i0 = std::clamp(static_cast<int>(std::floor(lo)), 0, inputLength - 1);
        // An upper bound that falls exactly on a sample edge must not pull in the next sample: hi
        // = 5.0 ends at input 4, hi = 2.5 at input 2. The lower clamp to i0 keeps at least one
        // sample.
        const int i1 = std::clamp(static_cast<int>(std::ceil(hi)) - 1, i0, inputLength - 1);
        axis.first[static_cast<size_t>(o)] = i0;
        // The clipped length is the divisor, not the pitch, so the weights of an output at the
        // border still sum to 1 and it stays an average instead of fading towards 0.
        const double total = hi - lo;
        for (int i = i0; i <= i1; ++i) {
            const double overlap = std::min(hi, i + 1.0) - std::max(lo, static_cast<double>(i));
            axis.weights.push_back(static_cast<float>(std::max(overlap, 0.0) / total));
        }
    }
    axis.offset[static_cast<size_t>(outputLength)] = static_cast<int32_t>(axis.weights.size());
    return axis;
}

namespace {

// One input row's share of an output row: column[x] += w x in[x].
template <typename T>
MARKWEL_ALWAYS_INLINE void AccumulateRowBody(const T* __restrict in, float w, float* __restrict column,
                                             int width)
{
    for (int x = 0; x < width; ++x) {
        column[x] += w * static_cast<float>(in[x]);
    }
}

// The forced inline puts the same loop into both wrappers, so that each is compiled for its own
// instruction set. A change to the arithmetic belongs in the shared body, or the two would drift
// apart.
template <typename T>
void AccumulateRowBaseline(const T* in, float w, float* column, int width)
{
    AccumulateRowBody(in, w, column, width);
}
// May be called only on a processor with AVX2; it is reached through the table that
// FillAreaKernels sets for that instruction set.
template <typename T>
MARKWEL_TARGET_AVX2 void AccumulateRowAvx2(const T* in, float w, float* column, int width)
{
    AccumulateRowBody(in, w, column, width);
}

// The kernels for one pixel type as function pointers, so the choice of instruction set is not
// made again for each row.
template <typename T>
struct AreaKernels {
    void (*accumulate)(const T*, float, float*, int);
};

// The baseline is set first, so the pointer is valid for any instruction set; only an exact match
// with Avx2 replaces it. A new kernel needs a baseline entry here as well.
template <typename T>
void FillAreaKernels(AreaKernels<T>& k, prim::InstructionSet set)
{
    k.accumulate = AccumulateRowBaseline<T>;
    if (set == prim::InstructionSet::Avx2) {
        k.accumulate = AccumulateRowAvx2<T>;
    }
}

}  // namespace

// Separable box resampling: dst receives outH rows of outW values with no padding, the sizes being
// taken from the axes. srcStride counts elements of T, not bytes. Nothing here checks the axes
// against the image, so they must have been made for lengths no larger than inW and the number of
// rows in src. rowScratch is resized here and can be passed again to save allocations.
template <typename T>
void AreaResample(const T* src, int inW, int inH, int srcStride, const AreaAxis& xAxis, const AreaAxis& yAxis,
                  float* dst, std::vector<float>& rowScratch)
{
    const AreaKernels<T>& kernels = prim::KernelTable<AreaKernels<T>, FillAreaKernels<T>>();
    const int outW = static_cast<int>(xAxis.first.size());
    const int outH = static_cast<int>(yAxis.first.size());
    (void)inH;
    // Down the columns first: each output row is a weighted sum of whole
    // input rows (contiguous, so the loop runs on vectors); then across the
    // few output rows.
    rowScratch.resize(static_cast<size_t>(inW));
    float* column = rowScratch.data();
    for (int o = 0; o < outH; ++o) {
        const int32_t begin = yAxis.offset[static_cast<size_t>(o)];
        const int32_t end = yAxis.offset[static_cast<size_t>(o) + 1];
        // Cleared for each output row because the kernel only adds; a row without weights
        // therefore comes out as zeros.
        std::fill(column, column + inW, 0.0f);
        for (int32_t k = begin; k < end; ++k) {
            // Weight k belongs to input row first[o] + (k - begin), since an output's weights are
            // stored for consecutive inputs.
            const float w = yAxis.weights[static_cast<size_t>(k)];
            const T* in =
                src + static_cast<ptrdiff_t>(yAxis.first[static_cast<size_t>(o)] + (k - begin)) * srcStride;
            kernels.accumulate(in, w, column, inW);
        }
        float* out = dst + static_cast<ptrdiff_t>(o) * outW;
        for (int u = 0; u < outW; ++u) {
            const int32_t b0 = xAxis.offset[static_cast<size_t>(u)];
            const int32_t e0 = xAxis.offset[static_cast<size_t>(u) + 1];
            // The pointer already stands on the output's first input, so weight k pairs with p[k -
            // b0].
            const float* p = column + xAxis.first[static_cast<size_t>(u)];
            float sum = 0.0f;
            for (int32_t k = b0; k < e0; ++k) {
                sum += xAxis.weights[static_cast<size_t>(k)] * p[k - b0];
            }
            out[u] = sum;
        }
    }
}

// The template's body is in this source file, so callers elsewhere can link only against the pixel
// types instantiated here. Another type needs its own line.
template void AreaResample<uint8_t>(const uint8_t*, int, int, int, const AreaAxis&, const AreaAxis&, float*,
                                    std::vector<float>&);
template void AreaResample<float>(const float*, int, int, int, const AreaAxis&, const AreaAxis&, float*,
                                  std::vector<float>&);

// Splits a position, in units where sample n has its centre at n, into two neighbours and their
// weights. A neighbour outside the source gets index 0 and weight 0, so callers may read both taps
// without a range check as long as length is at least 1. Position -0.25 gives weight 0 for the
// first tap and 0.75 for sample 0: the outside counts as zero and the weights are not rescaled.
void BilinearTaps(double pos, int length, int32_t& i0, float& w0, int32_t& i1, float& w1)
{
    const double base = std::floor(pos);
    const double frac = pos - base;
    const auto tap = [length](double index, double weight, int32_t& at, float& w) {
        // The range is tested in double before the cast, because converting a value that does not
        // fit into int32_t is undefined. A NaN fails the test and gets weight 0.
        if (index >= 0.0 && index < length) {
            at = static_cast<int32_t>(index);
            w = static_cast<float>(weight);
        } else {
            at = 0;
            w = 0.0f;
        }
    };
    tap(base, 1.0 - frac, i0, w0);
    tap(base + 1.0, frac, i1, w1);
}

// Works out the bilinear taps for one direction of an unrotated working grid. The grid is centred
// on centre + shift, and kElement working pixels span element units of the copy.
WarpAxis MakeWarpAxis(int sourceLength, double start, double pitch, double centre, double shift,
                      double element)
{
    WarpAxis axis;
    axis.i0.resize(kRegion);
    axis.i1.resize(kRegion);
    axis.w0.resize(kRegion);
    axis.w1.resize(kRegion);
    for (int i = 0; i < kRegion; ++i) {
        const double copy = centre + shift + (i + 0.5 - kRegion / 2) * element / kElement;
        // Sample n covers start + n * pitch to start + (n + 1) * pitch, so its centre lies half a
        // sample in. With start 0 and pitch 2, copy position 5 becomes 5 / 2 - 0.5 = 2, the sample
        // covering 4 to 6.
        const double pos = (copy - start) / pitch - 0.5;
        BilinearTaps(pos, sourceLength, axis.i0[static_cast<size_t>(i)], axis.w0[static_cast<size_t>(i)],
                     axis.i1[static_cast<size_t>(i)], axis.w1[static_cast<size_t>(i)]);
    }
    return axis;
}

// Resamples src onto the working grid and adds pixel (i, j) into cell (i % kPeriod, j % kPeriod),
// so that whatever repeats with kPeriod adds up in the same cells. The fold is a sum, not a mean.
// Rows of src are width values apart, and yAxis must have at least as many taps as xAxis, since n
// comes from xAxis alone.
void WarpFoldDirect(const float* src, int width, int height, const WarpAxis& xAxis, const WarpAxis& yAxis,
                    float* fold)
{
    (void)height;
    const int n = static_cast<int>(xAxis.i0.size());
    std::fill(fold, fold + kFoldLength, 0.0f);
    for (int j = 0; j < n; ++j) {
        const float wy0 = yAxis.w0[static_cast<size_t>(j)];
        const float wy1 = yAxis.w1[static_cast<size_t>(j)];
        // A grid row whose two source rows both lie outside adds nothing, so it is left out before
        // any source is read.
        if (wy0 == 0.0f && wy1 == 0.0f) {
            continue;
        }
        const float* row0 = src + static_cast<ptrdiff_t>(yAxis.i0[static_cast<size_t>(j)]) * width;
        const float* row1 = src + static_cast<ptrdiff_t>(yAxis.i1[static_cast<size_t>(j)]) * width;
        float* out = fold + static_cast<ptrdiff_t>(j % kPeriod) * kPeriod;
        for (int i = 0; i < n; ++i) {
            const size_t x0 = static_cast<size_t>(xAxis.i0[static_cast<size_t>(i)]);
            const size_t x1 = static_cast<size_t>(xAxis.i1[static_cast<size_t>(i)]);
            const float wx0 = xAxis.w0[static_cast<size_t>(i)];
            const float wx1 = xAxis.w1[static_cast<size_t>(i)];
            const float top = wx0 * row0[x0] + wx1 * row0[x1];
            const float bottom = wx0 * row1[x0] + wx1 * row1[x1];
            out[i % kPeriod] += wy0 * top + wy1 * bottom;
        }
    }
}

// Gives the fold of WarpFoldDirect in two passes through scratch. The number of taps must be a
// multiple of kPeriod, because the last loop runs over whole periods; the direct version does not
// need that.
void WarpFold(const float* src, int width, int height, const WarpAxis& xAxis, const WarpAxis& yAxis,
              float* fold, std::vector<float>& scratch)
{
    (void)height;
    const int n = static_cast<int>(xAxis.i0.size());
    // Each source row the grid reads is interpolated across once; the rows
    // are then combined with the same operations, in the same order, as the
    // direct version, so the results are equal.
    int lo = INT32_MAX;
    // With these starting values hi stays below lo when no grid row has a weight, which is the
    // test for returning an empty fold.
    int hi = -1;
    for (int j = 0; j < n; ++j) {
        // Both taps of a weighted row enter the range, even when one has weight 0, because the
        // second pass reads both. Leaving out the index 0 of an outside tap would make its row
        // number minus lo negative and the read start before scratch.
        if (yAxis.w0[static_cast<size_t>(j)] != 0.0f || yAxis.w1[static_cast<size_t>(j)] != 0.0f) {
            lo = std::min({lo, yAxis.i0[static_cast<size_t>(j)], yAxis.i1[static_cast<size_t>(j)]});
            hi = std::max({hi, yAxis.i0[static_cast<size_t>(j)], yAxis.i1[static_cast<size_t>(j)]});
        }
    }
    std::fill(fold, fold + kFoldLength, 0.0f);
    if (hi < lo) {
        return;
    }
    // Holds source rows lo to hi, each as n values already interpolated across; source row y
    // starts at (y - lo) * n.
    scratch.resize(static_cast<size_t>(hi - lo + 1) * static_cast<size_t>(n));
    for (int y = lo; y <= hi; ++y) {
        const float* row = src + static_cast<ptrdiff_t>(y) * width;
        float* out = scratch.data() + static_cast<ptrdiff_t>(y - lo) * n;
        for (int i = 0; i < n; ++i) {
            out[i] = xAxis.w0[static_cast<size_t>(i)] * row[xAxis.i0[static_cast<size_t>(i)]] +
                     xAxis.w1[static_cast<size_t>(i)] * row[xAxis.i1[static_cast<size_t>(i)]];
        }
    }
    for (int j = 0; j < n; ++j) {
        const float wy0 = yAxis.w0[static_cast<size_t>(j)];
        const float wy1 = yAxis.w1[static_cast<size_t>(j)];
        if (wy0 == 0.0f && wy1 == 0.0f) {
            continue;
        }
        const float* top = scratch.data() + static_cast<ptrdiff_t>(yAxis.i0[static_cast<size_t>(j)] - lo) * n;
        const float* bottom =
            scratch.data() + static_cast<ptrdiff_t>(yAxis.i1[static_cast<size_t>(j)] - lo) * n;
        float* out = fold + static_cast<ptrdiff_t>(j % kPeriod) * kPeriod;
        // Stepping by whole periods replaces i % kPeriod with a fixed inner loop. Each cell still
        // receives its columns from left to right, as in the direct version, which matters for
        // float sums.
        for (int half = 0; half < n; half += kPeriod) {
            for (int i = 0; i < kPeriod; ++i) {
                out[i] += wy0 * top[half + i] + wy1 * bottom[half + i];
            }
        }
    }
}

namespace {

// The taps of working pixel (i, j) of the map.
struct AffineTaps {
    int32_t x0, x1, y0, y1;
    float wx0, wx1, wy0, wy1;
};

// The copy position (x, y) working pixel (i, j) of the map reads.
void MapPosition(const AffineMap& map, int i, int j, double& x, double& y)
{
    // a and b are the pixel's centre in working pixels, measured from the point that maps to
    // (centreX, centreY). With a0 = -64, pixel 0 has a = -63.5.
    const double a = map.a0 + i + 0.5;
    const double b = map.b0 + j + 0.5;
    // w is 1 (and dividing by it exact) for an affine map.
    const double w = map.projective() ? 1.0 + (map.px * a + map.py * b) / kRegion : 1.0;
    // The axes are scaled by ex and ey first and rotated afterwards; dividing by kElement then
    // turns working pixels into copy units. AffineFolder::fold repeats these expressions in the
    // same order, so a change here has to be made there too.
    x = map.centreX + (a * map.ex * map.cosine - b * map.ey * map.sine) / kElement / w;
    y = map.centreY + (a * map.ex * map.sine + b * map.ey * map.cosine) / kElement / w;
}

// Uses the half-sample convention of MakeWarpAxis, with one pitch for both directions.
AffineTaps TapsAt(const AffineMap& map, int width, int height, int i, int j)
{
    double x = 0.0;
    double y = 0.0;
    MapPosition(map, i, j, x, y);
    AffineTaps t{};
    BilinearTaps((x - map.startX) / map.pitch - 0.5, width, t.x0, t.wx0, t.x1, t.wx1);
    BilinearTaps((y - map.startY) / map.pitch - 0.5, height, t.y0, t.wy0, t.y1, t.wy1);
    return t;
}

}  // namespace

// The plain form that AffineFolder::fold and WarpTable::fold have to match. Taps are worked out
// for each pixel because under rotation or perspective the source column and the source row both
// depend on i and j.
void WarpFoldAffineDirect(const float* src, int width, int height, const AffineMap& map, float* fold)
{
    std::fill(fold, fold + kFoldLength, 0.0f);
    for (int j = 0; j < map.side; ++j) {
        float* out = fold + static_cast<ptrdiff_t>(j % kPeriod) * kPeriod;
        for (int i = 0; i < map.side; ++i) {
            const AffineTaps t = TapsAt(map, width, height, i, j);
            // Only the row weights are tested: a pixel with no column weight adds zero anyway.
            if (t.wy0 == 0.0f && t.wy1 == 0.0f) {
                continue;
            }
            const float* row0 = src + static_cast<ptrdiff_t>(t.y0) * width;
            const float* row1 = src + static_cast<ptrdiff_t>(t.y1) * width;
            const float top = t.wx0 * row0[t.x0] + t.wx1 * row0[t.x1];
            const float bottom = t.wx0 * row1[t.x0] + t.wx1 * row1[t.x1];
            out[i % kPeriod] += t.wy0 * top + t.wy1 * bottom;
        }
    }
}

// Chooses between three ways to the same fold: the direct version for a projective map, the
// separable warp for a map without rotation, and otherwise a loop over pixels with the products
// for columns and rows worked out beforehand. The member vectors are working space overwritten by
// each call, so one folder must not be used by two threads at once.
void AffineFolder::fold(const float* src, int width, int height, const AffineMap& map, float* fold)
{
    // The perspective divisor depends on i and j together, so the split into column and row terms
    // below does not hold for it.
    if (map.projective()) {
        WarpFoldAffineDirect(src, width, height, map, fold);
        return;
    }
    // TapsAt's expressions, split where they depend on one index only.
    const size_t n = static_cast<size_t>(map.side);
    for (auto* v : {&m_ac, &m_as, &m_bc, &m_bs}) {
        v->resize(n);
    }
    for (int k = 0; k < map.side; ++k) {
        const double a = map.a0 + k + 0.5;
        const double b = map.b0 + k + 0.5;
        const size_t u = static_cast<size_t>(k);
        // Each product is grouped as in MapPosition, so the rounded values are the same. Working
        // them out per index takes 4n products instead of four for each of the n * n pixels.
        m_ac[u] = a * map.ex * map.cosine;
        m_as[u] = a * map.ex * map.sine;
        m_bc[u] = b * map.ey * map.cosine;
        m_bs[u] = b * map.ey * map.sine;
    }
    std::fill(fold, fold + kFoldLength, 0.0f);
    // MapPosition and TapsAt in one expression, in the same order of operations; the division by w
    // is dropped because w is 1 here.
    const auto sourceX = [&map](double ac, double bs) {
        return (map.centreX + (ac - bs) / kElement - map.startX) / map.pitch - 0.5;
    };
    const auto sourceY = [&map](double as, double bc) {
        return (map.centreY + (as + bc) / kElement - map.startY) / map.pitch - 0.5;
    };
    // The comparison is exact on purpose: any rotation, however small, makes the source row vary
    // along a grid row, which separate axes cannot express.
    if (map.sine == 0.0) {
        // x depends on the column only (its b term is a zero), y on the row:
        // the separable warp, on taps worked out once per column and row.
        for (WarpAxis* axis : {&m_xAxis, &m_yAxis}) {
            axis->i0.resize(n);
            axis->i1.resize(n);
            axis->w0.resize(n);
            axis->w1.resize(n);
        }
        for (size_t k = 0; k < n; ++k) {
            // m_bs[0], and m_as[0] below, stand for all entries of their vectors, which are zeros
            // when the sine is 0.
            BilinearTaps(sourceX(m_ac[k], m_bs[0]), width, m_xAxis.i0[k], m_xAxis.w0[k], m_xAxis.i1[k],
                         m_xAxis.w1[k]);
            BilinearTaps(sourceY(m_as[0], m_bc[k]), height, m_yAxis.i0[k], m_yAxis.w0[k], m_yAxis.i1[k],
                         m_yAxis.w1[k]);
        }
        // On this path map.side must be a multiple of kPeriod, as WarpFold requires; the loops
        // over pixels accept any side.
        WarpFold(src, width, height, m_xAxis, m_yAxis, fold, m_rows);
        return;
    }
    for (size_t j = 0; j < n; ++j) {
        float* out = fold + static_cast<ptrdiff_t>(j % kPeriod) * kPeriod;
        for (size_t i = 0; i < n; ++i) {
            AffineTaps t{};
            // The row taps come first, so that a pixel outside the source from top to bottom is
            // dropped before its column taps are computed.
            BilinearTaps(sourceY(m_as[i], m_bc[j]), height, t.y0, t.wy0, t.y1, t.wy1);
            if (t.wy0 == 0.0f && t.wy1 == 0.0f) {
                continue;
            }
            BilinearTaps(sourceX(m_ac[i], m_bs[j]), width, t.x0, t.wx0, t.x1, t.wx1);
            const float* row0 = src + static_cast<ptrdiff_t>(t.y0) * width;
            const float* row1 = src + static_cast<ptrdiff_t>(t.y1) * width;
            const float top = t.wx0 * row0[t.x0] + t.wx1 * row0[t.x1];
            const float bottom = t.wx0 * row1[t.x0] + t.wx1 * row1[t.x1];
            out[i % kPeriod] += t.wy0 * top + t.wy1 * bottom;
        }
    }
}

// Four-tap cubic interpolation with the Catmull-Rom kernel. Position 2.5 reads samples 1 to 4 with
// weights -0.0625, 0.5625, 0.5625 and -0.0625, which sum to 1. As in BilinearTaps, a tap outside
// the source gets index 0 and weight 0 and the rest are not rescaled.
void CubicTaps(double pos, int length, int32_t index[4], float weight[4])
{
    const double base = std::floor(pos);
    const double frac = pos - base;
    const auto kernel = [](double t) {
        t = std::fabs(t);
        // The second branch holds for distances from 1 to 2 and does not fall to 0 beyond that.
        // The calls below stay in range, as frac is at least 0 and below 1 and k runs from 0 to 3.
        return t < 1.0 ? (1.5 * t - 2.5) * t * t + 1.0 : ((-0.5 * t + 2.5) * t - 4.0) * t + 2.0;
    };
    for (int k = 0; k < 4; ++k) {
        const double at = base - 1.0 + k;
        if (at >= 0.0 && at < length) {
            index[k] = static_cast<int32_t>(at);
            // Tap k lies at base - 1 + k, so its distance from pos is frac + 1 - k.
            weight[k] = static_cast<float>(kernel(frac + 1.0 - k));
        } else {
            index[k] = 0;
            weight[k] = 0.0f;
        }
    }
}

namespace {

// The cubic taps of working pixel (i, j) of the map (TapsAt's positions).
struct CubicAffineTaps {
    int32_t x[4], y[4];
    float wx[4], wy[4];
};

CubicAffineTaps CubicTapsAt(const AffineMap& map, int width, int height, int i, int j)
{
    double x = 0.0;
    double y = 0.0;
    MapPosition(map, i, j, x, y);
    CubicAffineTaps t{};
    CubicTaps((x - map.startX) / map.pitch - 0.5, width, t.x, t.wx);
    CubicTaps((y - map.startY) / map.pitch - 0.5, height, t.y, t.wy);
    return t;
}

// One working pixel's value from its taps: each row's four columns, then
// the four rows.
float CubicSample(const float* const rows[4], const int32_t x[4], const float wx[4], const float wy[4])
{
    float value = 0.0f;
    for (int r = 0; r < 4; ++r) {
        const float* row = rows[r];
        // All sixteen values are read whatever their weights, so taps outside the source rely on
        // CubicTaps giving them a valid index.
        const float across = wx[0] * row[x[0]] + wx[1] * row[x[1]] + wx[2] * row[x[2]] + wx[3] * row[x[3]];
        value += wy[r] * across;
    }
    return value;
}

}  // namespace

// Cubic counterpart of WarpFoldAffineDirect, and the same sums CubicWarpTable::fold makes from
// stored taps.
void WarpFoldAffineCubicDirect(const float* src, int width, int height, const AffineMap& map, float* fold)
{
    std::fill(fold, fold + kFoldLength, 0.0f);
    for (int j = 0; j < map.side; ++j) {
        float* out = fold + static_cast<ptrdiff_t>(j % kPeriod) * kPeriod;
        for (int i = 0; i < map.side; ++i) {
            const CubicAffineTaps t = CubicTapsAt(map, width, height, i, j);
            const float* rows[4];
            for (int r = 0; r < 4; ++r) {
                rows[r] = src + static_cast<ptrdiff_t>(t.y[r]) * width;
            }
            out[i % kPeriod] += CubicSample(rows, t.x, t.wx, t.wy);
        }
    }
}

// Stores the taps of every working pixel, so that many images can be folded with one map without
// working out positions again. Pixel (i, j) owns four consecutive entries from 4 * (j * side + i):
// with side 8, pixel (2, 1) starts at 40. The table is valid only for images of this width and
// height.
CubicWarpTable::CubicWarpTable(const AffineMap& map, int width, int height) : m_side(map.side)
{
    const size_t n = 4 * static_cast<size_t>(map.side) * static_cast<size_t>(map.side);
    m_rows.resize(n);
    m_columns.resize(n);
    m_wy.resize(n);
    m_wx.resize(n);
    for (int j = 0; j < map.side; ++j) {
        for (int i = 0; i < map.side; ++i) {
            const size_t k =
                4 * (static_cast<size_t>(j) * static_cast<size_t>(map.side) + static_cast<size_t>(i));
            const CubicAffineTaps t = CubicTapsAt(map, width, height, i, j);
            for (size_t r = 0; r < 4; ++r) {
                // The row is stored already multiplied by width, as an offset from the image's
                // start. The product is formed in 32 bits, so the image's size must fit there.
                m_rows[k + r] = t.y[r] * width;
                m_columns[k + r] = t.x[r];
                m_wy[k + r] = t.wy[r];
                m_wx[k + r] = t.wx[r];
            }
        }
    }
}

// Reads the table and changes no member. src must have the width and height given to the
// constructor, which cannot be checked here.
void CubicWarpTable::fold(const float* src, float* fold) const
{
    std::fill(fold, fold + kFoldLength, 0.0f);
    for (int j = 0; j < m_side; ++j) {
        float* out = fold + static_cast<ptrdiff_t>(j % kPeriod) * kPeriod;
        for (int i = 0; i < m_side; ++i) {
            const size_t k =
                4 * (static_cast<size_t>(j) * static_cast<size_t>(m_side) + static_cast<size_t>(i));
            const float* rows[4];
            for (size_t r = 0; r < 4; ++r) {
                rows[r] = src + m_rows[k + r];
            }
            out[i % kPeriod] += CubicSample(rows, &m_columns[k], &m_wx[k], &m_wy[k]);
        }
    }
}

// Bilinear counterpart of CubicWarpTable, with one entry per pixel at j * side + i in each of
// eight arrays. It too is tied to the width and height it was built with, as the row entries are
// offsets that include the width.
WarpTable::WarpTable(const AffineMap& map, int width, int height) : m_side(map.side)
{
    const size_t n = static_cast<size_t>(map.side) * static_cast<size_t>(map.side);
    for (auto* v : {&m_row0, &m_row1, &m_x0, &m_x1}) {
        v->resize(n);
    }
    for (auto* v : {&m_wx0, &m_wx1, &m_wy0, &m_wy1}) {
        v->resize(n);
    }
    for (int j = 0; j < map.side; ++j) {
        for (int i = 0; i < map.side; ++i) {
            const size_t k = static_cast<size_t>(j) * static_cast<size_t>(map.side) + static_cast<size_t>(i);
            const AffineTaps t = TapsAt(map, width, height, i, j);
            m_row0[k] = t.y0 * width;
            m_row1[k] = t.y1 * width;
            m_x0[k] = t.x0;
            m_x1[k] = t.x1;
            m_wx0[k] = t.wx0;
            m_wx1[k] = t.wx1;
            m_wy0[k] = t.wy0;
            m_wy1[k] = t.wy1;
        }
    }
}

void WarpTable::fold(const float* src, float* fold) const
{
    // The direct version's operations in its order, on positions worked out
    // once: equal results.
    std::fill(fold, fold + kFoldLength, 0.0f);
    for (int j = 0; j < m_side; ++j) {
        float* out = fold + static_cast<ptrdiff_t>(j % kPeriod) * kPeriod;
        const size_t row = static_cast<size_t>(j) * static_cast<size_t>(m_side);
        for (int i = 0; i < m_side; ++i) {
            const size_t k = row + static_cast<size_t>(i);
            // The same skip as in the direct version, so both add the same terms.
            if (m_wy0[k] == 0.0f && m_wy1[k] == 0.0f) {
                continue;
            }
            const float* row0 = src + m_row0[k];
            const float* row1 = src + m_row1[k];
            const float top = m_wx0[k] * row0[m_x0[k]] + m_wx1[k] * row0[m_x1[k]];
            const float bottom = m_wx0[k] * row1[m_x0[k]] + m_wx1[k] * row1[m_x1[k]];
            out[i % kPeriod] += m_wy0[k] * top + m_wy1[k] * bottom;
        }
    }
}

// The cyclic shifts at which each pattern is correlated, the unshifted position first. The list is
// built once and is the same on every run; its order is the order of the features within a
// pattern, so changing the steps or the tests below changes what each feature means.
const std::vector<Shift>& CorrelationShifts()
{
    static const std::vector<Shift> shifts = [] {
        std::vector<Shift> list{{0, 0}};
        // Takes a value from 0 to kPeriod - 1 to the equivalent shift nearest zero; kPeriod - 1
        // becomes -1.
        const auto wrap = [](int v) { return v > kPeriod / 2 ? v - kPeriod : v; };
        // The loop ends only when kShifts entries are found, and the candidates repeat after
        // kPeriod steps. A change to kPeriod, kShifts or the distances must still leave enough
        // candidates, or it runs on without end.
        for (int k = 1; static_cast<int>(list.size()) < kShifts; ++k) {
            const Shift s{wrap((7 + 37 * k) % kPeriod), wrap((19 + 53 * k) % kPeriod)};
            // Keeps the other shifts clear of the unshifted position: at least one component must
            // be 10 or more in size.
            if (std::abs(s.dx) < 10 && std::abs(s.dy) < 10) {
                continue;
            }
            bool apart = true;
            for (const Shift& t : list) {
                const int ddx = std::abs(s.dx - t.dx);
                const int ddy = std::abs(s.dy - t.dy);
                // Shifts wrap around, so the distance is taken the short way: a difference of
                // kPeriod - 1 counts as 1. Two shifts are too close only when they are under 4
                // apart in both directions.
                const int cx = std::min(ddx, kPeriod - ddx);
                const int cy = std::min(ddy, kPeriod - ddy);
                if (cx < 4 && cy < 4) {
                    apart = false;
                }
            }
            if (apart) {
                list.push_back(s);
            }
        }
        return list;
    }();
    return shifts;
}

// Averages each square base pattern down to one tiling period, brings it to mean 0 and mean square
// 1, and stores a copy for each correlation shift. A base shorter than kRegion gives null, since
// the pitch would be below 1 and there would be nothing to average.
std::unique_ptr<References> References::make(const float* const basePatterns[kPatterns], int baseLength)
{
    if (baseLength < kRegion) {
        return nullptr;
    }
    std::unique_ptr<References> refs(new References());
    refs->m_shifted.assign(static_cast<size_t>(kPatterns) * kShifts * kFoldLength, 0.0f);
    // The base pattern is 4 x 4 elements: its box average onto the
    // kRegion grid; one tiling period of it is the reference.
    const double pitch = static_cast<double>(baseLength) / kRegion;
    // One axis serves both directions because the patterns are square. It has only kPeriod
    // outputs, so just the first period of the kRegion grid is computed.
    const AreaAxis axis = MakeAreaAxis(baseLength, kPeriod, 0.0, pitch);
    std::vector<float> block(kFoldLength);
    std::vector<float> scratch;
    const std::vector<Shift>& shifts = CorrelationShifts();
    for (int p = 0; p < kPatterns; ++p) {
        AreaResample(basePatterns[p], baseLength, baseLength, baseLength, axis, axis, block.data(), scratch);
        double mean = 0.0;
        for (const float v : block) {
            mean += v;
        }
        mean /= kFoldLength;
        double energy = 0.0;
        for (float& v : block) {
            v = static_cast<float>(v - mean);
            energy += static_cast<double>(v) * v;
        }
        // Equal energy makes the correlations of different patterns comparable. A flat pattern has
        // no energy and becomes all zeros instead of being divided by 0.
        const double gain = energy > 0.0 ? 1.0 / std::sqrt(energy / kFoldLength) : 0.0;
        for (float& v : block) {
            v = static_cast<float>(v * gain);
        }
        for (int k = 0; k < kShifts; ++k) {
            float* out = refs->m_shifted.data() +
                         (static_cast<size_t>(p) * kShifts + static_cast<size_t>(k)) * kFoldLength;
            const Shift s = shifts[static_cast<size_t>(k)];
            for (int y = 0; y < kPeriod; ++y) {
                // Reading at y - dy moves the pattern by +dy, with wrap-around. The second modulo
                // is needed because % keeps the sign in C++: for y = 0 and dy = 5 the first gives
                // -5, and the result is kPeriod - 5.
                const int sy = ((y - s.dy) % kPeriod + kPeriod) % kPeriod;
                for (int x = 0; x < kPeriod; ++x) {
                    const int sx = ((x - s.dx) % kPeriod + kPeriod) % kPeriod;
                    out[y * kPeriod + x] = block[static_cast<size_t>(sy * kPeriod + sx)];
                }
            }
        }
    }
    return refs;
}

// Writes the dot product of the fold with pattern p at shift k to features[p * kShifts + k]. The
// fold is not normalised, so the features grow with its amplitude.
void Correlate(const float* fold, const References& refs, float* features)
{
    // 16 partial sums per dot product, in float: independent lanes the
    // compiler turns into vector operations; the lanes are added in double.
    constexpr int kLanes = 16;
    static_assert(kFoldLength % kLanes == 0, "the fold splits into whole lanes");
    for (int p = 0; p < kPatterns; ++p) {
        for (int k = 0; k < kShifts; ++k) {
            const float* r = refs.shifted(p, k);
            float lanes[kLanes] = {};
            for (int i = 0; i < kFoldLength; i += kLanes) {
                for (int l = 0; l < kLanes; ++l) {
                    lanes[l] += fold[i + l] * r[i + l];
                }
            }
            double sum = 0.0;
            for (const float v : lanes) {
                sum += v;
            }
            features[p * kShifts + k] = static_cast<float>(sum);
        }
    }
}

// The same features summed in double, value by value. The results can differ from Correlate's in
// the last digits, because the lanes there round in float.
void CorrelateDirect(const float* fold, const References& refs, float* features)
{
    for (int p = 0; p < kPatterns; ++p) {
        for (int k = 0; k < kShifts; ++k) {
            const float* r = refs.shifted(p, k);
            double sum = 0.0;
            for (int i = 0; i < kFoldLength; ++i) {
                sum += static_cast<double>(fold[i]) * r[i];
            }
            features[p * kShifts + k] = static_cast<float>(sum);
        }
    }
}

// Prepares the weighted spectrum of each reference, so that correlating at all kFoldLength shifts
// takes one forward transform and one inverse per pattern. Returns null when the plan or a buffer
// cannot be made.
std::unique_ptr<SurfaceCorrelator> SurfaceCorrelator::make(const References& refs, double highFrequencyWeight)
{
    std::unique_ptr<SurfaceCorrelator> c(new SurfaceCorrelator());
    {
        // The inner block releases the mutex as soon as the plan exists; the reference transforms
        // below run outside it.
        std::lock_guard<std::mutex> lock(PlanMutex());
        c->m_plan = FourierPlan::create({kPeriod, kPeriod});
    }
    if (!c->m_plan) {
        return nullptr;
    }
    c->m_spectrumLength = c->m_plan->spectrumLength();
    c->m_spectrum.reset(AlignedAllocateComplex(c->m_spectrumLength));
    c->m_product.reset(AlignedAllocateComplex(c->m_spectrumLength));
    if (!c->m_spectrum || !c->m_product) {
        return nullptr;
    }
    c->m_refSpectra.resize(kPatterns * c->m_spectrumLength);
    // The half spectrum: kPeriod rows of kPeriod / 2 + 1 columns; row r is
    // the vertical frequency r, or r - kPeriod past the middle.
    const size_t columns = kPeriod / 2 + 1;
    for (int p = 0; p < kPatterns; ++p) {
        c->m_plan->forward(refs.reference(p), c->m_spectrum.get());
        for (size_t i = 0; i < c->m_spectrumLength; ++i) {
            const int row = static_cast<int>(i / columns);
            // The upper rows hold negative frequencies: row kPeriod - 1 is -1. Without this they
            // would count as the highest frequencies and be weighted too strongly.
            const int ky = row <= kPeriod / 2 ? row : row - kPeriod;
            const int kx = static_cast<int>(i % columns);
            const double k2 = static_cast<double>(kx * kx + ky * ky) / (kElement * kElement);
            // The weight is 1 at frequency 0 and grows with the square of the frequency; a
            // highFrequencyWeight of 0 leaves a plain correlation. It is real and the same for a
            // frequency and its negative, so the surfaces stay real.
            const float w = static_cast<float>(1.0 + highFrequencyWeight * k2);
            // Multiplying by the conjugate turns the product of spectra into a correlation instead
            // of a convolution. It is stored conjugated so that the surface methods only have to
            // multiply.
            c->m_refSpectra[static_cast<size_t>(p) * c->m_spectrumLength + i] =
                std::conj(c->m_spectrum[i]) * w;
        }
    }
    return c;
}

// Copies m_spectrumLength values to out, which the caller must provide. As the transform is
// linear, spectra may be added up before one call of surfacesOfSpectrum, giving the sum of their
// surfaces.
void SurfaceCorrelator::spectrum(const float* fold, std::complex<float>* out)
{
    m_plan->forward(fold, m_spectrum.get());
    std::copy(m_spectrum.get(), m_spectrum.get() + m_spectrumLength, out);
}

// Writes kPatterns surfaces of kFoldLength values one after another. The product goes into its own
// buffer, rebuilt for each pattern, so the caller's spectrum stays intact for the next one.
void SurfaceCorrelator::surfacesOfSpectrum(const std::complex<float>* spectrum, float* out)
{
    const float scale = 1.0f / static_cast<float>(kFoldLength);
    for (int p = 0; p < kPatterns; ++p) {
        const std::complex<float>* r = m_refSpectra.data() + static_cast<size_t>(p) * m_spectrumLength;
        for (size_t i = 0; i < m_spectrumLength; ++i) {
            m_product[i] = spectrum[i] * r[i] * scale;
        }
        m_plan->inverse(m_product.get(), out + static_cast<ptrdiff_t>(p) * kFoldLength);
    }
}

// Does the work of spectrum and surfacesOfSpectrum in one call, without the copy. It overwrites
// the member buffers, so one correlator must not be used by two threads at once.
void SurfaceCorrelator::surfaces(const float* fold, float* out)
{
    m_plan->forward(fold, m_spectrum.get());
    const float scale = 1.0f / static_cast<float>(kFoldLength);
    for (int p = 0; p < kPatterns; ++p) {
        const std::complex<float>* r = m_refSpectra.data() + static_cast<size_t>(p) * m_spectrumLength;
        for (size_t i = 0; i < m_spectrumLength; ++i) {
            m_product[i] = m_spectrum[i] * r[i] * scale;
        }
        m_plan->inverse(m_product.get(), out + static_cast<ptrdiff_t>(p) * kFoldLength);
    }
}

// Fills the layout of Correlate by reading the shifts off the full surfaces. The values include
// the high-frequency weight, so they match Correlate, up to rounding, only when that weight is 0.
void SurfaceCorrelator::features(const float* fold, float* out)
{
    m_surfaces.resize(static_cast<size_t>(kPatterns) * kFoldLength);
    surfaces(fold, m_surfaces.data());
    const std::vector<Shift>& shifts = CorrelationShifts();
    for (int p = 0; p < kPatterns; ++p) {
        for (int k = 0; k < kShifts; ++k) {
            const Shift s = shifts[static_cast<size_t>(k)];
            // The surface is indexed from 0, so a negative shift sits at the far end: dy = -3 is
            // row kPeriod - 3. Adding one period is enough because the shifts are at most half a
            // period in size.
            const int row = (s.dy + kPeriod) % kPeriod;
            const int column = (s.dx + kPeriod) % kPeriod;
            out[p * kShifts + k] = m_surfaces[static_cast<size_t>(p * kFoldLength + row * kPeriod + column)];
        }
    }
}

// Standardises each pattern's surface by its own mean and deviation and adds the squares of the
// positive scores into one map shared by all patterns. With mean 2 and deviation 0.5, a value of 3
// scores 2 and adds 4, while a value of 1 adds nothing. acc holds kFoldLength sums and is not
// cleared here, so calls accumulate.
void AddPositiveZDirect(const float* surfaces, double* acc)
{
    for (int p = 0; p < kPatterns; ++p) {
        const float* s = surfaces + static_cast<ptrdiff_t>(p) * kFoldLength;
        double mean = 0.0;
        for (int i = 0; i < kFoldLength; ++i) {
            mean += s[i];
        }
        mean /= kFoldLength;
        double var = 0.0;
        for (int i = 0; i < kFoldLength; ++i) {
            var += (s[i] - mean) * (s[i] - mean);
        }
        const double sd = std::sqrt(var / kFoldLength);
        // A constant surface has no deviation to divide by and adds nothing; the negated test also
        // leaves out a NaN.
        if (!(sd > 0.0)) {
            continue;
        }
        for (int i = 0; i < kFoldLength; ++i) {
            const double z = (s[i] - mean) / sd;
            if (z > 0.0) {
                acc[i] += z * z;
            }
        }
    }
}

// The faster form of AddPositiveZDirect. The order of the sums and the scaling differ, so the
// results agree up to rounding, not to the bit.
void AddPositiveZ(const float* surfaces, double* acc)
{
    // The sums in independent lanes (no chain of dependent additions),
    // added in a fixed order at the end.
    constexpr int kLanes = 8;
    static_assert(kFoldLength % kLanes == 0, "the surface splits into whole lanes");
    for (int p = 0; p < kPatterns; ++p) {
        const float* s = surfaces + static_cast<ptrdiff_t>(p) * kFoldLength;
        double lanes[kLanes] = {};
        for (int i = 0; i < kFoldLength; i += kLanes) {
            for (int l = 0; l < kLanes; ++l) {
                lanes[l] += s[i + l];
            }
        }
        double mean = 0.0;
        for (const double v : lanes) {
            mean += v;
        }
        mean /= kFoldLength;
        // The lanes are used again for the squared deviations, so the sums of the first pass must
        // be cleared.
        std::fill(lanes, lanes + kLanes, 0.0);
        for (int i = 0; i < kFoldLength; i += kLanes) {
            for (int l = 0; l < kLanes; ++l) {
                const double d = s[i + l] - mean;
                lanes[l] += d * d;
            }
        }
        double var = 0.0;
        for (const double v : lanes) {
            var += v;
        }
        var /= kFoldLength;
        if (!(var > 0.0)) {
            continue;
        }
        // z^2 = d^2 / var by a multiplication, and the positive part without
        // a branch: the sign of d is a coin toss on a chance surface, and a
        // division and a mispredicted branch a value were this loop's whole
        // cost. d + |d| is 2d or 0, exactly, so (2d)^2 / 4 is d^2 to the bit
        // (var > 0 here, so no value is NaN).
        const double quarterInverse = 0.25 / var;
        for (int i = 0; i < kFoldLength; ++i) {
            const double d = s[i] - mean;
            // With var = 9, d = 3 gives twice = 6 and adds 36 * 0.25 / 9 = 1, while d = -3 gives
            // 0.
            const double twice = d + std::fabs(d);
            acc[i] += twice * twice * quarterInverse;
        }
    }
}

// Computes one surface value straight from its definition: the fold times the reference moved down
// by row and right by column, with wrap-around. No frequency weight enters, so it corresponds to
// SurfaceCorrelator's surfaces only for a highFrequencyWeight of 0.
float SurfaceValueDirect(const float* fold, const References& refs, int pattern, int row, int column)
{
    const float* r = refs.reference(pattern);
    double sum = 0.0;
    for (int y = 0; y < kPeriod; ++y) {
        // The double modulo keeps the index in range for negative differences, so row and column
        // may themselves be negative.
        const int ry = ((y - row) % kPeriod + kPeriod) % kPeriod;
        for (int x = 0; x < kPeriod; ++x) {
            const int rx = ((x - column) % kPeriod + kPeriod) % kPeriod;
            sum += static_cast<double>(fold[y * kPeriod + x]) * r[ry * kPeriod + rx];
        }
    }
    return static_cast<float>(sum);
}

}  // namespace quor::reader
