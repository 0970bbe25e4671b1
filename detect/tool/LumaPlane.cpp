// Luma planes of every pixel format FFmpeg decodes to, as 8 bits.
#include "LumaPlane.h"

#include <algorithm>
#include <cstring>

#include "FfmpegHandles.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace quor {

// Run by m_sws whenever it lets go of a context it still holds, on reset as well as on
// destruction. The convert method therefore has to take the context out with release() before
// libswscale may free it.
void LumaConverter::SwsDeleter::operator()(SwsContext* context) const
{
    sws_freeContext(context);
}

LumaConverter::LumaConverter() = default;
LumaConverter::~LumaConverter() = default;

// The depth must be at least 8, or `down` turns negative and the shift is undefined; convert only
// passes 9 to 16. With 10 bits, `down` is 2 and `half` is 2: 1021 gives 1023 >> 2 = 255, while
// 1023 gives 1025 >> 2 = 256, which the clamp brings back to 255. Without the clamp the cast would
// wrap it to 0.
void to_8bit_luma(const uint8_t* words, int width, int depth, int shift, bool bigEndian, uint8_t* out)
{
    const unsigned mask = (1u << depth) - 1;
    const int down = depth - 8;
    const unsigned half = down > 0 ? 1u << (down - 1) : 0;
    for (int x = 0; x < width; ++x) {
        const unsigned lo = words[2 * x];
        const unsigned hi = words[2 * x + 1];
        const unsigned word = bigEndian ? (lo << 8) | hi : (hi << 8) | lo;
        // The shift comes before the mask because the sample may sit in the upper bits. With shift
        // 6 and depth 10, the word 0x4000 gives 256, which ends as 64 in 8 bits.
        const unsigned sample = (word >> shift) & mask;
        out[x] = static_cast<uint8_t>(std::min(255u, (sample + half) >> down));
    }
}

std::shared_ptr<const uint8_t> share_plane(const AVFrame& frame, const LumaView& view)
{
    // A view of the converter's m_buffer fails the pointer comparison, and so does a luma plane
    // that does not start at data[0]. The buf[0] test turns away frames that are not reference
    // counted, for which av_frame_ref would copy the pixels instead of sharing them.
    if (view.data == nullptr || view.data != frame.data[0] || frame.buf[0] == nullptr) {
        return nullptr;
    }
    FramePtr ref = MakeFrame();
    if (!ref || av_frame_ref(ref.get(), &frame) < 0 || ref->data[0] != view.data) {
        return nullptr;
    }
    const uint8_t* plane = ref->data[0];
    // The aliasing constructor: the result points at the plane but owns the frame reference, so
    // dropping its last copy unreferences the frame. `plane` is read beforehand because `ref` is
    // empty once moved from.
    return std::shared_ptr<const uint8_t>(std::shared_ptr<AVFrame>(std::move(ref)), plane);
}

bool LumaConverter::convert(const AVFrame& frame, LumaView& view, std::string& error)
{
    const auto format = static_cast<AVPixelFormat>(frame.format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (desc == nullptr || frame.width <= 0 || frame.height <= 0) {
        error = "decoded frame without a known pixel format or size";
        return false;
    }
    const int width = frame.width;
    const int height = frame.height;
    const size_t rowBytes = static_cast<size_t>(width);
    const bool yuvLike = (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL |
                                         AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_FLOAT)) == 0 &&
                         desc->nb_components >= 1;
    const AVComponentDescriptor& luma = desc->comp[0];

    if (yuvLike && luma.depth == 8 && luma.step == 1 && luma.shift == 0) {
        const uint8_t* plane = frame.data[luma.plane] + luma.offset;
        const int stride = frame.linesize[luma.plane];
        // FFmpeg marks bottom-up images with a negative linesize, which fails this test. Returning
        // such a plane as it is would break the rule that a view's stride is at least its width.
        if (stride >= width) {
            view = {plane, width, height, stride};
            return true;
        }
        // Bottom-up rows: copied into rows that go down.
        m_buffer.resize(rowBytes * static_cast<size_t>(height));
        // The offset is computed signed: with a stride of -1920, row 1 lies 1920 bytes before
        // `plane`. The copy comes out tightly packed, so the view's stride is the width.
        for (int y = 0; y < height; ++y) {
            std::memcpy(m_buffer.data() + rowBytes * static_cast<size_t>(y),
                        plane + static_cast<ptrdiff_t>(y) * stride, rowBytes);
        }
        view = {m_buffer.data(), width, height, width};
        return true;
    }

    m_buffer.resize(rowBytes * static_cast<size_t>(height));
    // A step of 2 means that neighbouring samples are neighbouring 16-bit words, and shift + depth
    // within 16 that each sample lies inside one word. to_8bit_luma relies on both.
    if (yuvLike && luma.depth > 8 && luma.depth <= 16 && luma.step == 2 && luma.shift + luma.depth <= 16) {
        const uint8_t* plane = frame.data[luma.plane] + luma.offset;
        const int stride = frame.linesize[luma.plane];
        const bool bigEndian = (desc->flags & AV_PIX_FMT_FLAG_BE) != 0;
        for (int y = 0; y < height; ++y) {
            to_8bit_luma(plane + static_cast<ptrdiff_t>(y) * stride, width, luma.depth, luma.shift, bigEndian,
                         m_buffer.data() + rowBytes * static_cast<size_t>(y));
        }
        view = {m_buffer.data(), width, height, width};
        return true;
    }

    // sws_getCachedContext either returns the context it is given or frees it and makes another,
    // so ownership is released first; keeping it in m_sws would free it twice. Frames of unchanged
    // size and format reuse the context.
    m_sws.reset(sws_getCachedContext(m_sws.release(), width, height, format, width, height, AV_PIX_FMT_GRAY8,
                                     SWS_POINT, nullptr, nullptr, nullptr));
    if (!m_sws) {
        error = std::string("no conversion to luma from pixel format ") + desc->name;
        return false;
    }
    uint8_t* planes[4] = {m_buffer.data(), nullptr, nullptr, nullptr};
    int strides[4] = {width, 0, 0, 0};
    // sws_scale returns the number of rows it wrote, so both an error code and a short output
    // count as failure.
    if (sws_scale(m_sws.get(), frame.data, frame.linesize, 0, height, planes, strides) != height) {
        error = std::string("conversion to luma failed from pixel format ") + desc->name;
        return false;
    }
    view = {m_buffer.data(), width, height, width};
    return true;
}

}  // namespace quor
