// Small-kernel convolution and cross dilation of float images.
#include "primitives/BorderFilter.h"

#include <cstddef>

#include "primitives/Dispatch.h"

namespace quor::prim {

namespace {

const float* row(const float* image, int width, int y)
{
    return image + static_cast<ptrdiff_t>(y) * width;
}

float sample(const float* image, int width, int height, int x, int y, Border border)
{
    if (x < 0 || x >= width || y < 0 || y >= height) {
        if (border == Border::Zero) {
            return 0.0f;
        }
        x = x < 0 ? 0 : (x >= width ? width - 1 : x);
        y = y < 0 ? 0 : (y >= height ? height - 1 : y);
    }
    return image[static_cast<ptrdiff_t>(y) * width + x];
}

float convolvePixel(const float* src, int width, int height, int x, int y, const float* kernel,
                    int kernelWidth, int kernelHeight, Border border)
{
    const int ax = kernelWidth / 2;
    const int ay = kernelHeight / 2;
    float acc = 0.0f;
    for (int j = 0; j < kernelHeight; ++j) {
        for (int i = 0; i < kernelWidth; ++i) {
            acc += kernel[j * kernelWidth + i] * sample(src, width, height, x + i - ax, y + j - ay, border);
        }
    }
    return acc;
}

float dilatePixel(const float* src, int width, int height, int x, int y, Border border)
{
    float m = sample(src, width, height, x, y, border);
    const float n[4] = {
        sample(src, width, height, x, y - 1, border), sample(src, width, height, x - 1, y, border),
        sample(src, width, height, x + 1, y, border), sample(src, width, height, x, y + 1, border)};
    for (float v : n) {
        m = v > m ? v : m;
    }
    return m;
}

}  // namespace

void convolveReference(const float* src, float* dst, int width, int height, const float* kernel,
                       int kernelWidth, int kernelHeight, Border border)
{
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            dst[static_cast<ptrdiff_t>(y) * width + x] =
                convolvePixel(src, width, height, x, y, kernel, kernelWidth, kernelHeight, border);
        }
    }
}

