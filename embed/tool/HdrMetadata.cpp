// HDR10 static metadata: side data in, encoder parameters and side data out.
#include "HdrMetadata.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "VideoFrameReader.h"

namespace quor {

namespace {

// Collects the mastering display and light level records from a stream's side data or a decoded
// frame into one HdrStaticMetadata, then gives them out as encoder parameter text or as side data
// on another stream. The first usable record of either kind is kept, so the source asked first
// takes precedence and later ones fill what is still missing.
void TakeMastering(const AVMasteringDisplayMetadata* from, HdrStaticMetadata& hdr)
{
    // Primaries and luminance must both be present, since MasteringText() prints them together. A
    // partial record is passed over, and a later source may still supply a full one.
    if (!hdr.hasMastering && from != nullptr && from->has_primaries != 0 && from->has_luminance != 0) {
        hdr.mastering = *from;
        hdr.hasMastering = true;
    }
}

void TakeLightLevel(const AVContentLightMetadata* from, HdrStaticMetadata& hdr)
{
    if (!hdr.hasLightLevel && from != nullptr) {
        hdr.lightLevel = *from;
        hdr.hasLightLevel = true;
    }
}

// A rational in units of 1 / scale, rounded to the nearest.
int64_t Units(AVRational value, int64_t scale)
{
    // For example, 17/64 at scale 50000 is 13281.25 and gives 13281. A negative numerator or a
    // denominator that is not positive gives 0, which also keeps av_rescale() from a bad divisor.
    return value.den > 0 && value.num >= 0 ? av_rescale(value.num, scale, value.den) : 0;
}

// G, B, R (the encoders' order; FFmpeg keeps R, G, B), white point, then
// the largest and the smallest luminance.
std::string MasteringText(const AVMasteringDisplayMetadata& m)
{
    // One chromaticity step is 0.00002 and one luminance step 0.0001 cd/m2, so a green x of 0.265
    // prints as 13250 and a peak of 1000 cd/m2 as 10000000.
    constexpr int64_t kChroma = 50000;
    constexpr int64_t kLuma = 10000;
    char text[160];
    snprintf(text, sizeof(text),
             "G(%" PRId64 ",%" PRId64 ")B(%" PRId64 ",%" PRId64 ")R(%" PRId64 ",%" PRId64 ")WP(%" PRId64
             ",%" PRId64 ")L(%" PRId64 ",%" PRId64 ")",
             Units(m.display_primaries[1][0], kChroma), Units(m.display_primaries[1][1], kChroma),
             Units(m.display_primaries[2][0], kChroma), Units(m.display_primaries[2][1], kChroma),
             Units(m.display_primaries[0][0], kChroma), Units(m.display_primaries[0][1], kChroma),
             Units(m.white_point[0], kChroma), Units(m.white_point[1], kChroma),
             Units(m.max_luminance, kLuma), Units(m.min_luminance, kLuma));
    return text;
}

std::string Params(const HdrStaticMetadata& hdr, const char* masteringName, const char* lightName)
{
    std::string params;
    if (hdr.hasMastering) {
        // Either part brings its own leading colon, so the text can continue a colon-separated
        // list; a light level of 1000 and 400 under "max-cll" gives ":max-cll=1000,400". With
        // neither record the result is empty.
        params += std::string(":") + masteringName + "=" + MasteringText(hdr.mastering);
    }
    if (hdr.hasLightLevel) {
        params += std::string(":") + lightName + "=" + std::to_string(hdr.lightLevel.MaxCLL) + "," +
                  std::to_string(hdr.lightLevel.MaxFALL);
    }
    return params;
}

bool HasSideData(const AVStream* stream, AVPacketSideDataType type)
{
    for (int s = 0; s < stream->nb_side_data; ++s) {
        if (stream->side_data[s].type == type) {
            return true;
        }
    }
    return false;
}

bool AddSideData(AVStream* stream, AVPacketSideDataType type, const void* data, size_t size)
{
    // An entry of this type that the stream already has is left as it is and counts as success.
    if (HasSideData(stream, type)) {
        return true;
    }
    // The stream owns this buffer, so the caller's data need not outlive the call.
    uint8_t* copy = av_stream_new_side_data(stream, type, size);
    if (copy == nullptr) {
        return false;
    }
    std::memcpy(copy, data, size);
    return true;
}

}  // namespace

void hdr_from_stream(const AVStream* stream, HdrStaticMetadata& hdr)
{
    for (int s = 0; s < stream->nb_side_data; ++s) {
        const AVPacketSideData& side = stream->side_data[s];
        // A shorter payload is skipped, since copying the whole struct would read past its end.
        if (side.type == AV_PKT_DATA_MASTERING_DISPLAY_METADATA &&
            side.size >= sizeof(AVMasteringDisplayMetadata)) {
            TakeMastering(reinterpret_cast<const AVMasteringDisplayMetadata*>(side.data), hdr);
        } else if (side.type == AV_PKT_DATA_CONTENT_LIGHT_LEVEL &&
                   side.size >= sizeof(AVContentLightMetadata)) {
            TakeLightLevel(reinterpret_cast<const AVContentLightMetadata*>(side.data), hdr);
        }
    }
}

void hdr_from_frame(const AVFrame* frame, HdrStaticMetadata& hdr)
{
    if (const AVFrameSideData* side = av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
        side != nullptr && side->size >= sizeof(AVMasteringDisplayMetadata)) {
        TakeMastering(reinterpret_cast<const AVMasteringDisplayMetadata*>(side->data), hdr);
    }
    if (const AVFrameSideData* side = av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
        side != nullptr && side->size >= sizeof(AVContentLightMetadata)) {
        TakeLightLevel(reinterpret_cast<const AVContentLightMetadata*>(side->data), hdr);
    }
}

bool hdr_from_first_frame(const std::string& path, int index, HdrStaticMetadata& hdr)
{
    // A reader of its own leaves the position of a reader the caller may have open unchanged.
    VideoFrameReader reader;
    if (reader.open(path) != InputStatus::Ok) {
        return false;
    }
    FramePtr frame = MakeFrame();
    if (!frame) {
        return false;
    }
    int stream = -1;
    while (reader.next(frame.get(), &stream) == VideoFrameReader::Next::Frame) {
        // Frames of other streams are dropped on the way. True means that a frame of this stream
        // was reached, not that it carried metadata, so the has flags still need checking.
        if (stream == index) {
            hdr_from_frame(frame.get(), hdr);
            return true;
        }
    }
    return false;
}

std::string hdr_x265_params(const HdrStaticMetadata& hdr)
{
    return Params(hdr, "master-display", "max-cll");
}

std::string hdr_x264_params(const HdrStaticMetadata& hdr)
{
    return Params(hdr, "mastering-display", "cll");
}

bool hdr_to_stream(const HdrStaticMetadata& hdr, AVStream* stream)
{
    // A missing record counts as done. If adding the mastering record fails, the light level is
    // not tried.
    return (!hdr.hasMastering || AddSideData(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &hdr.mastering,
                                             sizeof(hdr.mastering))) &&
           (!hdr.hasLightLevel ||
            AddSideData(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &hdr.lightLevel, sizeof(hdr.lightLevel)));
}

}  // namespace quor
