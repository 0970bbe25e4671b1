// Kernel tables and the border rule shared by the neighbourhood filters.
#include "markwel/IFilter.h"

#include <cstddef>
#include <cstdio>

#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "primitives/VectorOps.h"

namespace quor {

namespace {

// Coefficients sum to 1, so no divisor is ever applied.
constexpr float kCross3x3[9] = {0.0f, 0.2f, 0.0f, 0.2f, 0.2f, 0.2f, 0.0f, 0.2f, 0.0f};
// Shared by the 3 x 3 box and the 5 x 5 cross: both have nine non-zero taps (the cross has 5 + 5 -
// 1).
constexpr float kNinth = 1.0f / 9.0f;
constexpr float kCross5x5[25] = {
    0.0f,   0.0f,   kNinth, 0.0f,   0.0f,    //
    0.0f,   0.0f,   kNinth, 0.0f,   0.0f,    //
    kNinth, kNinth, kNinth, kNinth, kNinth,  //
    0.0f,   0.0f,   kNinth, 0.0f,   0.0f,    //
    0.0f,   0.0f,   kNinth, 0.0f,   0.0f,
};
constexpr float kBox3x3[9] = {kNinth, kNinth, kNinth, kNinth, kNinth, kNinth, kNinth, kNinth, kNinth};
// Outer product of (1, 2, 1) / 4 with itself: the centre is 2 x 2 / 16 = 0.25, a corner 1 / 16 =
// 0.0625.
constexpr float kBinomial3x3[9] = {0.0625f, 0.125f, 0.0625f, 0.125f, 0.25f, 0.125f, 0.0625f, 0.125f, 0.0625f};

}  // namespace

IFilter::IFilter()
    : m_kernelType(KernelCross3x3), m_kernelSize{0, 0}, m_kernel(nullptr), m_borderType(KernelBorderConstant)
{
    setKernel(KernelCross3x3);
}

IFilter::~IFilter() = default;

// Both base overloads report failure and leave the pixels alone; a derived filter overrides those
// it supports.
bool IFilter::filter(const float*, float*, const Size&)
{
    return false;
}

bool IFilter::filter(float*, const Size&)
{
    return false;
}

void IFilter::freeBuffer() {}

bool IFilter::setKernel(KernelType type)
{
    switch (type) {
        case KernelCross3x3:
            m_kernel = kCross3x3;
            break;
        case KernelCross5x5:
            m_kernel = kCross5x5;
            break;
        case KernelBox3x3:
            m_kernel = kBox3x3;
            break;
        case KernelBinomial3x3:
            m_kernel = kBinomial3x3;
            break;
        default:
            Log(LogLevel::Warning, "%s unknown kernel(%d), use default\n", kWarningMarker,
                static_cast<int>(type));
            // Replaces the unknown value before it is stored, so that type, size and table
            // describe the same kernel.
            type = KernelCross3x3;
            m_kernel = kCross3x3;
            break;
    }
    m_kernelType = type;
    // The size must match the table chosen above, since a reader of kernel() has only kernelSize()
    // to tell 9 coefficients from 25.
    m_kernelSize = type == KernelCross5x5 ? Size{5, 5} : Size{3, 3};
    return true;
}

// For a 5 x 5 kernel on an image 8 wide and 6 high, rows 0, 1, 4, 5 and columns 0, 1, 6, 7 are
// set, which leaves the inner 4 x 2 pixels. A 3 x 3 kernel loses one row or column per side.
void IFilter::fixBorder(float* data, const Size& size, const Size& kernelSize, KernelBorderType type,
                        float value)
{
    if (type != KernelBorderConstant || data == nullptr || size.width <= 0 || size.height <= 0) {
        return;
    }
    const int w = size.width;
    const int h = size.height;
    // Rows and columns are only touched when they exist: in an image smaller
    // than the band, the band simply covers everything.
    auto setRow = [&](int y) {
        if (y >= 0 && y < h) {
            float* row = data + static_cast<ptrdiff_t>(y) * w;
            for (int x = 0; x < w; ++x) {
                row[x] = value;
            }
        }
    };
    auto setColumn = [&](int x) {
        if (x >= 0 && x < w) {
            for (int y = 0; y < h; ++y) {
                data[static_cast<ptrdiff_t>(y) * w + x] = value;
            }
        }
    };
    // Rows and columns overlap at the corners, and in small images the first and last may
    // coincide; writing the same value twice changes nothing.
    setRow(0);
    setRow(h - 1);
    if (kernelSize.width > 4) {
        setRow(1);
        setRow(h - 2);
    }
    setColumn(0);
    setColumn(w - 1);
    if (kernelSize.height > 4) {
        setColumn(1);
        setColumn(w - 2);
    }
}

bool IFilter::filterThroughCopy(ImageBuffer& copy, float* data, const Size& size, const char* failure)
{
    // Returns before data is touched, so a failed preparation leaves the image as it was.
    if (!copy.prepare(size)) {
        if (failure != nullptr) {
            Log(LogLevel::Error, "%s %s\n", kErrorMarker, failure);
        }
        return false;
    }
    // A neighbourhood filter reads pixels around the one it writes; reading from the copy keeps
    // results already written to data out of later windows.
    prim::copy(data, copy.data(), copy.length());
    // Three arguments select the out-of-place overload, so an in-place override can call this
    // helper without calling itself again.
    return filter(static_cast<const float*>(copy.data()), data, size);
}

}  // namespace quor
