// HLS and DASH text of a packaged title.
#include "Manifest.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace quor {

namespace {

// Writes the HLS playlists and the DASH manifest of a packaged title, and derives RFC 6381 style
// codec strings from a stream's configuration bytes. The manifests are put together from TrackInfo
// alone: its segment list yields durations, bit rates and the timeline, with ticks turned into
// seconds through the track's time base. Both formats draw on the same helpers for bit rates and
// HDR signalling, so a change there shows in both. No state is kept between calls, and numbers
// that need a fixed format pass through this helper, which holds at most 255 characters.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...)
{
    char text[256];
    va_list values;
    va_start(values, pattern);
    const int length = std::vsnprintf(text, sizeof(text), pattern, values);
    va_end(values);
    // vsnprintf returns the length it wanted to write, or a negative value on error. The clamp
    // turns an error into an empty string and, say, 300 into the 255 characters really stored.
    return std::string(text, static_cast<size_t>(std::clamp(length, 0, static_cast<int>(sizeof(text)) - 1)));
}

std::string avc_string(const std::vector<uint8_t>& config)
{
    // avcC: version, profile, profile compatibility, level.
    if (config.size() < 4 || config[0] != 1) {
        // Extradata in start-code form begins with a zero byte, so it fails the version test and
        // gives an empty string.
        return "";
    }
    // Profile, compatibility and level bytes 0x64, 0x00, 0x28 give "avc1.640028"; the two-digit
    // padding keeps the zero byte visible.
    return format("avc1.%02x%02x%02x", config[1], config[2], config[3]);
}

std::string hevc_string(const std::vector<uint8_t>& config)
{
    // hvcC: version, space(2) tier(1) profile(5), 32 compatibility flags,
    // 48 constraint flags, level.
    if (config.size() < 13 || config[0] != 1) {
        // The level is at index 12, so 13 bytes are the least that can be read below.
        return "";
    }
    // The first byte after the version packs three values: 0x22 means space 0, high tier and
    // profile 2.
    const unsigned space = config[1] >> 6;
    const bool highTier = (config[1] & 0x20) != 0;
    const unsigned profile = config[1] & 0x1F;
    uint32_t compatibility = 0;
    for (int k = 0; k < 4; ++k) {
        compatibility = (compatibility << 8) | config[2 + static_cast<size_t>(k)];
    }
    // The flags go in reverse bit order, in hexadecimal without leading zeros.
    uint32_t reversed = 0;
    // Compatibility flags 0x60000000 have bits 30 and 29 set; mirrored these are bits 1 and 2,
    // printed as 6.
    for (int bit = 0; bit < 32; ++bit) {
        reversed |= ((compatibility >> bit) & 1U) << (31 - bit);
    }
    // The same sample entry name that CmafWriter sets as the codec tag for HEVC; the two have to
    // agree.
    std::string text = "hvc1.";
    // Spaces 1 to 3 become the letters A to C in front of the profile number; space 0 has no
    // letter.
    if (space > 0) {
        text += static_cast<char>('A' + space - 1);
    }
    text += format("%u.%X.%c%u", profile, reversed, highTier ? 'H' : 'L', static_cast<unsigned>(config[12]));
    // Constraint bytes, trailing zero bytes left out.
    size_t last = 6;
    // `last` ends as the number of constraint bytes to print, 0 if all six are zero. B0 followed
    // by five zeros gives just ".B0", while a zero between non-zero bytes stays as ".0". With
    // profile 2, flags 0x20000000, main tier and level byte 150 the whole string is
    // "hvc1.2.4.L150.B0".
    while (last > 0 && config[6 + last - 1] == 0) {
        --last;
    }
    for (size_t k = 0; k < last; ++k) {
        text += format(".%X", static_cast<unsigned>(config[6 + k]));
    }
    return text;
}

std::string aac_string(const std::vector<uint8_t>& config)
{
    unsigned objectType = 2;  // AAC LC when there is no AudioSpecificConfig
    if (!config.empty()) {
        // The object type is the top five bits: a first byte of 0x12 gives 2.
        objectType = config[0] >> 3;
        // 31 is an escape: the real type is 32 plus the next six bits, three from each byte. 0xF9
        // 0x40 gives 32 + 10 = 42.
        if (objectType == 31 && config.size() >= 2) {
            objectType = 32 + (((config[0] & 7U) << 3) | (config[1] >> 5U));
        }
    }
    return format("mp4a.40.%u", objectType);
}

constexpr int kTransferPq = 16;   // SMPTE ST 2084
constexpr int kTransferHlg = 18;  // ARIB STD-B67

// HLS's VIDEO-RANGE of an HDR transfer, empty for any other.
std::string video_range(const TrackInfo& track)
{
    // The empty result serves as the test for "not HDR" in dash_colour and in the master playlist.
    switch (track.transferCharacteristics) {
        case kTransferPq:
            return "PQ";
        case kTransferHlg:
            return "HLG";
        default:
            return "";
    }
}

// DASH's colour descriptors of an HDR rendition: primaries, transfer and
// matrix as their code points, each one that the stream states.
std::string dash_colour(const TrackInfo& track, const std::string& indent)
{
    // A track without an HDR transfer gets no descriptors, even when its primaries and matrix are
    // known.
    if (video_range(track).empty()) {
        return "";
    }
    std::string text;
    const std::pair<const char*, int> properties[] = {
        {"ColourPrimaries", track.colourPrimaries},
        {"TransferCharacteristics", track.transferCharacteristics},
        {"MatrixCoefficients", track.matrixCoefficients}};
    for (const auto& [name, value] : properties) {
        if (value > 0) {
            text += indent + "<SupplementalProperty schemeIdUri=\"urn:mpeg:mpegB:cicp:" + name +
                    "\" value=\"" + std::to_string(value) + "\"/>\n";
        }
    }
    return text;
}

std::string seconds_text(double seconds)
{
    return format("%.6f", seconds);
}

std::string iso_duration(double seconds)
{
    // Whole seconds are not split into hours and minutes: 5400.5 becomes "PT5400.500S".
    return format("PT%.3fS", seconds);
}

// Starts from 1, so an empty track or one of very short segments still states a positive target.
int target_duration(const TrackInfo& track)
{
    // Every EXTINF rounded to the nearest integer must stay within it.
    int64_t target = 1;
    for (const SegmentTiming& segment : track.segments) {
        // llround rounds halves away from zero: 2.002 seconds count as 2 and 2.5 as 3.
        target = std::max(target, static_cast<int64_t>(std::llround(track.seconds(segment.duration))));
    }
    return static_cast<int>(target);
}

// SegmentTemplate with a SegmentTimeline; runs of equal durations collapse
// into one S element with a repeat count. $Number$ counts the S entries on
// from startNumber, so the packager keeps segment numbers consecutive.
std::string segment_template(const TrackInfo& track, const std::string& indent)
{
    // Only the denominator of the time base is written as the timescale, while times below are raw
    // ticks, so the numerator has to be 1 for the timeline to be right.
    std::string text = indent + "<SegmentTemplate timescale=\"" + std::to_string(track.timeBase.den) +
                       "\" presentationTimeOffset=\"" + std::to_string(track.presentationOffset) +
                       "\" initialization=\"" + track.folder + "/init.mp4\" media=\"" + track.folder +
                       "/seg_$Number$.m4s\" startNumber=\"" +
                       std::to_string(track.segments.empty() ? 0 : track.segments.front().number) + "\">\n";
    text += indent + "  <SegmentTimeline>\n";
    size_t k = 0;
    // No ordinary start equals -1, so the first S element states its time even when that is 0.
    int64_t expected = -1;
    while (k < track.segments.size()) {
        const SegmentTiming& first = track.segments[k];
        size_t repeat = 0;
        while (k + repeat + 1 < track.segments.size()) {
            const SegmentTiming& previous = track.segments[k + repeat];
            const SegmentTiming& following = track.segments[k + repeat + 1];
            // A repeat count can stand only for segments that are equally long, follow on without
            // a gap and have consecutive numbers; anything else starts a new S element.
            if (following.duration != first.duration || following.number != previous.number + 1 ||
                following.start != previous.start + previous.duration) {
                break;
            }
            ++repeat;
        }
        text += indent + "    <S";
        // Without t an element starts where the previous one ended, so t is written only at the
        // start or after a gap or overlap.
        if (first.start != expected) {
            text += " t=\"" + std::to_string(first.start) + "\"";
        }
        text += " d=\"" + std::to_string(first.duration) + "\"";
        if (repeat > 0) {
            // r counts the repeats after the first segment. Durations 100, 100, 100, 80 from 0
            // give t="0" d="100" r="2", then d="80".
            text += " r=\"" + std::to_string(repeat) + "\"";
        }
        text += "/>\n";
        const SegmentTiming& last = track.segments[k + repeat];
        expected = last.start + last.duration;
        // Skips the whole run, at least one segment, so the loop ends.
        k += repeat + 1;
    }
    text += indent + "  </SegmentTimeline>\n";
    text += indent + "</SegmentTemplate>\n";
    return text;
}

double frame_rate(const TrackInfo& track)
{
    // A rate with a zero denominator is reported as 0 instead of being divided.
    return track.frameRate.den != 0 ? av_q2d(track.frameRate) : 0.0;
}

}  // namespace

