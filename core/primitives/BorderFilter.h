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
void convolveReference(const float* src, float* dst, int width, int height, const float* kernel, int kernelWidth,
                       int kernelHeight, Border border);

// dst(x, y) = the largest of s(x, y) and its four edge neighbours.
void dilateCross(const float* src, float* dst, int width, int height, Border border);
void dilateCrossReference(const float* src, float* dst, int width, int height, Border border);

}  // namespace quor::prim
