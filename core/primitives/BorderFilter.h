// Small-kernel convolution and cross dilation of float images, with the
// outside of the image either 0 or a repeat of the nearest edge pixel.
#pragma once

namespace quor::prim {

enum class Border {
    Zero,       // pixels outside the image count as 0
    Replicate,  // pixels outside repeat the nearest edge pixel
};

// dst(x, y) = sum over kernel rows j and columns i of
// kernel[j * kernelWidth + i] * s(x + i - kernelWidth / 2, y + j - kernelHeight / 2),
// the taps summed in row-major order. Kernel sizes are odd. Images are
// width x height floats with row step = width; src and dst must not overlap.
void convolve(const float* src, float* dst, int width, int height, const float* kernel, int kernelWidth,
              int kernelHeight, Border border);
// The same formula evaluated pixel by pixel; bit-identical to convolve() for
// finite input.
void convolveReference(const float* src, float* dst, int width, int height, const float* kernel,
                       int kernelWidth, int kernelHeight, Border border);

// Local variance with a 3 x 3 kernel: dst = M(s^2) - M(s)^2, M the
// convolution above, in one pass over the image. Bit-identical (for finite
// input) to the steps of localVarianceReference. src and dst must not
// overlap.
void localVariance3x3(const float* src, float* dst, int width, int height, const float* kernel,
                      Border border);
// The steps one by one: dst = s^2, a = M(dst), dst = M(s), b = dst^2,
// dst = a - b, with a and b of width x height floats.
void localVarianceReference(const float* src, float* dst, int width, int height, const float* kernel,
                            Border border, float* a, float* b);

// dst(x, y) = the largest of s(x, y) and its four edge neighbours.
void dilateCross(const float* src, float* dst, int width, int height, Border border);
void dilateCrossReference(const float* src, float* dst, int width, int height, Border border);

}  // namespace quor::prim
