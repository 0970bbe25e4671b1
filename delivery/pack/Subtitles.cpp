// WebVTT segments through libavcodec's webvtt encoder and libavformat's
// webvtt muxer.
#include "Subtitles.h"

#include <cstdio>
#include <cstring>

#include "markwel/Messages.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace quor {

namespace {

// Cue times are held in this unit from decoding to muxing, whatever time base the input stream
// uses.
constexpr AVRational kMilliseconds{1, 1000};

// One encoded cue. `start` counts on the input's own timeline, not from the start of its segment,
// and `text` holds the WebVTT encoder's output without a terminating zero.
struct Cue {
    int64_t start;     // milliseconds
    int64_t duration;  // milliseconds
    std::vector<uint8_t> text;
};

// avsubtitle_free releases what the decoder put inside the struct but not the struct itself, which
// came from new, so both steps are needed.
struct SubtitleDeleter {
    void operator()(AVSubtitle* subtitle) const
    {
        avsubtitle_free(subtitle);
        delete subtitle;
    }
};
using SubtitlePtr = std::unique_ptr<AVSubtitle, SubtitleDeleter>;

// Opens the decoder before the encoder is configured, because the style header that the encoder
// needs is filled in when the decoder opens.
bool open_codecs(const AVStream* stream, CodecContextPtr& decoder, CodecContextPtr& encoder,
                 PackFailure& failure)
{
    const AVCodec* decoding = avcodec_find_decoder(stream->codecpar->codec_id);
    const AVCodec* encoding = avcodec_find_encoder(AV_CODEC_ID_WEBVTT);
    if (decoding == nullptr || encoding == nullptr) {
        return failure.fail(kPackInputUnreadable, "no decoder for the subtitles or no WebVTT encoder");
    }
    decoder.reset(avcodec_alloc_context3(decoding));
    encoder.reset(avcodec_alloc_context3(encoding));
    if (decoder == nullptr || encoder == nullptr) {
        return failure.fail(kPackWriteFailed, "out of memory");
    }
    int result = avcodec_parameters_to_context(decoder.get(), stream->codecpar);
    // Tells the decoder the unit of the packets' timestamps and durations; the codec parameters do
    // not carry it.
    decoder->pkt_timebase = stream->time_base;
    if (result >= 0) {
        result = avcodec_open2(decoder.get(), decoding, nullptr);
    }
    if (result < 0) {
        return failure.fail(kPackInputUnreadable,
                            "cannot open the subtitle decoder: " + DescribeFfmpegError(result));
    }
    // The encoder reads the styles of the decoded (ASS) text from its header.
    encoder->time_base = kMilliseconds;
    if (decoder->subtitle_header != nullptr) {
        // The encoder context takes ownership of this buffer and frees it with the av_ functions,
        // so it must come from av_mallocz and be a copy rather than the decoder's pointer. The
        // extra byte keeps the text zero-terminated and is not counted in subtitle_header_size.
        encoder->subtitle_header =
            static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(decoder->subtitle_header_size) + 1));
        if (encoder->subtitle_header == nullptr) {
            return failure.fail(kPackWriteFailed, "out of memory");
        }
        std::memcpy(encoder->subtitle_header, decoder->subtitle_header,
                    static_cast<size_t>(decoder->subtitle_header_size));
        encoder->subtitle_header_size = decoder->subtitle_header_size;
    }
    result = avcodec_open2(encoder.get(), encoding, nullptr);
    if (result < 0) {
        return failure.fail(kPackWriteFailed,
                            "cannot open the WebVTT encoder: " + DescribeFfmpegError(result));
    }
    return true;
}

// One WebVTT file of these cues.
bool write_webvtt(const std::vector<Cue>& cues, std::vector<uint8_t>& bytes, PackFailure& failure)
{
    // Muxes into memory, so that the caller can both write the bytes and record their size. With
    // no cues the loop is skipped and the result is still a valid file holding just the WebVTT
    // header.
    AVFormatContext* raw = nullptr;
    int result = avformat_alloc_output_context2(&raw, nullptr, "webvtt", nullptr);
    if (result < 0 || raw == nullptr) {
        return failure.fail(kPackWriteFailed,
                            "cannot set up the WebVTT muxer: " + DescribeFfmpegError(result));
    }
    const BufferMuxerPtr muxer(raw);
    muxer->flags |= AVFMT_FLAG_BITEXACT;
    AVStream* stream = avformat_new_stream(muxer.get(), nullptr);
    const PacketPtr packet(av_packet_alloc());
    if (stream == nullptr || packet == nullptr) {
        return failure.fail(kPackWriteFailed, "out of memory");
    }
    stream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    stream->codecpar->codec_id = AV_CODEC_ID_WEBVTT;
    stream->time_base = kMilliseconds;
    // From here on, `result` carries the first error past the remaining steps to the single check
    // after the trailer.
    result = avio_open_dyn_buf(&muxer->pb);
    if (result >= 0) {
        result = avformat_write_header(muxer.get(), nullptr);
    }
    for (size_t k = 0; result >= 0 && k < cues.size(); ++k) {
        result = av_new_packet(packet.get(), static_cast<int>(cues[k].text.size()));
        if (result >= 0) {
            std::memcpy(packet->data, cues[k].text.data(), cues[k].text.size());
            // Writing the header may change the stream's time base, so times are rescaled to
            // whatever it is now instead of being assumed to be milliseconds.
            packet->pts = av_rescale_q(cues[k].start, kMilliseconds, stream->time_base);
            packet->dts = packet->pts;
            packet->duration = av_rescale_q(cues[k].duration, kMilliseconds, stream->time_base);
            packet->stream_index = 0;
            result = av_write_frame(muxer.get(), packet.get());
            // av_write_frame leaves the packet with its caller; it has to be emptied before
            // av_new_packet fills it for the next cue.
            av_packet_unref(packet.get());
        }
    }
    if (result >= 0) {
        result = av_write_trailer(muxer.get());
    }
    if (result < 0) {
        return failure.fail(kPackWriteFailed, "cannot write WebVTT: " + DescribeFfmpegError(result));
    }
    uint8_t* data = nullptr;
    // Closing the dynamic buffer frees the I/O context and hands its memory to this function. `pb`
    // is therefore cleared at once, and `data` is released after the copy.
    const int size = avio_close_dyn_buf(muxer->pb, &data);
    muxer->pb = nullptr;
    bytes.assign(data, data + (size > 0 ? size : 0));
    av_free(data);
    return true;
}

}  // namespace

