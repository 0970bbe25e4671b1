// The 8-bit luma plane of a decoded frame, for the mark reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

struct SwsContext;

namespace quor {

struct LumaView {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes from one row to the next, >= width
};

// Turns decoded frames into 8-bit luma planes:
// - 8-bit YUV and grey formats whose luma is a plane of its own (yuv420p,
//   yuvj420p, yuv444p, nv12, gray, ...): the frame's own plane, no copy;
// - YUV and grey formats of 9 to 16 bits whose luma samples are 16-bit
//   words of a plane (yuv420p10le, yuv422p12be, p010, ...): each sample
//   rounded to 8 bits here (to_8bit_luma);
// - everything else (RGB, palettes, packed YUV such as yuyv422): libswscale's
//   conversion to GRAY8.
// A view stays valid until the next call or the frame's release.
class LumaConverter {
public:
    LumaConverter();
    ~LumaConverter();
    LumaConverter(const LumaConverter&) = delete;
    LumaConverter& operator=(const LumaConverter&) = delete;

    bool convert(const AVFrame& frame, LumaView& view, std::string& error);

private:
    struct SwsDeleter {
        void operator()(SwsContext* context) const;
    };
    std::vector<uint8_t> m_buffer;
    std::unique_ptr<SwsContext, SwsDeleter> m_sws;
};

// The view's plane shared with the reader that keeps it: a new reference to
// `frame`'s buffers, which holds the plane while the reference lives, where
// the view is the frame's own plane; null where it is not (a converted plane
// is the converter's until its next call) or no reference could be made.
std::shared_ptr<const uint8_t> share_plane(const AVFrame& frame, const LumaView& view);

// One row of `width` luma samples stored as 16-bit words (little- or
// big-endian `bytes`, the sample in bits shift .. shift + depth - 1) to 8
// bits, rounding half up and saturating at 255.
void to_8bit_luma(const uint8_t* words, int width, int depth, int shift, bool bigEndian, uint8_t* out);

}  // namespace quor
