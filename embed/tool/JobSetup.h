// Pure helpers of the job setup: output names, path identity, the creation
// time, encoder profile look-up and the frame layouts the job accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

namespace quor {

// Splits `outputPath` at its last '.' (directories included) into
// base + "_0" + extension and base + "_1" + extension. Returns false when the
// name has no '.'.
bool make_output_names(const std::string& outputPath, std::string& name0, std::string& name1);

// True when the two names lead to the same file: the same device and inode
// when both exist, otherwise the same absolute, normalised path (symbolic
// links in existing parent directories resolved).
bool is_same_file(const std::string& a, const std::string& b);

// Writes the current UTC time as "%Y-%m-%dT%X.000000Z" into `buffer` after
// clearing it; does nothing when the buffer is shorter than 30 bytes.
void make_creation_time(char* buffer, size_t size);

// Looks for a named constant of the unit "profile" called `name` among the
// options of an encoder's private class. 0 and the constant's value when
// found, -1 otherwise (also for a null name).
int find_profile_value(const AVClass* privClass, const char* name, uint64_t* value);

// True for the layouts the marking handles: 8-bit planar YUV whose first
// plane is the luma, one byte per pixel, and no alpha; and 10- or 12-bit
// planar 4:2:0 or 4:2:2 YUV in little-endian 16-bit words.
bool is_supported_layout(AVPixelFormat format);
// Significant bits of the format's luma samples; 0 for an unknown format.
int luma_bit_depth(AVPixelFormat format);
// True when FFmpeg's default encoder of `codec` takes frames of `format`.
bool encoder_takes(AVCodecID codec, AVPixelFormat format);

}  // namespace quor