double TrackInfo::seconds(int64_t ticks) const
{
    // 180000 ticks in a time base of 1/90000 are 2 seconds.
    return static_cast<double>(ticks) * av_q2d(timeBase);
}

uint64_t TrackInfo::peakBitRate() const
{
    double peak = 0;
    for (const SegmentTiming& segment : segments) {
        const double duration = seconds(segment.duration);
        // Segments without a positive duration have no rate and are passed over, which also avoids
        // dividing by zero.
        if (duration > 0) {
            peak = std::max(peak, static_cast<double>(segment.bytes) * 8.0 / duration);
        }
    }
    // Rounded up so that the stated peak is not below the measured one. A segment of 500000 bytes
    // over 2 seconds gives 2000000 bits per second.
    return static_cast<uint64_t>(std::ceil(peak));
}

// Divides total bits by total time, so long segments weigh more than short ones. 500000 bytes in 2
// seconds and 100000 in 1 second give 1600000, where the mean of the two rates would be 1400000. A
// track without duration gives 0.
uint64_t TrackInfo::averageBitRate() const
{
    uint64_t bytes = 0;
    int64_t ticks = 0;
    for (const SegmentTiming& segment : segments) {
        bytes += segment.bytes;
        ticks += segment.duration;
    }
    const double duration = seconds(ticks);
    return duration > 0 ? static_cast<uint64_t>(std::ceil(static_cast<double>(bytes) * 8.0 / duration)) : 0;
}

