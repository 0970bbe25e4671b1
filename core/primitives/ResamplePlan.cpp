// Precomputed separable resampling of float images.
#include "primitives/ResamplePlan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <numbers>
#include <type_traits>
#include <utility>

#include "primitives/Dispatch.h"
#include "primitives/VectorOps.h"

namespace quor::prim {

namespace {

// Piecewise cubic filter of support 2 with shape parameters b and c. With b = 0 and c = 0.5 it
// gives 1 at distance 0, 0.5625 at 0.5, 0 at 1 and -0.0625 at 1.5. Four neighbours one pixel apart
// sum to 1 for any b and c, which is why the cubic taps are not normalised afterwards.
double cubicWeight(double t, double b, double c)
{
    const double x = std::fabs(t);
    if (x < 1.0) {
        return ((12.0 - 9.0 * b - 6.0 * c) * x * x * x + (-18.0 + 12.0 * b + 6.0 * c) * x * x +
                (6.0 - 2.0 * b)) /
               6.0;
    }
    if (x < 2.0) {
        return ((-b - 6.0 * c) * x * x * x + (6.0 * b + 30.0 * c) * x * x + (-12.0 * b - 48.0 * c) * x +
                (8.0 * b + 24.0 * c)) /
               6.0;
    }
    return 0.0;
}

double sinc(double u)
{
    // The limit at 0 is returned directly, because sin(0) / 0 would give NaN and spoil the whole
    // weight row.
    if (u == 0.0) {
        return 1.0;
    }
    const double p = std::numbers::pi * u;
    return std::sin(p) / p;
}

double lanczosWeight(double t, int lobes)
{
    const double x = std::fabs(t);
    // The window ends at `lobes`; without this cut the product of the two sincs would go on
    // oscillating beyond it.
    if (x >= lobes) {
        return 0.0;
    }
    return sinc(x) * sinc(x / lobes);
}

// Taps beyond either end land on the edge pixel: for length 4, index -1 becomes 0 and 4 becomes 3.
// The length must be at least 1, since std::clamp needs its lower bound not to exceed its upper
// one.
int clampIndex(long i, int length)
{
    return static_cast<int>(std::clamp<long>(i, 0, length - 1));
}

}  // namespace

namespace {

// The taps of every destination index side by side, at most `capacity`
// each: one allocation for the whole axis.
class TapTable {
public:
    TapTable(int count, int capacity)
        : m_capacity(static_cast<size_t>(capacity)),
          m_items(static_cast<size_t>(count) * m_capacity),
          m_sizes(static_cast<size_t>(count), 0)
    {
    }
    // Every kind's capacity bounds its taps, so a full row is a fault of
    // that bound: it stops here rather than losing a tap and its weight.
    void push(int d, long index, double weight)
    {
        // The fill count of row d is also the slot the next tap goes to, so taps keep the order in
        // which they were pushed and rows can be filled independently.
        const size_t n = m_sizes[static_cast<size_t>(d)];
        if (n >= m_capacity) {
            std::abort();
        }
        m_items[static_cast<size_t>(d) * m_capacity + n] = {index, weight};
        m_sizes[static_cast<size_t>(d)] = n + 1;
    }
    size_t size(int d) const { return m_sizes[static_cast<size_t>(d)]; }
    // k is not checked against the fill count, so callers stay below size(d) or pad the row first.
    std::pair<long, double>& at(int d, size_t k) { return m_items[static_cast<size_t>(d) * m_capacity + k]; }

private:
    // Has to stay declared before m_items, whose size is computed from it; members are initialised
    // in declaration order.
    size_t m_capacity;
    std::vector<std::pair<long, double>> m_items;
    std::vector<size_t> m_sizes;
};

}  // namespace

// Works in three steps: collect the taps of each destination index in double, pad them all to one
// count, then drop useless columns and flatten. In the result, the taps of index d start at d *
// taps in both arrays. Both lengths must be at least 1.
AxisTaps BuildAxisTaps(IppiInterpolationType kind, int srcLength, int dstLength, double cubicB, double cubicC,
                       int lobes)
{
    // Source pixels per destination pixel: above 1 shrinks, below 1 enlarges. The cast keeps the
    // fraction, so 5 pixels to 3 gives about 1.667 rather than 1.
    const double scale = static_cast<double>(srcLength) / dstLength;
    int capacity = 1;
    switch (kind) {
        case ippNearest:
            capacity = 1;
            break;
        case ippLinear:
            capacity = 2;
            break;
        case ippCubic:
            capacity = 4;
            break;
        case ippLanczos:
            capacity = 2 * lobes;
            break;
        case ippSuper:
            // An interval of length `scale` can touch ceil(scale) + 1 pixels when it starts inside
            // one: length 2.5 from 0.9 to 3.4 touches pixels 0 to 3. The table has one slot more
            // than that.
            capacity = static_cast<int>(std::ceil(scale)) + 2;
            break;
    }
    TapTable table(dstLength, capacity);
    for (int d = 0; d < dstLength; ++d) {
        // Pixel centres lie at half-integers, so the destination centre is scaled and then shifted
        // back to index units. Halving puts d = 0 at 0.5, midway between pixels 0 and 1; doubling
        // puts it at -0.25, outside the image.
        const double xs = (d + 0.5) * scale - 0.5;
        switch (kind) {
            case ippNearest:
                // Takes the source pixel whose cell contains the scaled centre, without the
                // half-pixel shift of xs. When halving, d = 0 gives floor(1.0) = 1.
                table.push(d, static_cast<long>(std::floor((d + 0.5) * scale)), 1.0);
                break;
            case ippLinear: {
                // floor and not a plain cast, because xs can be negative and a cast rounds towards
                // zero. At xs = -0.25 this gives x0 = -1 and f = 0.75, hence weights 0.25 on pixel
                // -1 and 0.75 on pixel 0; clamping later puts both on pixel 0.
                const double x0 = std::floor(xs);
                const double f = xs - x0;
                table.push(d, static_cast<long>(x0), 1.0 - f);
                table.push(d, static_cast<long>(x0) + 1, f);
                break;
            }
            case ippCubic: {
                const double x0 = std::floor(xs);
                const double f = xs - x0;
                for (int k = -1; k <= 2; ++k) {
                    // f - k is the signed distance from tap k to the sampling point. With f = 0.5
                    // the four distances are 1.5, 0.5, -0.5 and -1.5, all inside the support of
                    // the filter.
                    table.push(d, static_cast<long>(x0) + k, cubicWeight(f - k, cubicB, cubicC));
                }
                break;
            }
            case ippLanczos: {
                const double x0 = std::floor(xs);
                const double f = xs - x0;
                double total = 0.0;
                // Gives 2 * lobes taps around the point, for example k = -2 to 3 for three lobes,
                // which is exactly the capacity set above.
                for (int k = 1 - lobes; k <= lobes; ++k) {
                    const double w = lanczosWeight(f - k, lobes);
                    table.push(d, static_cast<long>(x0) + k, w);
                    total += w;
                }
                // A truncated Lanczos window does not sum to exactly 1 at every phase. Dividing by
                // the total keeps a constant image constant instead of adding a faint ripple.
                for (size_t k = 0; k < table.size(d); ++k) {
                    table.at(d, k).second /= total;
                }
                break;
            }
            case ippSuper: {
                // Area averaging: destination pixel d covers the source interval from begin to
                // end, and each source pixel weighs as much as its share of it. Going from 5
                // pixels to 3, d = 0 covers 0 to 1.667, so pixel 0 weighs 0.6 and pixel 1 weighs
                // 0.4.
                const double begin = d * scale;
                const double end = (d + 1) * scale;
                const long first = static_cast<long>(std::floor(begin));
                // Subtracting 1 after ceil leaves out a pixel that merely begins at `end`: with
                // end = 4 the last pixel is 3.
                const long last = static_cast<long>(std::ceil(end)) - 1;
                for (long i = first; i <= last; ++i) {
                    const double cover =
                        std::min(end, static_cast<double>(i + 1)) - std::max(begin, static_cast<double>(i));
                    if (cover > 0.0) {
                        table.push(d, i, cover / scale);
                    }
                }
                break;
            }
        }
    }

    // At least one tap: a kind outside the enumeration has none of its own
    // and gets one of weight 0.
    size_t width = 1;
    // Area averaging can give uneven counts: from 5 pixels to 3 they are 2, 3 and 2, so the common
    // width becomes 3.
    for (int d = 0; d < dstLength; ++d) {
        width = std::max(width, table.size(d));
    }
    // Pad to a common tap count with zero weights on the last index, then
    // drop columns that are zero everywhere (the fourth cubic tap at a
    // whole-pixel phase, for instance).
    for (int d = 0; d < dstLength; ++d) {
        // Repeating the last index keeps the padded tap on a real pixel. The repeat also makes the
        // row non-contiguous, so findPeriodicColumns leaves that column to the general path if the
        // padding survives.
        const long pad = table.size(d) == 0 ? 0 : table.at(d, table.size(d) - 1).first;
        while (table.size(d) < width) {
            table.push(d, pad, 0.0);
        }
    }
    // A column is dropped for all destination indices or for none, since they share one tap count.
    // Linear at equal sizes has f = 0 everywhere, so its second column goes and a single tap of
    // weight 1 remains.
    std::vector<bool> keep(width, false);
    for (int d = 0; d < dstLength; ++d) {
        for (size_t k = 0; k < width; ++k) {
            if (table.at(d, k).second != 0.0) {
                keep[k] = true;
            }
        }
    }
    AxisTaps result;
    result.taps = static_cast<int>(std::count(keep.begin(), keep.end(), true));
    // The row and column loops read tap 0 without testing the count, so an axis whose weights are
    // all zero still keeps one tap.
    if (result.taps == 0) {
        result.taps = 1;
        keep[0] = true;
    }
    result.index.reserve(static_cast<size_t>(dstLength) * static_cast<size_t>(result.taps));
    result.weight.reserve(result.index.capacity());
    for (int d = 0; d < dstLength; ++d) {
        for (size_t k = 0; k < width; ++k) {
            if (keep[k]) {
                // Clamping comes after weighting, so a tap outside the image keeps its weight and
                // adds it to the edge pixel. Clamped taps repeat an index, and findPeriodicColumns
                // relies on that to tell edge columns from the middle.
                result.index.push_back(clampIndex(table.at(d, k).first, srcLength));
                // Weights are narrowed to float once, after all normalisation has been done in
                // double.
                result.weight.push_back(static_cast<float>(table.at(d, k).second));
            }
        }
    }
    return result;
}

namespace {

// One destination row from `taps` source rows: out[x] = sum_k w[k] rows[k][x],
// summed left to right in registers. The tap count is a template argument so
// that the loop over x vectorises.
template <int K>
MARKWEL_ALWAYS_INLINE void combineRows(const float* const* rows, const float* w, float* __restrict out,
                                       int width)
{
    // Local copies of the weights and row pointers spare the inner loop from reading them again
    // through pointers for each x.
    float wk[K];
    const float* __restrict r[K];
    for (int k = 0; k < K; ++k) {
        wk[k] = w[k];
        r[k] = rows[k];
    }
    for (int x = 0; x < width; ++x) {
        // The order of the additions is part of the result, because float addition is not
        // associative. halveRowsBody promises identical bits, so a reordering here has to be
        // matched there.
        float acc = wk[0] * r[0][x];
        for (int k = 1; k < K; ++k) {
            acc += wk[k] * r[k][x];
        }
        out[x] = acc;
    }
}

MARKWEL_ALWAYS_INLINE void combineRowsBody(const float* const* rows, const float* w, float* __restrict out,
                                           int width, int taps)
{
    // Turns the run-time tap count into a template argument for 1 to 6 taps; larger counts, such
    // as an eight-tap Lanczos filter, take the loops below.
    switch (taps) {
        case 1:
            return combineRows<1>(rows, w, out, width);
        case 2:
            return combineRows<2>(rows, w, out, width);
        case 3:
            return combineRows<3>(rows, w, out, width);
        case 4:
            return combineRows<4>(rows, w, out, width);
        case 5:
            return combineRows<5>(rows, w, out, width);
        case 6:
            return combineRows<6>(rows, w, out, width);
        default:
            break;
    }
    // For many taps the sum is built up in `out`, one source row per pass. The first pass stores
    // rather than adds, so old contents of `out` do not matter, and rows are still added in order
    // 0, 1, 2 and so on. It needs at least one tap.
    const float* __restrict r0 = rows[0];
    for (int x = 0; x < width; ++x) {
        out[x] = w[0] * r0[x];
    }
    for (int k = 1; k < taps; ++k) {
        const float wk = w[k];
        const float* __restrict rk = rows[k];
        for (int x = 0; x < width; ++x) {
            out[x] += wk * rk[x];
        }
    }
}

// The periodic middle of a row: destination column P q + r takes K
// neighbours from source column A q + offset[r], with the weights of phase
// r. P, A and K are template arguments so that the loop over q vectorises
// (unit or stride-2 loads, interleaved stores).
template <int P, int A, int K>
MARKWEL_ALWAYS_INLINE void periodicColumns(const float* row, float* __restrict out, int groups,
                                           const int* offset, const float* weight)
{
    // Weights arrive flattened with phase r at r * K, the layout findPeriodicColumns writes.
    float w[P][K];
    const float* base[P];
    for (int r = 0; r < P; ++r) {
        base[r] = row + offset[r];
        for (int k = 0; k < K; ++k) {
            w[r][k] = weight[r * K + k];
        }
    }
    for (int q = 0; q < groups; ++q) {
        for (int r = 0; r < P; ++r) {
            // For halving (P = 1, A = 2, K = 2), group q reads source columns offset + 2q and
            // offset + 2q + 1. For doubling (P = 2, A = 1), a group writes two columns and moves
            // on by one source pixel.
            const float* p = base[r] + A * q;
            float acc = w[r][0] * p[0];
            for (int k = 1; k < K; ++k) {
                acc += w[r][k] * p[k];
            }
            out[P * q + r] = acc;
        }
    }
}

// Halving in both directions with two taps each way, fused: the same sums
// as combineRows<2> followed by periodicColumns<1, 2, 2>, in the same order
// (so bit-identical), without the intermediate row. Integer samples are
// converted exactly as they are read, so the sums are those of the
// converted rows.
template <typename T>
MARKWEL_ALWAYS_INLINE void halveRowsBody(const T* r0, const T* r1, const float* wy, float* __restrict out,
                                         int groups, int offset, const float* wx)
{
    // a and b weight the two rows, c and d the two columns. With all four at 0.5 and pixels 10, 20
    // above 30, 40, left is 20, right is 30 and the output is 25.
    const float a = wy[0];
    const float b = wy[1];
    const float c = wx[0];
    const float d = wx[1];
    const T* __restrict p0 = r0 + offset;
    const T* __restrict p1 = r1 + offset;
    for (int q = 0; q < groups; ++q) {
        const ptrdiff_t e = static_cast<ptrdiff_t>(2) * q;
        const float left = a * static_cast<float>(p0[e]) + b * static_cast<float>(p1[e]);
        const float right = a * static_cast<float>(p0[e + 1]) + b * static_cast<float>(p1[e + 1]);
        out[q] = c * left + d * right;
    }
}

// Each row loop in two builds, baseline and AVX2 (no FMA: the same
// roundings), from the same always-inline body.
void combineRowsBaseline(const float* const* rows, const float* w, float* out, int width, int taps)
{
    combineRowsBody(rows, w, out, width, taps);
}

// Call this build only on a processor with AVX2; FillResampleKernels installs it for that
// instruction set alone. The body has to be inlined here to be compiled with this function's
// target.
MARKWEL_TARGET_AVX2 void combineRowsAvx2(const float* const* rows, const float* w, float* out, int width,
                                         int taps)
{
    combineRowsBody(rows, w, out, width, taps);
}

template <typename Sample>
void halveRowsBaseline(const Sample* r0, const Sample* r1, const float* wy, float* out, int groups,
                       int offset, const float* wx)
{
    halveRowsBody(r0, r1, wy, out, groups, offset, wx);
}

template <typename Sample>
MARKWEL_TARGET_AVX2 void halveRowsAvx2(const Sample* r0, const Sample* r1, const float* wy, float* out,
                                       int groups, int offset, const float* wx)
{
    halveRowsBody(r0, r1, wy, out, groups, offset, wx);
}

template <int P, int A, int K>
void periodicBaseline(const float* row, float* out, int groups, const int* offset, const float* weight)
{
    periodicColumns<P, A, K>(row, out, groups, offset, weight);
}

template <int P, int A, int K>
MARKWEL_TARGET_AVX2 void periodicAvx2(const float* row, float* out, int groups, const int* offset,
                                      const float* weight)
{
    periodicColumns<P, A, K>(row, out, groups, offset, weight);
}

// image[x] = image[x] + row[x] x factor[x]: product, then sum, each rounded.
MARKWEL_ALWAYS_INLINE void multiplyAddBody(const float* __restrict row, const float* __restrict factor,
                                           float* __restrict image, int width)
{
    // The three rows must not overlap, as each is declared __restrict.
    for (int x = 0; x < width; ++x) {
        const float product = row[x] * factor[x];
        image[x] = image[x] + product;
    }
}

void multiplyAddBaseline(const float* row, const float* factor, float* image, int width)
{
    multiplyAddBody(row, factor, image, width);
}

MARKWEL_TARGET_AVX2 void multiplyAddAvx2(const float* row, const float* factor, float* image, int width)
{
    multiplyAddBody(row, factor, image, width);
}

// periodicColumns<2, 1, 2> with each result r at column x added into the
// image as image[x] + r x factor[x] instead of being stored (the same
// roundings as storing it and running multiplyAddBody over the row).
MARKWEL_ALWAYS_INLINE void doublingMultiplyAddBody(const float* row, const float* __restrict factor,
                                                   float* __restrict image, int groups, const int* offset,
                                                   const float* weight)
{
    // Two weights per phase: the first pair belongs to the first column of a group, the second
    // pair to the next one.
    const float w00 = weight[0];
    const float w01 = weight[1];
    const float w10 = weight[2];
    const float w11 = weight[3];
    // `even` and `odd` count from the start of the periodic middle, not from column 0 of the
    // image. If the middle starts at column 1, `even` serves columns 1, 3, 5 and so on.
    const float* __restrict even = row + offset[0];
    const float* __restrict odd = row + offset[1];
    for (int q = 0; q < groups; ++q) {
        const float left = w00 * even[q] + w01 * even[q + 1];
        const float right = w10 * odd[q] + w11 * odd[q + 1];
        // factor and image already point at the first periodic column, so x is relative to it,
        // while the offsets in `row` are absolute source columns.
        const ptrdiff_t x = static_cast<ptrdiff_t>(2) * q;
        const float productLeft = left * factor[x];
        const float productRight = right * factor[x + 1];
        image[x] = image[x] + productLeft;
        image[x + 1] = image[x + 1] + productRight;
    }
}

void doublingMultiplyAddBaseline(const float* row, const float* factor, float* image, int groups,
                                 const int* offset, const float* weight)
{
    doublingMultiplyAddBody(row, factor, image, groups, offset, weight);
}

MARKWEL_TARGET_AVX2 void doublingMultiplyAddAvx2(const float* row, const float* factor, float* image,
                                                 int groups, const int* offset, const float* weight)
{
    doublingMultiplyAddBody(row, factor, image, groups, offset, weight);
}

// The periodic shapes (period, advance) with a specialised kernel, and the
// largest tap count they are built for.
constexpr int kPeriodicShapes = 3;
// Enough for the four cubic taps. Wider filters get no periodic kernel and use gatherColumns for
// the whole row.
constexpr int kPeriodicTaps = 4;
// Read together with kShapeAdvance: shape 0 is equal sizes, 1 is halving and 2 is doubling. The
// rows written in fillPeriodic have to keep the same order, since the shape number indexes both.
constexpr int kShapePeriod[kPeriodicShapes] = {1, 1, 2};
constexpr int kShapeAdvance[kPeriodicShapes] = {1, 2, 1};

using PeriodicKernel = void (*)(const float*, float*, int, const int*, const float*);
template <typename Sample>
using HalveKernel = void (*)(const Sample*, const Sample*, const float*, float*, int, int, const float*);

}  // namespace

// The resampler's kernel family.
struct ResampleKernels {
    // One pointer per row loop, so the instruction set is chosen when the table is filled and not
    // inside the loops.
    void (*combineRows)(const float* const*, const float*, float*, int, int);
    HalveKernel<float> halveFloat;
    HalveKernel<uint8_t> halveBytes;
    HalveKernel<uint16_t> halveWords;
    void (*multiplyAdd)(const float*, const float*, float*, int);
    void (*doublingMultiplyAdd)(const float*, const float*, float*, int, const int*, const float*);
    // [shape][taps - 1]
    PeriodicKernel periodic[kPeriodicShapes][kPeriodicTaps];