// Cuts the subtitles along the video's segments, giving one .vtt file per video segment even where
// nothing is said. Subtitles that are not text are no failure: the call returns true and leaves
// `track` untouched.
bool pack_subtitles(MediaInput& input, const TrackInfo& video, OutputTree& tree, TrackInfo& track,
                    PackFailure& failure)
{
    const AVStream* stream = input.context()->streams[input.subtitleIndex()];
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(stream->codecpar->codec_id);
    if (descriptor == nullptr || !(descriptor->props & AV_CODEC_PROP_TEXT_SUB)) {
        std::fprintf(stderr, "%s the subtitles of %s are not text: they are not packaged\n", kWarningMarker,
                     input.path().c_str());
        return true;
    }
    CodecContextPtr decoder;
    CodecContextPtr encoder;
    if (!open_codecs(stream, decoder, encoder, failure)) {
        return false;
    }
    const std::vector<SegmentTiming>& cuts = video.segments;
    // Runs parallel to `cuts`: cues[k] belongs to the segment cuts[k].
    std::vector<std::vector<Cue>> cues(cuts.size());
    const PacketPtr packet(av_packet_alloc());
    if (packet == nullptr) {
        return failure.fail(kPackWriteFailed, "out of memory");
    }
    std::vector<uint8_t> text(1 << 16);
    // The loop ends both at the end of the input and on a read error; the check of `failure` after
    // it tells them apart.
    while (input.next(input.subtitleIndex(), packet.get(), failure)) {
        const SubtitlePtr subtitle(new AVSubtitle{});
        int got = 0;
        // Both values are saved now because av_packet_unref resets them.
        const int64_t pts = packet->pts;
        const int64_t duration = packet->duration;
        const int decoded = avcodec_decode_subtitle2(decoder.get(), subtitle.get(), &got, packet.get());
        av_packet_unref(packet.get());
        if (decoded < 0) {
            return failure.fail(kPackInputUnreadable, "cannot decode the subtitles of " + input.path() +
                                                          ": " + DescribeFfmpegError(decoded));
        }
        // Empty samples only end the cue before them.
        if (!got || subtitle->num_rects == 0 || pts == AV_NOPTS_VALUE) {
            continue;
        }
        const int size = avcodec_encode_subtitle(encoder.get(), text.data(), static_cast<int>(text.size()),
                                                 subtitle.get());
        if (size < 0) {
            return failure.fail(kPackWriteFailed,
                                "cannot encode a subtitle as WebVTT: " + DescribeFfmpegError(size));
        }
        if (size == 0) {
            continue;
        }
        size_t segment = 0;
        // Finds the last segment that starts at or before the cue. With starts at 0, 2 and 4
        // seconds, a cue at 3.5 goes to index 1 and one at exactly 4 to index 2. A cue before the
        // first start stays at index 0. av_compare_ts compares the two time bases without
        // rounding.
        while (segment + 1 < cuts.size() &&
               av_compare_ts(pts, stream->time_base, cuts[segment + 1].start, video.timeBase) >= 0) {
            ++segment;
        }
        // The packet's duration wins if it is positive: 180000 in units of 1/90000 becomes 2000.
        // Otherwise the decoder's display end is used, which is already in milliseconds.
        const int64_t shown = duration > 0 ? av_rescale_q(duration, stream->time_base, kMilliseconds)
                                           : static_cast<int64_t>(subtitle->end_display_time);
        cues[segment].push_back(Cue{av_rescale_q(pts, stream->time_base, kMilliseconds), shown,
                                    std::vector<uint8_t>(text.begin(), text.begin() + size)});
    }
    // The directory is made only once all cues are read and encoded, so an error up to there
    // leaves none behind.
    if (failure.failed() || !tree.makeDirectory("subtitles", failure)) {
        return false;
    }
    track.folder = "subtitles";
    // The segment times below are copied from the video's cuts, so they are in its time base, not
    // in milliseconds.
    track.timeBase = video.timeBase;
    track.segmentExtension = ".vtt";
    track.initSegment = false;
    const AVDictionaryEntry* language = av_dict_get(stream->metadata, "language", nullptr, 0);
    // "und" is the language code for undetermined and is treated like a missing tag: the language
    // stays empty.
    track.language = language != nullptr && std::strcmp(language->value, "und") != 0 ? language->value : "";
    for (size_t k = 0; k < cuts.size(); ++k) {
        std::vector<uint8_t> bytes;
        // Files take the video segment's number, not the index k, so that both tracks' segments
        // match by number.
        if (!write_webvtt(cues[k], bytes, failure) ||
            !tree.writeFile("subtitles/seg_" + std::to_string(cuts[k].number) + ".vtt", bytes, failure)) {
            return false;
        }
        track.segments.push_back(
            SegmentTiming{cuts[k].number, cuts[k].start, cuts[k].duration, bytes.size()});
    }
    return true;
}

}  // namespace quor