namespace {

// One row of the interior, where the whole window lies inside the image:
// out[x] = sum over taps in row-major order of k * s, accumulated in a
// register from 0 in the order convolvePixel uses, so the result is
// bit-identical to the reference for finite input (a cross-shaped kernel
// skips its zero corners). `window` points at the source
// pixel under the top-left tap of out[0].
template <int KW, int KH, bool kCrossOnly>
MARKWEL_ALWAYS_INLINE void convolveInteriorRow(const float* window, int width, const float* kernel,
                                               float* __restrict out, int count)
{
    float k[KW * KH];
    const float* __restrict rows[KH];
    for (int t = 0; t < KW * KH; ++t) {
        k[t] = kernel[t];
    }
    for (int j = 0; j < KH; ++j) {
        rows[j] = window + static_cast<ptrdiff_t>(j) * width;
    }
    for (int x = 0; x < count; ++x) {
        float acc = 0.0f;
        for (int j = 0; j < KH; ++j) {
            for (int i = 0; i < KW; ++i) {
                if (kCrossOnly && j != KH / 2 && i != KW / 2) {
                    continue;
                }
                acc += k[j * KW + i] * rows[j][x + i];
            }
        }
        out[x] = acc;
    }
}

// True when only the centre row and column of the kernel are non-zero; the
// other taps can then be left out, which adds exactly nothing to a finite
// sum.
bool crossOnly(const float* kernel, int kernelWidth, int kernelHeight)
{
    for (int j = 0; j < kernelHeight; ++j) {
        for (int i = 0; i < kernelWidth; ++i) {
            if (j != kernelHeight / 2 && i != kernelWidth / 2 && kernel[j * kernelWidth + i] != 0.0f) {
                return false;
            }
        }
    }
    return true;
}

MARKWEL_ALWAYS_INLINE void convolveInteriorRowBody(const float* window, int width, const float* kernel,
                                                   int kernelWidth, int kernelHeight, bool cross, float* out,
                                                   int count)
{
    if (kernelWidth == 5 && kernelHeight == 5) {
        if (cross) {
            convolveInteriorRow<5, 5, true>(window, width, kernel, out, count);
        } else {
            convolveInteriorRow<5, 5, false>(window, width, kernel, out, count);
        }
        return;
    }
    for (int x = 0; x < count; ++x) {
        float acc = 0.0f;
        for (int j = 0; j < kernelHeight; ++j) {
            const float* r = window + static_cast<ptrdiff_t>(j) * width + x;
            for (int i = 0; i < kernelWidth; ++i) {
                acc += kernel[j * kernelWidth + i] * r[i];
            }
        }
        out[x] = acc;
    }
}

void convolveRowBaseline(const float* window, int width, const float* kernel, int kernelWidth,
                         int kernelHeight, bool cross, float* out, int count)
{
    convolveInteriorRowBody(window, width, kernel, kernelWidth, kernelHeight, cross, out, count);
}

MARKWEL_TARGET_AVX2 void convolveRowAvx2(const float* window, int width, const float* kernel, int kernelWidth,
                                         int kernelHeight, bool cross, float* out, int count)
{
    convolveInteriorRowBody(window, width, kernel, kernelWidth, kernelHeight, cross, out, count);
}

// A 3 x 3 row from three row pointers, null for a row outside an image
// with a zero border (left out: k * 0 adds nothing to a finite sum). The
// taps run in the reference's order; out[0] is column 1.
template <bool kCrossOnly, bool kSkipTop, bool kSkipBottom>
MARKWEL_ALWAYS_INLINE void convolveRow3(const float* const* rowPointers, const float* kernel,
                                        float* __restrict out, int count)
{
    float k[9];
    for (int t = 0; t < 9; ++t) {
        k[t] = kernel[t];
    }
    const float* __restrict rows[3] = {rowPointers[0], rowPointers[1], rowPointers[2]};
    for (int x = 0; x < count; ++x) {
        float acc = 0.0f;
        for (int j = 0; j < 3; ++j) {
            if ((kSkipTop && j == 0) || (kSkipBottom && j == 2)) {
                continue;
            }
            for (int i = 0; i < 3; ++i) {
                if (kCrossOnly && j != 1 && i != 1) {
                    continue;
                }
                acc += k[j * 3 + i] * rows[j][x + i];
            }
        }
        out[x] = acc;
    }
}

template <bool kCrossOnly>
MARKWEL_ALWAYS_INLINE void convolveRow3AnySkip(const float* const* rows, const float* kernel, float* out,
                                               int count)
{
    const bool top = rows[0] == nullptr;
    const bool bottom = rows[2] == nullptr;
    if (!top && !bottom) {
        convolveRow3<kCrossOnly, false, false>(rows, kernel, out, count);
    } else if (top && !bottom) {
        convolveRow3<kCrossOnly, true, false>(rows, kernel, out, count);
    } else if (!top) {
        convolveRow3<kCrossOnly, false, true>(rows, kernel, out, count);
    } else {
        convolveRow3<kCrossOnly, true, true>(rows, kernel, out, count);
    }
}

MARKWEL_ALWAYS_INLINE void convolveRow3Body(const float* const* rows, const float* kernel, float* out,
                                            int count, bool cross)
{
    if (cross) {
        convolveRow3AnySkip<true>(rows, kernel, out, count);
    } else {
        convolveRow3AnySkip<false>(rows, kernel, out, count);
    }
}

void convolveRow3Baseline(const float* const* rows, const float* kernel, float* out, int count, bool cross)
{
    convolveRow3Body(rows, kernel, out, count, cross);
}

MARKWEL_TARGET_AVX2 void convolveRow3Avx2(const float* const* rows, const float* kernel, float* out,
                                          int count, bool cross)
{
    convolveRow3Body(rows, kernel, out, count, cross);
}

// The three source rows under a 3 x 3 window centred on row y: rows above
// or below the image are null (zero border) or the edge row (replicated).
void windowRows3(const float* src, int width, int height, int y, Border border, const float* rows[3])
{
    for (int j = 0; j < 3; ++j) {
        const int sy = y + j - 1;
        if (sy >= 0 && sy < height) {
            rows[j] = row(src, width, sy);
        } else if (border == Border::Zero) {
            rows[j] = nullptr;
        } else {
            rows[j] = row(src, width, sy < 0 ? 0 : height - 1);
        }
    }
}

}  // namespace

namespace {

// Both local sums of one pixel, each in the tap order of convolvePixel.
void varianceSums(const float* src, int width, int height, int x, int y, const float* kernel, Border border,
                  float& meanOfSquares, float& mean)
{
    float squares = 0.0f;
    float plain = 0.0f;
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            const float s = sample(src, width, height, x + i - 1, y + j - 1, border);
            squares += kernel[j * 3 + i] * (s * s);
            plain += kernel[j * 3 + i] * s;
        }
    }
    meanOfSquares = squares;
    mean = plain;
}