    // Picks the halving kernel at compile time. The last branch is meant for uint16_t; another
    // sample type would not compile, because the function pointer types differ.
    template <typename Sample>
    HalveKernel<Sample> halve() const
    {
        if constexpr (std::is_same_v<Sample, float>) {
            return halveFloat;
        } else if constexpr (std::is_same_v<Sample, uint8_t>) {
            return halveBytes;
        } else {
            return halveWords;
        }
    }
};

namespace {

// The shapes and tap counts are template arguments, so each combination has to be spelled out. The
// first index follows kShapePeriod and kShapeAdvance, the second is the tap count minus 1.
template <template <int, int, int> class Build>
void fillPeriodic(PeriodicKernel (&periodic)[kPeriodicShapes][kPeriodicTaps])
{
    periodic[0][0] = Build<1, 1, 1>::kernel;
    periodic[0][1] = Build<1, 1, 2>::kernel;
    periodic[0][2] = Build<1, 1, 3>::kernel;
    periodic[0][3] = Build<1, 1, 4>::kernel;
    periodic[1][0] = Build<1, 2, 1>::kernel;
    periodic[1][1] = Build<1, 2, 2>::kernel;
    periodic[1][2] = Build<1, 2, 3>::kernel;
    periodic[1][3] = Build<1, 2, 4>::kernel;
    periodic[2][0] = Build<2, 1, 1>::kernel;
    periodic[2][1] = Build<2, 1, 2>::kernel;
    periodic[2][2] = Build<2, 1, 3>::kernel;
    periodic[2][3] = Build<2, 1, 4>::kernel;
}

// Wraps the function template in a class, because a template template parameter such as Build
// accepts class templates but not function templates.
template <int P, int A, int K>
struct PeriodicBaseline {
    static constexpr PeriodicKernel kernel = periodicBaseline<P, A, K>;
};

template <int P, int A, int K>
struct PeriodicAvx2 {
    static constexpr PeriodicKernel kernel = periodicAvx2<P, A, K>;
};

// The baseline entries are written first and then replaced for AVX2, so any other instruction set
// still gets a complete table. A new kernel needs an entry in both parts.
void FillResampleKernels(ResampleKernels& k, InstructionSet set)
{
    k.combineRows = combineRowsBaseline;
    k.halveFloat = halveRowsBaseline<float>;
    k.halveBytes = halveRowsBaseline<uint8_t>;
    k.halveWords = halveRowsBaseline<uint16_t>;
    k.multiplyAdd = multiplyAddBaseline;
    k.doublingMultiplyAdd = doublingMultiplyAddBaseline;
    fillPeriodic<PeriodicBaseline>(k.periodic);
    if (set == InstructionSet::Avx2) {
        k.combineRows = combineRowsAvx2;
        k.halveFloat = halveRowsAvx2<float>;
        k.halveBytes = halveRowsAvx2<uint8_t>;
        k.halveWords = halveRowsAvx2<uint16_t>;
        k.multiplyAdd = multiplyAddAvx2;
        k.doublingMultiplyAdd = doublingMultiplyAddAvx2;
        fillPeriodic<PeriodicAvx2>(k.periodic);
    }
}

const ResampleKernels& Kernels()
{
    return KernelTable<ResampleKernels, FillResampleKernels>();
}

int periodicShape(int period, int advance, int taps)
{
    // Keeps taps - 1 inside the second dimension of the kernel table. A result of -1 means that no
    // specialised kernel fits.
    if (taps < 1 || taps > kPeriodicTaps) {
        return -1;
    }
    for (int shape = 0; shape < kPeriodicShapes; ++shape) {
        if (kShapePeriod[shape] == period && kShapeAdvance[shape] == advance) {
            return shape;
        }
    }
    return -1;
}

// Exact conversions of integer samples to float, and back, rounded half to
// even and saturated to 0 .. maxValue.
void toFloat(const uint8_t* src, float* dst, int length)
{
    convert8u32f(src, dst, length);
}

void toFloat(const uint16_t* src, float* dst, int length)
{
    convert16u32f(src, dst, length);
}

// The lower bound is ignored for bytes; it takes effect only in the 16-bit overload.
void fromFloat(const float* src, uint8_t* dst, int length, int /*minValue*/, int maxValue)
{
    // The full byte range has its own conversion, which needs no limit; a smaller maximum has to
    // be passed on so that results saturate there.
    if (maxValue == 255) {
        convert32f8u(src, dst, length);
    } else {
        convert32fTo(src, dst, length, maxValue);
    }
}

void fromFloat(const float* src, uint16_t* dst, int length, int minValue, int maxValue)
{
    convert32f16u(src, dst, length, minValue, maxValue);
}

}  // namespace

// m_rows is sized from m_y.taps, so m_y must be declared before it in the class. m_row has the
// source width because rows are combined vertically before any column is resampled. The plan owns
// these work rows and every run writes to some of its members, so one plan must not run on two
// threads at once.
ResamplePlan::ResamplePlan(IppiInterpolationType kind, int srcWidth, int srcHeight, int dstWidth,
                           int dstHeight, double cubicB, double cubicC, int lobes)
    : m_kind(kind),
      m_srcWidth(srcWidth),
      m_srcHeight(srcHeight),
      m_dstWidth(dstWidth),
      m_dstHeight(dstHeight),
      m_x(BuildAxisTaps(kind, srcWidth, dstWidth, cubicB, cubicC, lobes)),
      m_y(BuildAxisTaps(kind, srcHeight, dstHeight, cubicB, cubicC, lobes)),
      m_row(static_cast<size_t>(srcWidth)),
      m_outRow(static_cast<size_t>(dstWidth)),
      m_rows(static_cast<size_t>(m_y.taps))
{
    findPeriodicColumns();
}

void ResamplePlan::findPeriodicColumns()
{
    // The middle of a row is where every column's taps are neighbours
    // (no clamping) and the pattern of starts and weights repeats with a
    // period of 1 or 2 columns and an advance of 1 or 2 source pixels: whole
    // ratios such as halving, doubling and equal sizes.
    const int taps = m_x.taps;
    auto tap = [&](int d, int k) {
        return static_cast<size_t>(d) * static_cast<size_t>(taps) + static_cast<size_t>(k);
    };
    // True when the taps of column d read neighbouring source pixels in ascending order. With one
    // tap it holds for every column.
    auto contiguous = [&](int d) {
        for (int k = 1; k < taps; ++k) {
            if (m_x.index[tap(d, k)] != m_x.index[tap(d, 0)] + k) {
                return false;
            }
        }
        return true;
    };
    // Finds the first unbroken run of contiguous columns, from lo up to but not including hi.
    // Doubling 4 pixels to 8 with linear taps gives lo = 1 and hi = 7, since columns 0 and 7 have
    // both taps clamped to one pixel.
    int lo = 0;
    while (lo < m_dstWidth && !contiguous(lo)) {
        ++lo;
    }
    int hi = lo;
    while (hi < m_dstWidth && contiguous(hi)) {
        ++hi;
    }
    for (const auto& [period, advance] : {std::pair{1, 1}, std::pair{1, 2}, std::pair{2, 1}}) {
        // Rounds down to whole groups; columns left over at the right are handled by
        // gatherColumns.
        const int groups = (hi - lo) / period;
        const int shape = periodicShape(period, advance, taps);
        // A single group has nothing to be compared with and would pass the test below without
        // showing any repetition.
        if (groups < 2 || shape < 0) {
            continue;
        }
        bool repeats = true;
        // Compares each column with the one a period later, staying inside the whole groups.
        // Weights must match exactly, since the kernel uses those of the first group for all
        // groups and has to give the same sums as gatherColumns.
        for (int d = lo; d + period < lo + groups * period && repeats; ++d) {
            repeats = m_x.index[tap(d + period, 0)] == m_x.index[tap(d, 0)] + advance;
            for (int k = 0; k < taps && repeats; ++k) {
                repeats = m_x.weight[tap(d + period, k)] == m_x.weight[tap(d, k)];
            }
        }
        if (!repeats) {
            continue;
        }
        // Set for the first pattern that fits. If none does, these members stay as they were, and
        // horizontal takes a negative m_periodicShape to mean that every column is gathered.
        m_periodicShape = shape;
        m_doubling = period == 2 && advance == 1 && taps == 2;
        // The fused kernel replaces the whole horizontal pass, so the middle must span every
        // column, with no edges left over. Vertically it needs just two taps, whatever the height
        // ratio, because the row indices are still looked up in m_y.
        m_fusedHalving =
            period == 1 && advance == 2 && taps == 2 && m_y.taps == 2 && lo == 0 && groups == m_dstWidth;
        m_periodBegin = lo;
        m_periodGroups = groups;
        m_period = period;
        for (int r = 0; r < period; ++r) {
            // An absolute source column, so kernels are given the start of the source row and not
            // a shifted pointer.
            m_periodOffset[r] = m_x.index[tap(lo + r, 0)];
            for (int k = 0; k < taps; ++k) {
                m_periodWeight.push_back(m_x.weight[tap(lo + r, k)]);
            }
        }
        return;
    }
}

// General path for columns begin up to but not including end, doing nothing when the two are
// equal. Indices were clamped when the taps were built, so no bounds test is needed here, and taps
// are added in the same order as in the periodic kernels.
void ResamplePlan::gatherColumns(const float* row, float* out, int begin, int end) const
{
    const int taps = m_x.taps;
    const float* __restrict w = m_x.weight.data();
    const int* __restrict idx = m_x.index.data();
    for (int d = begin; d < end; ++d) {
        const size_t base = static_cast<size_t>(d) * static_cast<size_t>(taps);
        float acc = w[base] * row[idx[base]];
        for (int k = 1; k < taps; ++k) {
            acc += w[base + static_cast<size_t>(k)] * row[idx[base + static_cast<size_t>(k)]];
        }
        out[d] = acc;
    }
}

// Splits the row into left edge, periodic middle and right edge. For linear doubling from 4 to 8
// pixels, columns 0 and 7 are gathered and the kernel makes columns 1 to 6 in three groups.
void ResamplePlan::horizontal(const ResampleKernels& kernels, const float* row, float* out) const
{
    if (m_periodicShape < 0) {
        gatherColumns(row, out, 0, m_dstWidth);
        return;
    }
    const int end = m_periodBegin + m_periodGroups * m_period;
    gatherColumns(row, out, 0, m_periodBegin);
    // Only the output is moved to the first periodic column; `row` is passed whole because the
    // offsets already include the start.
    kernels.periodic[m_periodicShape][m_x.taps - 1](row, out + m_periodBegin, m_periodGroups, m_periodOffset,
                                                    m_periodWeight.data());
    gatherColumns(row, out, end, m_dstWidth);
}

// Adds the resampled row times `factor` into `image`. m_outRow serves as work space, so neither
// `row` nor `image` may point into it.
void ResamplePlan::horizontalMultiplyAdd(const ResampleKernels& kernels, const float* row,
                                         const float* factor, float* image)
{
    float* out = m_outRow.data();
    if (!m_doubling) {
        horizontal(kernels, row, out);
        kernels.multiplyAdd(out, factor, image, m_dstWidth);
        return;
    }
    // Doubling: the edge columns through the output row, the middle
    // straight into the image.
    const int begin = m_periodBegin;
    const int end = m_periodBegin + m_periodGroups * m_period;
    gatherColumns(row, out, 0, begin);
    gatherColumns(row, out, end, m_dstWidth);
    // The edges lie in m_outRow at their final columns, so this call takes the first `begin` of
    // them and the last call starts at `end`. The columns between are not written in m_outRow and
    // must not be read from it.
    kernels.multiplyAdd(out, factor, image, begin);
    kernels.doublingMultiplyAdd(row, factor + begin, image + begin, m_periodGroups, m_periodOffset,
                                m_periodWeight.data());
    kernels.multiplyAdd(out + end, factor + end, image + end, m_dstWidth - end);
}

// Returns destination row d before horizontal resampling, still at source width. The pointer
// refers to the source image, to m_sourceRows or to m_row, so it has to be used before the next
// call overwrites the work rows.
template <typename Sample>
const float* ResamplePlan::verticalRow(const ResampleKernels& kernels, const Sample* src, ptrdiff_t srcStep,
                                       int d)
{
    const int taps = m_y.taps;
    const size_t base = static_cast<size_t>(d) * static_cast<size_t>(taps);
    const float* w = m_y.weight.data() + base;
    for (int k = 0; k < taps; ++k) {
        const Sample* row = src + static_cast<ptrdiff_t>(m_y.index[base + static_cast<size_t>(k)]) * srcStep;
        if constexpr (std::is_same_v<Sample, float>) {
            m_rows[static_cast<size_t>(k)] = row;
        } else {
            // Each tap has its own stretch of m_sourceRows, one source width long; resample must
            // have sized the buffer before this point.
            float* converted = m_sourceRows.data() + static_cast<size_t>(k) * static_cast<size_t>(m_srcWidth);
            toFloat(row, converted, m_srcWidth);
            m_rows[static_cast<size_t>(k)] = converted;
        }
    }
    // A single tap of weight 1, as with nearest or equal heights in linear, would just copy the
    // row, so the row itself is returned.
    if (taps == 1 && w[0] == 1.0f) {
        return m_rows[0];
    }
    kernels.combineRows(m_rows.data(), w, m_row.data(), m_srcWidth, taps);
    return m_row.data();
}

// Stores each destination row into a float image.
class ResamplePlan::StoreRows {
public:
    // A sink for resample: target and finish serve the fused path, columns the ordinary one. Rows
    // are made directly in the destination image, which leaves finish with nothing to do.
    StoreRows(float* dst, int dstStep) : m_dst(dst), m_step(dstStep) {}
    // Where row d goes when a fused kernel makes it whole.
    float* target(ResamplePlan&, int d) { return m_dst + static_cast<ptrdiff_t>(d) * m_step; }
    void finish(ResamplePlan&, const ResampleKernels&, int, const float*) {}
    // Row d from the row its horizontal taps read.
    void columns(ResamplePlan& plan, const ResampleKernels& kernels, int d, const float* line)
    {
        plan.horizontal(kernels, line, target(plan, d));
    }

private:
    float* m_dst;
    ptrdiff_t m_step;
};

// Adds each destination row times the factor row into an image of Sample.
template <typename Sample>
class ResamplePlan::MultiplyAddRows {
public:
    // The second sink. A resampled row cannot go straight to the image here because it must first
    // be multiplied by the factor, so target hands out the plan's m_outRow instead.
    MultiplyAddRows(const float* factor, int factorStep, Sample* image, int imageStep, int minValue,
                    int maxValue)
        : m_factor(factor),
          m_factorStep(factorStep),
          m_image(image),
          m_imageStep(imageStep),
          m_min(minValue),
          m_max(maxValue)
    {
    }
    float* target(ResamplePlan& plan, int) { return plan.m_outRow.data(); }
    // `row` is the finished row that the fused kernel left in the buffer from target; the image
    // row is loaded, updated and stored around a single multiply-add.
    void finish(ResamplePlan& plan, const ResampleKernels& kernels, int d, const float* row)
    {
        float* image = load(plan, d);
        kernels.multiplyAdd(row, factor(d), image, plan.m_dstWidth);
        store(plan, d, image);
    }
    void columns(ResamplePlan& plan, const ResampleKernels& kernels, int d, const float* line)
    {
        float* image = load(plan, d);
        // Uses m_outRow as work space while an integer image row sits in m_imageRow; the two
        // buffers have to stay separate.
        plan.horizontalMultiplyAdd(kernels, line, factor(d), image);
        store(plan, d, image);
    }

private:
    const float* factor(int d) const { return m_factor + static_cast<ptrdiff_t>(d) * m_factorStep; }
    Sample* imageRow(int d) const { return m_image + static_cast<ptrdiff_t>(d) * m_imageStep; }
    // For float this returns the image row itself, so the kernels update it in place. Integer rows
    // are converted into m_imageRow, which runMultiplyAdd has to size beforehand.
    float* load(ResamplePlan& plan, int d)
    {
        if constexpr (std::is_same_v<Sample, float>) {
            return imageRow(d);
        } else {
            toFloat(imageRow(d), plan.m_imageRow.data(), plan.m_dstWidth);
            return plan.m_imageRow.data();
        }
    }
    void store(ResamplePlan& plan, int d, const float* row)
    {
        // Float rows were changed in place, so there is nothing to write back; integer rows are
        // rounded and limited to the given range.
        if constexpr (!std::is_same_v<Sample, float>) {
            fromFloat(row, imageRow(d), plan.m_dstWidth, m_min, m_max);
        }
    }

