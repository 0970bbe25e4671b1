// In-place rotation of a float image about its centre.
#include "markwel/IppRotate.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "primitives/AffineWarp.h"
#include "primitives/VectorOps.h"

namespace quor {

namespace {

// Exact values at multiples of 90 degrees, so that quarter turns move pixels
// onto pixels without any interpolation.
void sinCos(int degree, double& s, double& c)
{
    if (degree % 90 == 0) {
        static constexpr double kSin[4] = {0.0, 1.0, 0.0, -1.0};
        static constexpr double kCos[4] = {1.0, 0.0, -1.0, 0.0};
        const int quarter = ((degree / 90) % 4 + 4) % 4;
        s = kSin[quarter];
        c = kCos[quarter];
        return;
    }
    const double radians = static_cast<double>(degree) * std::numbers::pi / 180.0;
    s = std::sin(radians);
    c = std::cos(radians);
}

}  // namespace

IppRotate::IppRotate() = default;

IppRotate::~IppRotate() = default;

bool IppRotate::rotate(float* image, const Size& size, int degree)
{
    if (size.width <= 0 || size.height <= 0 || image == nullptr) {
        Log(LogLevel::Error, "%s ImageBuffer::illegal parameter\n", kErrorMarker);
        Log(LogLevel::Error, "%s tmp buffer alloc fail\n", kErrorMarker);
        return false;
    }
    const double cx = size.width / 2.0 - 0.5;
    const double cy = size.height / 2.0 - 0.5;
    double s = 0.0;
    double c = 1.0;
    sinCos(degree, s, c);
    // x' = c x + s y + xShift, y' = -s x + c y + yShift, turning about the
    // centre (cx, cy).
    const double xShift = cx - cx * c - cy * s;
    const double yShift = cy + cx * s - cy * c;
    const double forward[6] = {c, s, xShift, -s, c, yShift};
    const int n = size.width * size.height;
    std::vector<float> copy(static_cast<size_t>(n));
    prim::copy(image, copy.data(), n);
    return prim::WarpAffineLinear(copy.data(), image, size.width, size.height, forward);
}

}  // namespace quor
