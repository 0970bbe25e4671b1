// The reader's working grids and warps.
#include "detect/internal/ReaderLayout.h"

#include <algorithm>
#include <cmath>

namespace quor::reader {

// Largest even length not above n whose prime factors are all 2, 3, 5 or 7, or 0 when n is below
// 2. For n = 23 it rejects 22 = 2 * 11 and returns 20.
int NiceLength(int n)
{
    for (int m = n - n % 2; m >= 2; m -= 2) {
        int rest = m;
        for (const int p : {2, 3, 5, 7}) {
            while (rest % p == 0) {
                rest /= p;
            }
        }
        if (rest == 1) {
            return m;
        }
    }
    return 0;
}

// Clips the window to the image, then fits a grid of square cells, `pitch` copy pixels wide,
// inside it. `pitch` must be positive. On false the layout may be partly filled.
bool MakeLayout(int width, int height, double pitch, double cx, double cy, double halfW, double halfH,
                Layout& layout)
{
    layout.width = width;
    layout.height = height;
    layout.pitch = pitch;
    const double x0 = std::max(0.0, cx - halfW);
    const double x1 = std::min(static_cast<double>(width), cx + halfW);
    const double y0 = std::max(0.0, cy - halfH);
    const double y1 = std::min(static_cast<double>(height), cy + halfH);
    if (!(x1 > x0) || !(y1 > y0)) {
        return false;
    }
    layout.gridW = NiceLength(static_cast<int>((x1 - x0) / pitch));
    layout.gridH = NiceLength(static_cast<int>((y1 - y0) / pitch));
    if (layout.gridW < kMinUsable || layout.gridH < kMinUsable) {
        return false;
    }
    // Rounding the grid down leaves slack, split evenly here: a window 0..1000 at pitch 3 gives
    // 333 cells, cut to 324, so the grid spans 972 pixels and starts at 14.
    layout.startX = (x0 + x1 - layout.gridW * pitch) / 2.0;
    layout.startY = (y0 + y1 - layout.gridH * pitch) / 2.0;
    // The crop is rounded outwards to whole pixels so that partly covered edge pixels still count.
    layout.subX = std::max(0, static_cast<int>(std::floor(layout.startX)));
    layout.subY = std::max(0, static_cast<int>(std::floor(layout.startY)));
    const int endX = std::min(width, static_cast<int>(std::ceil(layout.startX + layout.gridW * pitch)));
    const int endY = std::min(height, static_cast<int>(std::ceil(layout.startY + layout.gridH * pitch)));
    layout.subW = endX - layout.subX;
    layout.subH = endY - layout.subY;
    if (layout.subW <= 0 || layout.subH <= 0) {
        return false;
    }
    // The starts are relative to the crop, so these axes index from pixel (subX, subY), not from
    // the image's corner.
    layout.xAxis = MakeAreaAxis(layout.subW, layout.gridW, layout.startX - layout.subX, pitch);
    layout.yAxis = MakeAreaAxis(layout.subH, layout.gridH, layout.startY - layout.subY, pitch);
    return true;
}

bool MakeSearchLayout(int width, int height, Layout& layout)
{
    // One nominal element spans kResidualElement cells; the floor of 1 prevents upsampling.
    const double pitch = std::max(1.0, kElementOfWidth * width / kResidualElement);
    return MakeLayout(width, height, pitch, width / 2.0, height / 2.0, width / 2.0, height / 2.0, layout);
}

bool MakeFineLayout(int width, int height, const Layout& search, Layout& fine)
{
    const double pixels = static_cast<double>(width) * static_cast<double>(height);
    // The square root keeps the grid to about kFinePixels cells, however large the image.
    const double pitch = std::max(kFinePitch, std::sqrt(pixels / kFinePixels));
    // A fine grid is made only where it would be finer than the search grid.
    if (search.pitch <= 1.0 || pitch >= search.pitch) {
        return false;
    }
    return MakeLayout(width, height, pitch, width / 2.0, height / 2.0, width / 2.0, height / 2.0, fine);
}

Placement NominalPlacement(const Layout& layout)
{
    return {kElementOfWidth * layout.width, kElementOfHeight * layout.height, 0.0, 0.0};
}

// Separable form: rotation and perspective are ignored, so a placement with either needs
// MakeAffineMap.
Warp MakeWarp(const Layout& layout, const Placement& place)
{
    return {
        MakeWarpAxis(layout.gridW, layout.startX, layout.pitch, layout.width / 2.0, place.dx, place.elementX),
        MakeWarpAxis(layout.gridH, layout.startY, layout.pitch, layout.height / 2.0, place.dy,
                     place.elementY)};
}

AffineMap MakeAffineMap(const Layout& layout, const Placement& place)
{
    // a0, b0 and side keep their defaults, so the map covers the whole region.
    AffineMap map;
    map.centreX = layout.width / 2.0 + place.dx;
    map.centreY = layout.height / 2.0 + place.dy;
    map.ex = place.elementX;
    map.ey = place.elementY;
    map.cosine = place.rotation == 0.0 ? 1.0 : std::cos(place.rotation);
    map.sine = place.rotation == 0.0 ? 0.0 : std::sin(place.rotation);
    map.startX = layout.startX;
    map.startY = layout.startY;
    map.pitch = layout.pitch;
    map.px = place.perspectiveX;
    map.py = place.perspectiveY;
    return map;
}

// Offset from the placement's centre, perspective left out. Unrotated, a = 48, b = 0 gives x =
// elementX.
void ModelOffset(const Placement& place, double a, double b, double& x, double& y)
{
    const double c = std::cos(place.rotation);
    const double s = std::sin(place.rotation);
    x = (a * place.elementX * c - b * place.elementY * s) / kElement;
    y = (a * place.elementX * s + b * place.elementY * c) / kElement;
}

// Half sides of the upright box around the turned region, which reaches two elements each way: 100
// x 60 elements turned a quarter give 120 x 200.
void RegionHalfSizes(const Placement& place, double& halfW, double& halfH)
{
    const double c = std::fabs(std::cos(place.rotation));
    const double s = std::fabs(std::sin(place.rotation));
    halfW = 2.0 * (place.elementX * c + place.elementY * s);
    halfH = 2.0 * (place.elementX * s + place.elementY * c);
    // A corner lies 1 / w out, w = 1 - (|px| + |py|) / 2 at the nearest.
    const double w = 1.0 - (std::fabs(place.perspectiveX) + std::fabs(place.perspectiveY)) / 2.0;
    // With perspectiveX = 0.2 alone, w = 0.9 and a half side of 180 grows to 200. When w is not
    // positive the sizes stay unscaled.
    if (w < 1.0 && w > 0.0) {
        halfW /= w;
        halfH /= w;
    }
}

}  // namespace quor::reader
