// Small-kernel convolution and cross dilation of float images.
#include "primitives/BorderFilter.h"

#include <cstddef>

namespace quor::prim {

namespace {

const float* row(const float* image, int width, int y) { return image + static_cast<ptrdiff_t>(y) * width; }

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

float convolvePixel(const float* src, int width, int height, int x, int y, const float* kernel, int kernelWidth,
                    int kernelHeight, Border border)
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
    const float n[4] = {sample(src, width, height, x, y - 1, border), sample(src, width, height, x - 1, y, border),
                        sample(src, width, height, x + 1, y, border), sample(src, width, height, x, y + 1, border)};
    for (float v : n) {
        m = v > m ? v : m;
    }
    return m;
}

}  // namespace

void convolveReference(const float* src, float* dst, int width, int height, const float* kernel, int kernelWidth,
                       int kernelHeight, Border border)
{
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            dst[static_cast<ptrdiff_t>(y) * width + x] =
                convolvePixel(src, width, height, x, y, kernel, kernelWidth, kernelHeight, border);
        }
    }
}

void convolve(const float* src, float* dst, int width, int height, const float* kernel, int kernelWidth,
              int kernelHeight, Border border)
{
    const int ax = kernelWidth / 2;
    const int ay = kernelHeight / 2;
    // Inside the band where the window stays in the image, each non-zero tap
    // is one vectorisable pass over the row, in the reference's tap order.
    // Zero taps add exactly nothing to a finite sum, so skipping them keeps
    // the result bit-identical.
    const int x0 = ax;
    const int x1 = width - ax;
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
        float* __restrict out = d + x0;
        const int n = x1 - x0;
        for (int x = 0; x < n; ++x) {
            out[x] = 0.0f;
        }
        for (int j = 0; j < kernelHeight; ++j) {
            const float* s = row(src, width, y + j - ay);
            for (int i = 0; i < kernelWidth; ++i) {
                const float k = kernel[j * kernelWidth + i];
                if (k == 0.0f) {
                    continue;
                }
                const float* __restrict in = s + (x0 + i - ax);
                for (int x = 0; x < n; ++x) {
                    out[x] += k * in[x];
                }
            }
        }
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
