// Neutral manifests of a packaged title (HLS and DASH) and the codec strings
// they carry. Nothing in them names a variant: every viewer gets the same
// text, and the edge decides which variant a segment name stands for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/rational.h>
}

namespace quor {

struct SegmentTiming {
    uint64_t number;   // absolute segment index N of seg_N.m4s
    int64_t start;     // decode time of its first sample, in the track's time base
    int64_t duration;  // in the track's time base
    uint64_t bytes;    // file size
};

// One packaged track: a video rendition or the audio.
struct TrackInfo {
    std::string folder;         // relative to the title, e.g. "video", "video/360p", "audio"
    AVRational timeBase{1, 1};  // of the track in the segments (tfdt, trun)
    std::vector<SegmentTiming> segments;
    std::string codecs;  // RFC 6381 codec string
    // Video: the stream's colour description as its code points (ISO/IEC
    // 23091-2), 0 when unspecified. A PQ (16) or HLG (18) transfer is
    // signalled in both manifests; other video is described as before.
    int colourPrimaries = 0;
    int transferCharacteristics = 0;
    int matrixCoefficients = 0;
    int width = 0;
    int height = 0;
    AVRational frameRate{0, 1};
    int sampleRate = 0;
    int channels = 0;
    std::string language;  // subtitles: from the stream's metadata, may be empty
    std::string segmentExtension = ".m4s";
    bool initSegment = true;  // CMAF tracks have init.mp4; WebVTT has none
    // Ticks of the track's time line at the title's presentation start: the
    // first video segment's start, plus for audio the shift that made its
    // time stamps non-negative.
    int64_t presentationOffset = 0;

    double seconds(int64_t ticks) const;
    // Highest and mean bit rate over the segments, bits per second.
    uint64_t peakBitRate() const;
    uint64_t averageBitRate() const;
};

// The RFC 6381 string of an H.264 (avc1.PPCCLL), HEVC (hvc1....) or AAC
// (mp4a.40.N) stream, from its extradata. Empty when it cannot be formed.
std::string codec_string(const AVCodecParameters* parameters);

// Media playlist of one track: EXT-X-MAP init.mp4 (when the track has one),
// seg_N.m4s (or seg_N.vtt) beside it.
std::string hls_media_playlist(const TrackInfo& track);

// Master playlist: one EXT-X-STREAM-INF per video rendition, the audio and
// the subtitles (each when not null) as EXT-X-MEDIA groups.
std::string hls_master_playlist(const std::vector<TrackInfo>& videos, const TrackInfo* audio,
                                const TrackInfo* subtitles);

// Static DASH manifest with a SegmentTemplate and SegmentTimeline per track.
std::string dash_manifest(const std::vector<TrackInfo>& videos, const TrackInfo* audio);

}  // namespace quor
