// Pulling the decoded video frames of one file, decoders drained at the end.
#include "VideoFrameReader.h"

namespace quor {

InputStatus VideoFrameReader::open(const std::string& path, const VideoFrameReaderOptions& options)
{
    m_decoders.clear();
    m_videoStreams.clear();
    m_failure = InputFailure{};
    m_active = -1;
    m_drained = 0;
    m_endOfInput = false;
    m_packet = MakePacket();
    if (!m_packet) {
        return m_failure.fail(InputStatus::NoMemory, "", AVERROR(ENOMEM));
    }
    InputStatus status = m_input.open(path, options.input);
    if (status != InputStatus::Ok) {
        m_failure = m_input.failure();
        return status;
    }
    const int n = m_input.streamCount();
    const int best = options.streams == VideoStreams::Best
                         ? av_find_best_stream(m_input.format(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                         : -1;
    m_decoders.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (m_input.stream(i)->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
            (options.streams == VideoStreams::Best && i != best)) {
            continue;
        }
        status =
            VideoDecoder::open(m_input, i, options.decoder, m_decoders[static_cast<size_t>(i)], m_failure);
        if (status != InputStatus::Ok) {
            return status;
        }
        m_videoStreams.push_back(i);
    }
    return InputStatus::Ok;
}

InputStatus VideoFrameReader::open(const std::string& path, const VideoDecoderOptions& options)
{
    VideoFrameReaderOptions all;
    all.decoder = options;
    return open(path, all);
}

VideoFrameReader::Next VideoFrameReader::failed(const InputFailure& cause)
{
    m_failure.fail(cause.status, cause.message, cause.error);
    return Next::Failed;
}

const VideoDecoder* VideoFrameReader::decoder(int stream) const
{
    if (stream < 0 || static_cast<size_t>(stream) >= m_decoders.size()) {
        return nullptr;
    }
    return m_decoders[static_cast<size_t>(stream)].get();
}

VideoFrameReader::Next VideoFrameReader::next(AVFrame* frame, int* stream)
{
    if (!m_input.isOpen() || !m_packet) {
        return Next::End;
    }
    for (;;) {
        if (m_active >= 0) {
            VideoDecoder& decoder = *m_decoders[static_cast<size_t>(m_active)];
            const VideoDecoder::Receive got = decoder.receive(frame);
            if (got == VideoDecoder::Receive::Frame) {
                *stream = m_active;
                return Next::Frame;
            }
            if (got == VideoDecoder::Receive::Failed) {
                return failed(decoder.failure());
            }
            m_active = -1;
            continue;
        }
        if (m_endOfInput) {
            // Drain the decoders one after the other, in stream order.
            if (m_drained == m_videoStreams.size()) {
                return Next::End;
            }
            m_active = m_videoStreams[m_drained++];
            VideoDecoder& draining = *m_decoders[static_cast<size_t>(m_active)];
            if (!draining.send(nullptr)) {
                return failed(draining.failure());
            }
            continue;
        }
        switch (m_input.read(m_packet.get())) {
            case InputFile::Read::End:
                m_endOfInput = true;
                continue;
            case InputFile::Read::Failed:
                return failed(m_input.failure());
            case InputFile::Read::Interrupted:
                return failed(InputFailure{InputStatus::ReadFailed, "", 0});
            case InputFile::Read::Packet:
                break;
        }
        const int i = m_packet->stream_index;
        VideoDecoder* decoder = i >= 0 && static_cast<size_t>(i) < m_decoders.size()
                                    ? m_decoders[static_cast<size_t>(i)].get()
                                    : nullptr;
        if (decoder != nullptr) {
            if (!decoder->send(m_packet.get())) {
                av_packet_unref(m_packet.get());
                return failed(decoder->failure());
            }
            m_active = i;
        }
        av_packet_unref(m_packet.get());
    }
}

}  // namespace quor
