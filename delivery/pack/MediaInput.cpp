// Opening and reading an input of markpack.
#include "MediaInput.h"

#include <sys/stat.h>

namespace quor {

bool MediaInput::open(const std::string& path, PackFailure& failure)
{
    m_path = path;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return failure.fail(kPackInputUnreadable, "cannot read input (no such regular file): " + path);
    }
    // Only the file protocol and only the MP4 demuxer: a crafted input can
    // make the demuxer open nothing else, no playlist, no other file.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", "mov", 0);
    AVFormatContext* raw = nullptr;
    const int opened = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &options);
    const DictionaryPtr left(options);
    if (opened < 0) {
        return failure.fail(kPackInputUnreadable,
                            "cannot open input as MP4: " + path + ": " + av_error_text(opened));
    }
    m_context.reset(raw);
    const int probed = avformat_find_stream_info(m_context.get(), nullptr);
    if (probed < 0) {
        return failure.fail(kPackInputUnreadable,
                            "cannot read the streams of input: " + path + ": " + av_error_text(probed));
    }
    for (unsigned k = 0; k < m_context->nb_streams; ++k) {
        const AVCodecParameters* parameters = m_context->streams[k]->codecpar;
        const int index = static_cast<int>(k);
        if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && m_video < 0 &&
            !(m_context->streams[k]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            m_video = index;
        } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && m_audio < 0) {
            m_audio = index;
        } else if (parameters->codec_type == AVMEDIA_TYPE_SUBTITLE && m_subtitle < 0) {
            m_subtitle = index;
        }
    }
    if (m_video < 0) {
        return failure.fail(kPackInputUnreadable, "input has no video stream: " + path);
    }
    const AVCodecID codec = m_context->streams[m_video]->codecpar->codec_id;
    if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) {
        return failure.fail(kPackInputUnreadable, "input video is neither H.264 nor HEVC: " + path);
    }
    return true;
}

bool MediaInput::next(int index, AVPacket* packet, PackFailure& failure)
{
    while (true) {
        const int read = av_read_frame(m_context.get(), packet);
        if (read == AVERROR_EOF) {
            return false;
        }
        if (read < 0) {
            return failure.fail(kPackInputUnreadable,
                                "cannot read input to its end: " + m_path + ": " + av_error_text(read));
        }
        if (packet->stream_index == index) {
            return true;
        }
        av_packet_unref(packet);
    }
}

}  // namespace quor