std::string codec_string(const AVCodecParameters* parameters)
{
    // Copied into a vector so that the helpers can check its size; a stream without extradata
    // gives an empty one, which only the AAC helper turns into a codec string.
    const std::vector<uint8_t> config(parameters->extradata,
                                      parameters->extradata + parameters->extradata_size);
    switch (parameters->codec_id) {
        case AV_CODEC_ID_H264:
            return avc_string(config);
        case AV_CODEC_ID_HEVC:
            return hevc_string(config);
        case AV_CODEC_ID_AAC:
            return aac_string(config);
        default:
            return "";
    }
}

std::string hls_media_playlist(const TrackInfo& track)
{
    std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n";
    text += "#EXT-X-TARGETDURATION:" + std::to_string(target_duration(track)) + "\n";
    // The playlist starts at the first segment's own number, the one its file name carries, and
    // not at a fixed 0.
    text += "#EXT-X-MEDIA-SEQUENCE:" +
            std::to_string(track.segments.empty() ? 0 : track.segments.front().number) + "\n";
    text += "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    if (track.initSegment) {
        text += "#EXT-X-MAP:URI=\"init.mp4\"\n";
    }
    for (const SegmentTiming& segment : track.segments) {
        text += "#EXTINF:" + seconds_text(track.seconds(segment.duration)) + ",\n";
        // Names are relative to the playlist, which lies in the track's folder, so unlike in the
        // master playlist and DASH no folder is put in front.
        text += "seg_" + std::to_string(segment.number) + track.segmentExtension + "\n";
    }
    text += "#EXT-X-ENDLIST\n";
    return text;
}