float variancePixel(const float* src, int width, int height, int x, int y, const float* kernel, Border border)
{
    float meanOfSquares = 0.0f;
    float mean = 0.0f;
    varianceSums(src, width, height, x, y, kernel, border, meanOfSquares, mean);
    return meanOfSquares - mean * mean;
}

// One row where the columns 1 .. width - 2 have all their window columns
// inside the image. rows[j] is the source row under kernel row j; a null
// row lies outside an image with a zero border and is left out, which adds
// exactly nothing (k * 0) to the finite sums of the reference. out[0] is
// column 1.
template <bool kCrossOnly, bool kSkipTop, bool kSkipBottom>
MARKWEL_ALWAYS_INLINE void varianceRow(const float* const* rowPointers, const float* kernel,
                                       float* __restrict out, int count)
{
    float k[9];
    for (int t = 0; t < 9; ++t) {
        k[t] = kernel[t];
    }
    const float* __restrict rows[3] = {rowPointers[0], rowPointers[1], rowPointers[2]};
    for (int x = 0; x < count; ++x) {
        float squares = 0.0f;
        float plain = 0.0f;
        for (int j = 0; j < 3; ++j) {
            if ((kSkipTop && j == 0) || (kSkipBottom && j == 2)) {
                continue;
            }
            for (int i = 0; i < 3; ++i) {
                if (kCrossOnly && j != 1 && i != 1) {
                    continue;
                }
                const float s = rows[j][x + i];
                squares += k[j * 3 + i] * (s * s);
                plain += k[j * 3 + i] * s;
            }
        }
        out[x] = squares - plain * plain;
    }
}

template <bool kCrossOnly>
MARKWEL_ALWAYS_INLINE void varianceRowAnySkip(const float* const* rows, const float* kernel, float* out,
                                              int count)
{
    const bool top = rows[0] == nullptr;
    const bool bottom = rows[2] == nullptr;
    if (!top && !bottom) {
        varianceRow<kCrossOnly, false, false>(rows, kernel, out, count);
    } else if (top && !bottom) {
        varianceRow<kCrossOnly, true, false>(rows, kernel, out, count);
    } else if (!top) {
        varianceRow<kCrossOnly, false, true>(rows, kernel, out, count);
    } else {
        varianceRow<kCrossOnly, true, true>(rows, kernel, out, count);
    }
}

MARKWEL_ALWAYS_INLINE void varianceRowBody(const float* const* rows, const float* kernel, float* out,
                                           int count, bool cross)
{
    if (cross) {
        varianceRowAnySkip<true>(rows, kernel, out, count);
    } else {
        varianceRowAnySkip<false>(rows, kernel, out, count);
    }
}

// The row loop built twice: for the baseline instruction set and for AVX2
// (without FMA, so every product is rounded as in the reference).
void varianceRowsBaseline(const float* const* rows, const float* kernel, float* out, int count, bool cross)
{
    varianceRowBody(rows, kernel, out, count, cross);
}

MARKWEL_TARGET_AVX2 void varianceRowsAvx2(const float* const* rows, const float* kernel, float* out,
                                          int count, bool cross)
{
    varianceRowBody(rows, kernel, out, count, cross);
}

struct FilterKernels {
    void (*convolveRow)(const float*, int, const float*, int, int, bool, float*, int);
    void (*convolveRow3)(const float* const*, const float*, float*, int, bool);
    void (*varianceRow)(const float* const*, const float*, float*, int, bool);
};

void FillFilterKernels(FilterKernels& k, InstructionSet set)
{
    k.convolveRow = convolveRowBaseline;
    k.convolveRow3 = convolveRow3Baseline;
    k.varianceRow = varianceRowsBaseline;
    if (set == InstructionSet::Avx2) {
        k.convolveRow = convolveRowAvx2;
        k.convolveRow3 = convolveRow3Avx2;
        k.varianceRow = varianceRowsAvx2;
    }
}

const FilterKernels& Kernels()
{
    return KernelTable<FilterKernels, FillFilterKernels>();
}

}  // namespace

