// Where the reader's working grids lie in a copy's frames: the part of the
// frame that is resampled, its pitch, and the warp of a grid onto the
// pattern's fold for one placement of the marked region.
#pragma once

#include "detect/internal/ReaderKernels.h"

namespace quor::reader {

// The embedder's region of interest: 3/8 of the width and 2/3 of the height,
// four elements each way.
inline constexpr double kElementOfWidth = 0.09375;
inline constexpr double kElementOfHeight = 1.0 / 6.0;
// The scales the centred part of the geometry search tries (the usual
// copies: crops, letter-box, rescaling), on its own fine grid.
inline constexpr double kMinScale = 0.85;
inline constexpr double kMaxScale = 1.45;
inline constexpr double kScaleStep = 1.02;
// Residual pixels per element at scale 1 (never finer than the copy's own).
inline constexpr double kResidualElement = 48.0;
// The smallest grid side worth reading.
inline constexpr int kMinUsable = 32;

// The largest even length <= n whose prime factors are 2, 3, 5 and 7.
int NiceLength(int n);

// Where the residual grid lies in frames of one size.
struct Layout {
    int width = 0;
    int height = 0;
    double pitch = 1;  // copy pixels per residual pixel
    int gridW = 0;
    int gridH = 0;
    double startX = 0;  // copy coordinates of the grid's top-left corner
    double startY = 0;
    int subX = 0;  // the copied part of the plane
    int subY = 0;
    int subW = 0;
    int subH = 0;
    AreaAxis xAxis;  // relative to the copied part
    AreaAxis yAxis;
};

// The grid over the part of a width x height frame within half sizes
// (halfW, halfH) of the point (cx, cy), at `pitch` copy pixels per grid
// pixel; false when that leaves too little.
bool MakeLayout(int width, int height, double pitch, double cx, double cy, double halfW, double halfH,
                Layout& layout);

// The search layout: the whole frame (the mark can lie anywhere in it).
bool MakeSearchLayout(int width, int height, Layout& layout);

// The fine layout of the second look at a copy (FitSmallGeometry): the
// whole frame at kFinePitch copy pixels per grid pixel, or coarser where
// that grid would hold more than kFinePixels (its units' memory: 25 units
// of 3.7 MB): 1 at 1280x720, 1.5 at 1920x1080. Its grid then holds the
// same pixels per element of the frame's nominal region at every size.
// Only for copies whose search layout is coarser than their pixels (wider
// than 512: the detail a shrunk mark keeps after a re-encode lies near the
// copy's pixel, and such a layout and its interpolation lose it) and
// coarser than the fine one; false for others, which keep the search
// layout alone.
inline constexpr double kFinePitch = 0.5;
inline constexpr double kFinePixels = 1280.0 * 720.0;
bool MakeFineLayout(int width, int height, const Layout& search, Layout& fine);

// Element sizes in copy pixels, the marked region's centre offset and its
// rotation (radians; > 0 turns the picture clockwise on the screen, y
// pointing down): the working grid's axes run along the rotated element
// sides. perspectiveX, perspectiveY: the projective terms of a copy filmed
// at an angle (AffineMap's px, py; 0 for a flat copy): the relative change
// of the element sizes from the region's centre to its edge along either
// axis is about half of them.
struct Placement {
    double elementX = 0;
    double elementY = 0;
    double dx = 0;
    double dy = 0;
    double rotation = 0;
    double perspectiveX = 0;
    double perspectiveY = 0;
    // Whether it is read by a general warp (else the separable one).
    bool general() const { return rotation != 0.0 || perspectiveX != 0.0 || perspectiveY != 0.0; }
};

// The nominal placement: the embedder's region, centred, at scale 1.
Placement NominalPlacement(const Layout& layout);

struct Warp {
    WarpAxis x;
    WarpAxis y;
};

// The separable warp of a placement that is not general() (its rotation
// and perspective are ignored).
Warp MakeWarp(const Layout& layout, const Placement& place);

// The map of the kRegion grid centred on the placement (any rotation and
// perspective); with neither it samples where MakeWarp does.
AffineMap MakeAffineMap(const Layout& layout, const Placement& place);

// The copy-pixel offset of the model point (a, b) (working pixels from the
// region's centre) under the placement's scale and rotation.
void ModelOffset(const Placement& place, double a, double b, double& x, double& y);

// The half sizes of the placement's rotated region (copy pixels), with its
// perspective's widest extent.
void RegionHalfSizes(const Placement& place, double& halfW, double& halfH);

}  // namespace quor::reader