std::string hls_master_playlist(const std::vector<TrackInfo>& videos, const TrackInfo* audio,
                                const TrackInfo* subtitles)
{
    std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    if (audio != nullptr) {
        // The GROUP-ID has to match the AUDIO attribute of the variants below, as the subtitles
        // group has to match SUBTITLES.
        text +=
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"audio\",DEFAULT=YES,AUTOSELECT=YES,CHANNELS="
            "\"" +
            std::to_string(audio->channels) + "\",URI=\"" + audio->folder + "/index.m3u8\"\n";
    }
    if (subtitles != nullptr) {
        text +=
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subtitles\",NAME=\"subtitles\",DEFAULT=NO,AUTOSELECT="
            "YES," +
            (subtitles->language.empty() ? std::string() : "LANGUAGE=\"" + subtitles->language + "\",") +
            "URI=\"" + subtitles->folder + "/index.m3u8\"\n";
    }
    for (const TrackInfo& video : videos) {
        const uint64_t audioPeak = audio != nullptr ? audio->peakBitRate() : 0;
        const uint64_t audioMean = audio != nullptr ? audio->averageBitRate() : 0;
        // A variant is played together with the audio, so its rates are sums. Adding the two peaks
        // gives an upper bound even if they fall at different times.
        text += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(video.peakBitRate() + audioPeak) +
                ",AVERAGE-BANDWIDTH=" + std::to_string(video.averageBitRate() + audioMean) + ",CODECS=\"" +
                video.codecs + (audio != nullptr ? "," + audio->codecs : "") +
                "\",RESOLUTION=" + std::to_string(video.width) + "x" + std::to_string(video.height) +
                ",FRAME-RATE=" + format("%.3f", frame_rate(video)) +
                (video_range(video).empty() ? std::string() : ",VIDEO-RANGE=" + video_range(video)) +
                (audio != nullptr ? ",AUDIO=\"audio\"" : "") +
                (subtitles != nullptr ? ",SUBTITLES=\"subtitles\"" : "") + "\n";
        // HLS takes the line after EXT-X-STREAM-INF as that variant's address, so nothing may come
        // between them.
        text += video.folder + "/index.m3u8\n";
    }
    return text;
}

std::string dash_manifest(const std::vector<TrackInfo>& videos, const TrackInfo* audio)
{
    double duration = 0;
    for (const TrackInfo& video : videos) {
        if (!video.segments.empty()) {
            const SegmentTiming& last = video.segments.back();
            // The end is measured from the presentation offset: start 90000, duration 180000 and
            // offset 90000 at 1/90000 make 2 seconds. The longest video sets the length; audio is
            // not considered.
            duration =
                std::max(duration, video.seconds(last.start + last.duration - video.presentationOffset));
        }
    }
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    text +=
        "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
        "profiles=\"urn:mpeg:dash:profile:isoff-live:2011,urn:mpeg:dash:profile:cmaf:2019\" "
        "minBufferTime=\"PT2.000S\" mediaPresentationDuration=\"" +
        iso_duration(duration) + "\">\n";
    text += "  <Period id=\"0\" start=\"PT0.000S\">\n";
    // All renditions share one adaptation set that declares aligned segments starting at a
    // random-access point. That is stated without a check, so the caller has to supply videos cut
    // at the same times.
    text +=
        "    <AdaptationSet id=\"0\" contentType=\"video\" mimeType=\"video/mp4\" segmentAlignment=\"true\" "
        "startWithSAP=\"1\">\n";
    for (size_t k = 0; k < videos.size(); ++k) {
        const TrackInfo& video = videos[k];
        // The frame rate goes out as a fraction, so 24000/1001 stays exact here while the HLS text
        // rounds it to 23.976.
        text += "      <Representation id=\"video" + std::to_string(k) + "\" codecs=\"" + video.codecs +
                "\" bandwidth=\"" + std::to_string(video.peakBitRate()) + "\" width=\"" +
                std::to_string(video.width) + "\" height=\"" + std::to_string(video.height) +
                "\" frameRate=\"" + std::to_string(video.frameRate.num) + "/" +
                std::to_string(video.frameRate.den) + "\">\n";
        // The DASH schema fixes the order of children: descriptors come before the
        // SegmentTemplate, here and for the audio channels below.
        text += dash_colour(video, "        ");
        text += segment_template(video, "        ");
        text += "      </Representation>\n";
    }
    text += "    </AdaptationSet>\n";
    if (audio != nullptr) {
        text +=
            "    <AdaptationSet id=\"1\" contentType=\"audio\" mimeType=\"audio/mp4\" "
            "segmentAlignment=\"true\" "
            "startWithSAP=\"1\">\n";
        text += "      <Representation id=\"audio\" codecs=\"" + audio->codecs + "\" bandwidth=\"" +
                std::to_string(audio->peakBitRate()) + "\" audioSamplingRate=\"" +
                std::to_string(audio->sampleRate) + "\">\n";
        text +=
            "        <AudioChannelConfiguration "
            "schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" value=\"" +
            std::to_string(audio->channels) + "\"/>\n";
        text += segment_template(*audio, "        ");
        text += "      </Representation>\n";
        text += "    </AdaptationSet>\n";
    }
    text += "  </Period>\n</MPD>\n";
    return text;
}

}  // namespace quor
