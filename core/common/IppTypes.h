// Image geometry and resampling selectors in the vocabulary of the resize and
// filter engines (the numbering is fixed; callers pass these values on).
#pragma once

#include <cstdint>

namespace quor {

struct IppiSize {
    int32_t width;
    int32_t height;
};

struct IppiRect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

inline bool operator==(const IppiSize& a, const IppiSize& b)
{
    return a.width == b.width && a.height == b.height;
}
inline bool operator!=(const IppiSize& a, const IppiSize& b)
{
    return !(a == b);
}

enum IppiInterpolationType : int32_t {
    ippNearest = 1,
    ippLinear = 2,
    ippCubic = 6,
    ippSuper = 8,
    ippLanczos = 16,
};

// The largest value pictures of each sample type are rounded back to after
// weighting (float samples are not rounded): 8-bit bytes, and 10-bit samples
// in 16-bit words.
template <typename Sample>
inline constexpr int kSampleMax = 0;
template <>
inline constexpr int kSampleMax<uint8_t> = 255;
template <>
inline constexpr int kSampleMax<uint16_t> = 1023;

enum IppiBorderType : int32_t {
    ippBorderRepl = 1,
    ippBorderConst = 6,
};

}  // namespace quor
