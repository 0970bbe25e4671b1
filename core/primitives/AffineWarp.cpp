// Bilinear affine warp of a float image.
#include "primitives/AffineWarp.h"

#include <cmath>
#include <cstddef>

namespace quor::prim {

namespace {

// Takes any coordinates: the bounds test runs before the index is formed, so the warp can ask for
// neighbours at -1 or at width.
float pixelOrZero(const float* src, int width, int height, long x, long y)
{
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return 0.0f;
    }
    return src[static_cast<ptrdiff_t>(y) * width + x];
}

}  // namespace

bool WarpAffineLinear(const float* src, float* dst, int width, int height, const double forward[6])
{
    const double a = forward[0];
    const double b = forward[1];
    const double c = forward[2];
    const double d = forward[3];
    const double e = forward[4];
    const double f = forward[5];
    const double det = a * e - b * d;
    // A NaN or overflowed determinant is refused like a zero one, before the first write to dst.
    if (det == 0.0 || !std::isfinite(det)) {
        return false;
    }
    for (int yd = 0; yd < height; ++yd) {
        for (int xd = 0; xd < width; ++xd) {
            // Undo the translation, then apply the inverse 2 x 2 matrix. With a = e = 2, b = d =
            // 0, c = 10, column 13 gives u = 3 and xs = 2 * 3 / 4 = 1.5.
            const double u = xd - c;
            const double v = yd - f;
            const double xs = (e * u - b * v) / det;
            const double ys = (a * v - d * u) / det;
            // Stays 0 if the range test fails, as it does for a NaN position; passing it also
            // bounds the casts to long.
            float value = 0.0f;
            // Positions a whole pixel or more outside the source are border.
            if (xs > -1.0 && ys > -1.0 && xs < width && ys < height) {
                // floor, not truncation: xs = -0.25 gives x0 = -1 and fx = 0.75, so column 0
                // weighs 0.75 and the edge fades into the border.
                const double fx0 = std::floor(xs);
                const double fy0 = std::floor(ys);
                const long x0 = static_cast<long>(fx0);
                const long y0 = static_cast<long>(fy0);
                const float fx = static_cast<float>(xs - fx0);
                const float fy = static_cast<float>(ys - fy0);
                const float top = (1.0f - fx) * pixelOrZero(src, width, height, x0, y0) +
                                  fx * pixelOrZero(src, width, height, x0 + 1, y0);
                const float bottom = (1.0f - fx) * pixelOrZero(src, width, height, x0, y0 + 1) +
                                     fx * pixelOrZero(src, width, height, x0 + 1, y0 + 1);
                value = (1.0f - fy) * top + fy * bottom;
            }
            dst[static_cast<ptrdiff_t>(yd) * width + xd] = value;
        }
    }
    return true;
}

}  // namespace quor::prim