    const float* m_factor;
    ptrdiff_t m_factorStep;
    Sample* m_image;
    ptrdiff_t m_imageStep;
    int m_min;
    int m_max;
};

// Makes the destination row by row, vertical taps first, so the intermediate result is one row of
// source width and not a whole image. The sink decides where each row ends up.
template <typename Sample, typename Sink>
void ResamplePlan::resample(const Sample* src, int srcStep, Sink& sink)
{
    const ResampleKernels& kernels = Kernels();
    const ptrdiff_t step = srcStep;
    if constexpr (!std::is_same_v<Sample, float>) {
        // The fused kernel converts samples as it reads them, so it needs no converted source
        // rows. On later runs with the same plan and sample type the size is unchanged and nothing
        // is reallocated.
        if (!m_fusedHalving) {
            m_sourceRows.resize(static_cast<size_t>(m_y.taps) * static_cast<size_t>(m_srcWidth));
        }
    }
    for (int d = 0; d < m_dstHeight; ++d) {
        if (m_fusedHalving) {
            // Two source rows per destination row, read as samples.
            const size_t base = static_cast<size_t>(d) * 2;
            // m_fusedHalving implies two vertical taps, so the indices and weights of row d start
            // at 2d, and m_periodGroups equals the destination width.
            float* out = sink.target(*this, d);
            kernels.halve<Sample>()(src + static_cast<ptrdiff_t>(m_y.index[base]) * step,
                                    src + static_cast<ptrdiff_t>(m_y.index[base + 1]) * step,
                                    m_y.weight.data() + base, out, m_periodGroups, m_periodOffset[0],
                                    m_periodWeight.data());
            sink.finish(*this, kernels, d, out);
            continue;
        }
        // The row from verticalRow is consumed within the same statement, before the next d reuses
        // the work buffers.
        sink.columns(*this, kernels, d, verticalRow(kernels, src, step, d));
    }
}

template <typename Sample>
void ResamplePlan::run(const Sample* src, int srcStep, float* dst, int dstStep)
{
    StoreRows sink(dst, dstStep);
    resample(src, srcStep, sink);
}

template <typename Sample>
void ResamplePlan::runMultiplyAdd(const float* src, int srcStep, const float* factor, int factorStep,
                                  Sample* image, int imageStep, int maxValue, int minValue)
{
    // Only integer images pass through m_imageRow; float images are updated in place and leave it
    // alone.
    if constexpr (!std::is_same_v<Sample, float>) {
        m_imageRow.resize(static_cast<size_t>(m_dstWidth));
    }
    // The sink takes the minimum before the maximum, the reverse of this method's own parameter
    // order.
    MultiplyAddRows<Sample> sink(factor, factorStep, image, imageStep, minValue, maxValue);
    resample(src, srcStep, sink);
}

// The template bodies live in this source file, so other files can link only against the sample
// types instantiated here. A further type also needs its own halving kernel and toFloat overload.
template void ResamplePlan::run<float>(const float*, int, float*, int);
template void ResamplePlan::run<uint8_t>(const uint8_t*, int, float*, int);
template void ResamplePlan::run<uint16_t>(const uint16_t*, int, float*, int);
// The resampled source is float in all three; the type argument is that of the image added to.
template void ResamplePlan::runMultiplyAdd<float>(const float*, int, const float*, int, float*, int, int,
                                                  int);
template void ResamplePlan::runMultiplyAdd<uint8_t>(const float*, int, const float*, int, uint8_t*, int, int,
                                                    int);
template void ResamplePlan::runMultiplyAdd<uint16_t>(const float*, int, const float*, int, uint16_t*, int,
                                                     int, int);

// Evaluates the full two-dimensional sum for each pixel in double, without kernels, periodic
// shortcuts or work rows. It shares BuildAxisTaps with ResamplePlan, so comparing the two checks
// the arithmetic but not the taps, and the last bits may differ because the plan sums in float.
void ResampleReference(IppiInterpolationType kind, const float* src, int srcWidth, int srcHeight, int srcStep,
                       float* dst, int dstWidth, int dstHeight, int dstStep, double cubicB, double cubicC,
                       int lobes)
{
    const AxisTaps ax = BuildAxisTaps(kind, srcWidth, dstWidth, cubicB, cubicC, lobes);
    const AxisTaps ay = BuildAxisTaps(kind, srcHeight, dstHeight, cubicB, cubicC, lobes);
    for (int yd = 0; yd < dstHeight; ++yd) {
        for (int xd = 0; xd < dstWidth; ++xd) {
            double acc = 0.0;
            for (int j = 0; j < ay.taps; ++j) {
                const size_t jy =
                    static_cast<size_t>(yd) * static_cast<size_t>(ay.taps) + static_cast<size_t>(j);
                for (int i = 0; i < ax.taps; ++i) {
                    const size_t ix =
                        static_cast<size_t>(xd) * static_cast<size_t>(ax.taps) + static_cast<size_t>(i);
                    // Every pair of a row tap and a column tap contributes: 4 by 4 cubic taps make
                    // 16 terms per pixel, all rounded to float once at the end.
                    acc += static_cast<double>(ay.weight[jy]) * static_cast<double>(ax.weight[ix]) *
                           src[static_cast<ptrdiff_t>(ay.index[jy]) * srcStep + ax.index[ix]];
                }
            }
            dst[static_cast<ptrdiff_t>(yd) * dstStep + xd] = static_cast<float>(acc);
        }
    }
}

}  // namespace quor::prim