void convolve(const float* src, float* dst, int width, int height, const float* kernel, int kernelWidth,
              int kernelHeight, Border border)
{
    const int ax = kernelWidth / 2;
    const int ay = kernelHeight / 2;
    // Pixels whose window leaves the image go through the reference's
    // per-pixel path; the rest through the specialised interior rows.
    const int x0 = ax;
    const int x1 = width - ax;
    const bool cross = crossOnly(kernel, kernelWidth, kernelHeight);
    const FilterKernels& kernels = Kernels();
    if (kernelWidth == 3 && kernelHeight == 3 && width >= 3) {
        // Every row through the row loop; only the first and last columns
        // go pixel by pixel.
        for (int y = 0; y < height; ++y) {
            float* d = dst + static_cast<ptrdiff_t>(y) * width;
            const float* rows[3];
            windowRows3(src, width, height, y, border, rows);
            d[0] = convolvePixel(src, width, height, 0, y, kernel, 3, 3, border);
            d[width - 1] = convolvePixel(src, width, height, width - 1, y, kernel, 3, 3, border);
            kernels.convolveRow3(rows, kernel, d + 1, width - 2, cross);
        }
        return;
    }
    for (int y = 0; y < height; ++y) {
        float* d = dst + static_cast<ptrdiff_t>(y) * width;
        const bool interiorRow = y >= ay && y < height - ay && x1 > x0;
        if (!interiorRow) {
            for (int x = 0; x < width; ++x) {
                d[x] = convolvePixel(src, width, height, x, y, kernel, kernelWidth, kernelHeight, border);
            }
            continue;
        }
        for (int x = 0; x < x0; ++x) {
            d[x] = convolvePixel(src, width, height, x, y, kernel, kernelWidth, kernelHeight, border);
        }
        for (int x = x1; x < width; ++x) {
            d[x] = convolvePixel(src, width, height, x, y, kernel, kernelWidth, kernelHeight, border);
        }
        const float* window = row(src, width, y - ay);
        kernels.convolveRow(window, width, kernel, kernelWidth, kernelHeight, cross, d + x0, x1 - x0);
    }
}

void localVariance3x3(const float* src, float* dst, int width, int height, const float* kernel, Border border)
{
    const bool cross = crossOnly(kernel, 3, 3);
    const FilterKernels& kernels = Kernels();
    for (int y = 0; y < height; ++y) {
        float* d = dst + static_cast<ptrdiff_t>(y) * width;
        if (width < 3) {
            for (int x = 0; x < width; ++x) {
                d[x] = variancePixel(src, width, height, x, y, kernel, border);
            }
            continue;
        }
        // Rows above and below the image are zero (left out) or repeat the
        // edge row; the first and last columns go pixel by pixel.
        const float* rows[3];
        windowRows3(src, width, height, y, border, rows);
        d[0] = variancePixel(src, width, height, 0, y, kernel, border);
        d[width - 1] = variancePixel(src, width, height, width - 1, y, kernel, border);
        kernels.varianceRow(rows, kernel, d + 1, width - 2, cross);
    }
}

void localVarianceReference(const float* src, float* dst, int width, int height, const float* kernel,
                            Border border, float* a, float* b)
{
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t i = 0; i < n; ++i) {
        dst[i] = src[i] * src[i];
    }
    convolveReference(dst, a, width, height, kernel, 3, 3, border);
    convolveReference(src, dst, width, height, kernel, 3, 3, border);
    for (size_t i = 0; i < n; ++i) {
        b[i] = dst[i] * dst[i];
    }
    for (size_t i = 0; i < n; ++i) {
        dst[i] = a[i] - b[i];
    }
}

void dilateCrossReference(const float* src, float* dst, int width, int height, Border border)
{
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            dst[static_cast<ptrdiff_t>(y) * width + x] = dilatePixel(src, width, height, x, y, border);
        }
    }
}

void dilateCross(const float* src, float* dst, int width, int height, Border border)
{
    for (int y = 0; y < height; ++y) {
        float* d = dst + static_cast<ptrdiff_t>(y) * width;
        if (y == 0 || y == height - 1 || width < 3) {
            for (int x = 0; x < width; ++x) {
                d[x] = dilatePixel(src, width, height, x, y, border);
            }
            continue;
        }
        d[0] = dilatePixel(src, width, height, 0, y, border);
        d[width - 1] = dilatePixel(src, width, height, width - 1, y, border);
        const float* __restrict up = row(src, width, y - 1);
        const float* __restrict mid = row(src, width, y);
        const float* __restrict down = row(src, width, y + 1);
        for (int x = 1; x < width - 1; ++x) {
            // The same comparison order as the reference.
            float m = mid[x];
            m = up[x] > m ? up[x] : m;
            m = mid[x - 1] > m ? mid[x - 1] : m;
            m = mid[x + 1] > m ? mid[x + 1] : m;
            m = down[x] > m ? down[x] : m;
            d[x] = m;
        }
    }
}

}  // namespace quor::prim
