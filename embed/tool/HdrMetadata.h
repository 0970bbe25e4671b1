// HDR10 static metadata of the marked video: where it comes from (the
// input stream's side data, else the first decoded frame's), what the
// encoders are told of it and what the output streams carry.
#pragma once

#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mastering_display_metadata.h>
}

namespace quor {

struct HdrStaticMetadata {
    bool hasMastering = false;  // primaries, white point and luminances all known
    AVMasteringDisplayMetadata mastering{};
    bool hasLightLevel = false;
    AVContentLightMetadata lightLevel{};
};

// Takes what the side data of `stream` (or `frame`) holds and `hdr` still
// lacks; a mastering display without both its primaries and its
// luminances is not taken.
void hdr_from_stream(const AVStream* stream, HdrStaticMetadata& hdr);
void hdr_from_frame(const AVFrame* frame, HdrStaticMetadata& hdr);

// Reads `path` up to the first decoded frame of video stream `index` and
// takes its side data. False when no frame could be read (the reason has
// been printed).
bool hdr_from_first_frame(const std::string& path, int index, HdrStaticMetadata& hdr);

// The encoder parameters that write the metadata into the stream's SEI, to
// be appended to the x265-params ("master-display=G(x,y)B(x,y)R(x,y)WP(x,y)
// L(max,min):max-cll=max,average") or x264-params ("mastering-display=...:
// cll=..."): chromaticities in 0.00002 and luminances in 0.0001 cd/m2.
// Empty without metadata, else starting with ':'.
std::string hdr_x265_params(const HdrStaticMetadata& hdr);
std::string hdr_x264_params(const HdrStaticMetadata& hdr);

// Gives `stream` the side data of `hdr` that it does not have yet, so that
// the muxer describes the video in the container too. False when memory
// ran out.
bool hdr_to_stream(const HdrStaticMetadata& hdr, AVStream* stream);

}  // namespace quor
