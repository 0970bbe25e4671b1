// Pulling the decoded video frames of one file, decoders drained at the end.
#include "VideoFrameReader.h"

#include <deque>
#include <utility>

namespace quor {

struct VideoFrameReader::Sampler {
    int stream = -1;
    GopSampling plan;
    int nalLengthSize = 0;  // of H.264 / HEVC packets in MP4 style, 0 = start codes
    int64_t groups = 0;     // groups planned
    bool endOfInput = false;
    // The packets read and not yet planned (the group being planned and a
    // look at the next one), and those chosen to be sent.
    std::deque<PacketPtr> pending;
    std::deque<PacketPtr> toSend;
    // Drop ranges of the groups planned, ascending; a range goes once a frame
    // at or after its end has come (frames come in presentation order).
    std::deque<std::pair<int64_t, int64_t>> drops;
};

VideoFrameReader::VideoFrameReader() = default;
VideoFrameReader::~VideoFrameReader() = default;

InputStatus VideoFrameReader::open(const std::string& path, const VideoFrameReaderOptions& options)
{
    m_decoders.clear();
    m_videoStreams.clear();
    m_failure = InputFailure{};
    m_active = -1;
    m_drained = 0;
    m_endOfInput = false;
    m_started = false;
    m_sampler.reset();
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

bool VideoFrameReader::sampleGroups(const GopSampling& sampling)
{
    if (!m_input.isOpen() || m_videoStreams.size() != 1 || m_started) {
        return false;
    }
    auto sampler = std::make_unique<Sampler>();
    sampler->stream = m_videoStreams[0];
    sampler->plan = sampling;
    // avcC and hvcC (first byte 1) give the size of the NAL unit lengths.
    const AVCodecParameters* par = m_input.stream(sampler->stream)->codecpar;
    if (par->extradata != nullptr && par->extradata_size > 0 && par->extradata[0] == 1) {
        if (par->codec_id == AV_CODEC_ID_H264 && par->extradata_size >= 5) {
            sampler->nalLengthSize = (par->extradata[4] & 3) + 1;
        } else if (par->codec_id == AV_CODEC_ID_HEVC && par->extradata_size >= 22) {
            sampler->nalLengthSize = (par->extradata[21] & 3) + 1;
        }
    }
    m_sampler = std::move(sampler);
    return true;
}

InputFile::Read VideoFrameReader::readSampled(PacketPtr& packet)
{
    for (;;) {
        packet = MakePacket();
        if (!packet) {
            m_failure.fail(InputStatus::NoMemory, "", AVERROR(ENOMEM));
            return InputFile::Read::Failed;
        }
        const InputFile::Read read = m_input.read(packet.get());
        switch (read) {
            case InputFile::Read::Failed:
                m_failure.fail(m_input.failure().status, m_input.failure().message, m_input.failure().error);
                return read;
            case InputFile::Read::Interrupted:
                m_failure.fail(InputStatus::ReadFailed, "", 0);
                return InputFile::Read::Failed;
            case InputFile::Read::End:
                packet.reset();
                return read;
            case InputFile::Read::Packet:
                if (packet->stream_index == m_sampler->stream) {
                    return read;
                }
                break;
        }
    }
}

bool VideoFrameReader::planGroup()
{
    Sampler& s = *m_sampler;
    bool broken = false;
    // Reads packets into `pending` until it holds `count`; false when the
    // input ends first or fails.
    const auto fill = [&](size_t count) {
        while (s.pending.size() < count && !s.endOfInput && !broken) {
            PacketPtr p;
            switch (readSampled(p)) {
                case InputFile::Read::Packet:
                    s.pending.push_back(std::move(p));
                    break;
                case InputFile::Read::End:
                    s.endOfInput = true;
                    break;
                default:
                    broken = true;
                    break;
            }
        }
        return !broken && s.pending.size() >= count;
    };
    if (!fill(1)) {
        return false;
    }
    // Times as the decoder will see them (VideoDecoder::send rescales the
    // same way), so that the drop range matches the frames' pts exactly.
    const VideoStreamInfo& info = m_decoders[static_cast<size_t>(s.stream)]->info();
    const auto ticks = [&](const PacketPtr& p) {
        return p->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                        : av_rescale_q(p->pts, info.streamTimeBase, info.timeBase);
    };
    // The group: up to the next key packet.
    size_t end = 1;
    while (end < kMaxHeldPackets && fill(end + 1) && (s.pending[end]->flags & AV_PKT_FLAG_KEY) == 0) {
        ++end;
    }
    if (broken) {
        return false;
    }
    const bool closedByKey =
        end < s.pending.size() && end < kMaxHeldPackets &&
        key_packet_resets_references(info.codec, s.pending[end]->data,
                                     static_cast<size_t>(s.pending[end]->size), s.nalLengthSize);
    // Whether the next group is open: packets after its key packet that are
    // shown before it (leading pictures) refer to this group's tail, which
    // must then be decoded.
    bool nextIsOpen = false;
    if (closedByKey) {
        const int64_t nextKey = ticks(s.pending[end]);
        for (size_t k = end + 1; k < end + kMaxHeldPackets && fill(k + 1); ++k) {
            if ((s.pending[k]->flags & AV_PKT_FLAG_KEY) != 0) {
                break;
            }
            const int64_t t = ticks(s.pending[k]);
            if (t == AV_NOPTS_VALUE || nextKey == AV_NOPTS_VALUE || t < nextKey) {
                nextIsOpen = true;
                break;
            }
            if (t > nextKey) {
                break;
            }
        }
        if (broken) {
            return false;
        }
    }
    std::vector<int64_t> pts;
    pts.reserve(end);
    for (size_t k = 0; k < end; ++k) {
        pts.push_back(ticks(s.pending[k]));
    }
    // A group longer than kMaxHeldPackets is sent whole, and so are the
    // last group and a group that the next one's leading pictures refer to.
    const GopPlan chosen =
        closedByKey && !nextIsOpen ? plan_gop(pts, ticks(s.pending[end]), s.plan, s.groups) : GopPlan{end};
    ++s.groups;
    for (size_t k = 0; k < end; ++k) {
        PacketPtr p = std::move(s.pending.front());
        s.pending.pop_front();
        if (k < chosen.packets) {
            s.toSend.push_back(std::move(p));
        }
    }
    if (chosen.dropTo > chosen.dropFrom) {
        s.drops.emplace_back(chosen.dropFrom, chosen.dropTo);
    }
    return true;
}

bool VideoFrameReader::dropped(const AVFrame* frame)
{
    if (!m_sampler || frame->pts == AV_NOPTS_VALUE) {
        return false;
    }
    auto& drops = m_sampler->drops;
    while (!drops.empty() && frame->pts >= drops.front().second) {
        drops.pop_front();
    }
    return !drops.empty() && frame->pts >= drops.front().first;
}

VideoFrameReader::Next VideoFrameReader::next(AVFrame* frame, int* stream)
{
    if (!m_input.isOpen() || !m_packet) {
        return Next::End;
    }
    m_started = true;
    for (;;) {
        if (m_active >= 0) {
            VideoDecoder& decoder = *m_decoders[static_cast<size_t>(m_active)];
            const VideoDecoder::Receive got = decoder.receive(frame);
            if (got == VideoDecoder::Receive::Frame) {
                if (dropped(frame)) {
                    av_frame_unref(frame);
                    continue;
                }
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
        if (m_sampler) {
            Sampler& s = *m_sampler;
            if (s.toSend.empty() && !planGroup()) {
                if (m_failure.failed()) {
                    return Next::Failed;
                }
                m_endOfInput = true;
                continue;
            }
            // send() rescales in place: the pts were planned in the decoder's base.
            const PacketPtr p = std::move(s.toSend.front());
            s.toSend.pop_front();
            VideoDecoder& decoder = *m_decoders[static_cast<size_t>(s.stream)];
            if (!decoder.send(p.get())) {
                return failed(decoder.failure());
            }
            m_active = s.stream;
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
