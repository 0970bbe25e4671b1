// Bilinear affine warp of a float image, outside of the source 0.
#pragma once

namespace quor::prim {

// `forward` = [a, b, c, d, e, f] maps a source position (x, y) to the
// destination position (a x + b y + c, d x + e y + f); each destination
// pixel takes the bilinear sample of the source at the inverse-mapped
// position, with source pixels outside the image counting as 0. Integer
// positions are pixel centres. src and dst are width x height floats (row
// step = width) and must not overlap. False, with dst untouched, when the
// map is singular.
bool WarpAffineLinear(const float* src, float* dst, int width, int height, const double forward[6]);

}  // namespace quor::prim
