// CMAF fragments through libavformat's mp4 muxer.
#include "CmafWriter.h"

#include <cstring>

namespace quor {

namespace {

// Caller-driven fragments, the moov written at once without samples,
// offsets relative to each moof, CMAF brands; no segment index and no
// random-access trailer, which per-segment files do not use.
constexpr const char* kMovFlags = "+frag_custom+empty_moov+default_base_moof+cmaf+skip_sidx+skip_trailer";

// The stream side data an init segment describes the video by: HDR10's
// static metadata. Anything else the marked file's stream holds (a display
// matrix, say) stays out, as it always has.
constexpr AVPacketSideDataType kInitSideData[] = {AV_PKT_DATA_MASTERING_DISPLAY_METADATA,
                                                  AV_PKT_DATA_CONTENT_LIGHT_LEVEL};

}  // namespace

CmafWriter::~CmafWriter()
{
    if (m_headerWritten) {
        // Releases the muxer's state; the bytes go with the buffer.
        av_write_trailer(m_muxer.get());
    }
}

bool CmafWriter::open(const AVStream* source, const std::string& what, PackFailure& failure)
{
    const AVCodecParameters* parameters = source->codecpar;
    m_what = what;
    AVFormatContext* raw = nullptr;
    const int allocated = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
    if (allocated < 0 || raw == nullptr) {
        return failure.fail(kPackWriteFailed, "cannot set up the mp4 muxer for " + what + ": " +
                                                  DescribeFfmpegError(allocated));
    }
    m_muxer.reset(raw);
    m_packet.reset(av_packet_alloc());
    // No library version or time in the bytes: the same input packs to the
    // same files.
    m_muxer->flags |= AVFMT_FLAG_BITEXACT;
    AVStream* stream = avformat_new_stream(m_muxer.get(), nullptr);
    if (stream == nullptr || m_packet == nullptr) {
        return failure.fail(kPackWriteFailed, "cannot add the stream of " + what + " to the muxer");
    }
    const int copied = avcodec_parameters_copy(stream->codecpar, parameters);
    if (copied < 0) {
        return failure.fail(kPackWriteFailed,
                            "cannot copy the parameters of " + what + ": " + DescribeFfmpegError(copied));
    }
    // HEVC as hvc1: parameter sets only in the init segment, the form that
    // every HLS player takes. Other codecs get the muxer's own tag.
    stream->codecpar->codec_tag = parameters->codec_id == AV_CODEC_ID_HEVC ? MKTAG('h', 'v', 'c', '1') : 0;
    stream->time_base = source->time_base;
    for (const AVPacketSideDataType type : kInitSideData) {
        size_t size = 0;
        const uint8_t* data = av_stream_get_side_data(source, type, &size);
        if (data == nullptr) {
            continue;
        }
        uint8_t* copy = av_stream_new_side_data(stream, type, size);
        if (copy == nullptr) {
            return failure.fail(kPackWriteFailed, "cannot copy the HDR metadata of " + what + ": " +
                                                      DescribeFfmpegError(AVERROR(ENOMEM)));
        }
        std::memcpy(copy, data, size);
    }
    const int opened = avio_open_dyn_buf(&m_muxer->pb);
    if (opened < 0) {
        return failure.fail(kPackWriteFailed,
                            "cannot open a buffer for " + what + ": " + DescribeFfmpegError(opened));
    }
    AVDictionary* rawOptions = nullptr;
    av_dict_set(&rawOptions, "movflags", kMovFlags, 0);
    const int written = avformat_write_header(m_muxer.get(), &rawOptions);
    const DictionaryPtr options(rawOptions);
    if (written < 0) {
        return failure.fail(kPackWriteFailed,
                            "cannot write the init segment of " + what + ": " + DescribeFfmpegError(written));
    }
    m_headerWritten = true;
    if (options != nullptr && av_dict_count(options.get()) != 0) {
        return failure.fail(kPackWriteFailed, "the mp4 muxer does not take the fragment options");
    }
    return takeBuffer(m_init, failure);
}

AVRational CmafWriter::timeBase() const
{
    return m_muxer->streams[0]->time_base;
}

bool CmafWriter::write(const AVPacket& packet, PackFailure& failure)
{
    const int referenced = av_packet_ref(m_packet.get(), &packet);
    if (referenced < 0) {
        return failure.fail(kPackWriteFailed,
                            "cannot copy a packet of " + m_what + ": " + DescribeFfmpegError(referenced));
    }
    m_packet->stream_index = 0;
    m_packet->pos = -1;
    const int written = av_write_frame(m_muxer.get(), m_packet.get());
    av_packet_unref(m_packet.get());
    if (written < 0) {
        return failure.fail(kPackWriteFailed,
                            "cannot mux a packet of " + m_what + ": " + DescribeFfmpegError(written));
    }
    return true;
}

bool CmafWriter::closeFragment(std::vector<uint8_t>& fragment, PackFailure& failure)
{
    const int flushed = av_write_frame(m_muxer.get(), nullptr);
    if (flushed < 0) {
        return failure.fail(kPackWriteFailed,
                            "cannot close a fragment of " + m_what + ": " + DescribeFfmpegError(flushed));
    }
    return takeBuffer(fragment, failure);
}

bool CmafWriter::takeBuffer(std::vector<uint8_t>& bytes, PackFailure& failure)
{
    uint8_t* data = nullptr;
    const int size = avio_close_dyn_buf(m_muxer->pb, &data);
    m_muxer->pb = nullptr;
    bytes.assign(data, data + (size > 0 ? size : 0));
    av_free(data);
    const int opened = avio_open_dyn_buf(&m_muxer->pb);
    if (opened < 0) {
        return failure.fail(kPackWriteFailed,
                            "cannot open a buffer for " + m_what + ": " + DescribeFfmpegError(opened));
    }
    return true;
}

}  // namespace quor
