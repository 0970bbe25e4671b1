// markdetect's decode loop on the shared input stage.
#include "VideoInput.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cmath>
#include <deque>

#include "InputFile.h"
#include "VideoDecoder.h"

namespace quor {

struct VideoInput::State {
    InputFile input;
    std::unique_ptr<VideoDecoder> decoder;
    PacketPtr packet = MakePacket();
    int stream = -1;
    bool draining = false;
    double lastPts = 0;
    bool havePts = false;

    // Group sampling: the packets read and not yet planned (the group being
    // planned and a look at the next one), and those chosen to be sent.
    bool sampling = false;
    GopSampling plan;
    std::deque<PacketPtr> pending;
    std::deque<PacketPtr> toSend;
    // Drop ranges of the groups planned, ascending; a range goes once a frame
    // at or after its end has come (frames come in presentation order).
    std::deque<std::pair<int64_t, int64_t>> drops;
    bool endOfInput = false;
    int nalLengthSize = 0;  // of H.264 / HEVC packets in MP4 style, 0 = start codes
    int64_t groups = 0;     // groups planned

    // The next packet of the chosen stream (the others are dropped); null at
    // the end of the input or, with `failed` set, on a read failure.
    PacketPtr readPacket(bool& failed);
    // Reads packets into `pending` until it holds `count` (false when the
    // input ends first or fails).
    bool fill(size_t count, bool& failed);
    // Fills toSend from the next group; false at the end of the input.
    bool planGroup(bool& failed);
};

PacketPtr VideoInput::State::readPacket(bool& failed)
{
    for (;;) {
        PacketPtr p = MakePacket();
        if (!p) {
            failed = true;
            return nullptr;
        }
        const InputFile::Read read = input.read(p.get());
        if (read == InputFile::Read::Failed) {
            failed = true;
            return nullptr;
        }
        if (read == InputFile::Read::End) {
            return nullptr;
        }
        if (p->stream_index == stream) {
            return p;
        }
    }
}

bool VideoInput::State::fill(size_t count, bool& failed)
{
    while (pending.size() < count && !endOfInput) {
        PacketPtr p = readPacket(failed);
        if (failed) {
            return false;
        }
        if (!p) {
            endOfInput = true;
            break;
        }
        pending.push_back(std::move(p));
    }
    return pending.size() >= count;
}

bool VideoInput::State::planGroup(bool& failed)
{
    if (!fill(1, failed)) {
        return false;
    }
    // Times as the decoder will see them (VideoDecoder::send rescales the
    // same way), so that the drop range matches the frames' pts exactly.
    const VideoStreamInfo& info = decoder->info();
    const auto ticks = [&](const PacketPtr& p) {
        return p->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                        : av_rescale_q(p->pts, info.streamTimeBase, info.timeBase);
    };
    // The group: up to the next key packet.
    size_t end = 1;
    while (end < kMaxHeldPackets && fill(end + 1, failed) && (pending[end]->flags & AV_PKT_FLAG_KEY) == 0) {
        ++end;
    }
    if (failed) {
        return false;
    }
    const bool closedByKey =
        end < pending.size() && end < kMaxHeldPackets &&
        key_packet_resets_references(info.codec, pending[end]->data, static_cast<size_t>(pending[end]->size),
                                     nalLengthSize);
    // Whether the next group is open: packets after its key packet that are
    // shown before it (leading pictures) refer to this group's tail, which
    // must then be decoded.
    bool nextIsOpen = false;
    if (closedByKey) {
        const int64_t nextKey = ticks(pending[end]);
        for (size_t k = end + 1; k < end + kMaxHeldPackets && fill(k + 1, failed); ++k) {
            if ((pending[k]->flags & AV_PKT_FLAG_KEY) != 0) {
                break;
            }
            const int64_t t = ticks(pending[k]);
            if (t == AV_NOPTS_VALUE || nextKey == AV_NOPTS_VALUE || t < nextKey) {
                nextIsOpen = true;
                break;
            }
            if (t > nextKey) {
                break;
            }
        }
        if (failed) {
            return false;
        }
    }
    std::vector<int64_t> pts;
    pts.reserve(end);
    for (size_t k = 0; k < end; ++k) {
        pts.push_back(ticks(pending[k]));
    }
    // A group longer than kMaxHeldPackets is sent whole, and so are the
    // last group and a group that the next one's leading pictures refer to.
    const GopPlan chosen =
        closedByKey && !nextIsOpen ? plan_gop(pts, ticks(pending[end]), plan, groups) : GopPlan{end};
    ++groups;
    for (size_t k = 0; k < end; ++k) {
        PacketPtr p = std::move(pending.front());
        pending.pop_front();
        if (k < chosen.packets) {
            toSend.push_back(std::move(p));
        }
    }
    if (chosen.dropTo > chosen.dropFrom) {
        drops.emplace_back(chosen.dropFrom, chosen.dropTo);
    }
    return true;
}

VideoInput::VideoInput() : m_state(std::make_unique<State>()) {}
VideoInput::~VideoInput() = default;

DetectStatus VideoInput::open(const std::string& path, std::string& error, const DecoderChoice& decoder)
{
    State& s = *m_state;
    error.clear();
    if (!s.packet) {
        error = "out of memory";
        return DetectStatus::NotVideo;
    }
    // The input stage takes the whole name as a local path and refuses
    // every protocol but files.
    if (s.input.open(path) != InputStatus::Ok) {
        return DetectStatus::NotVideo;
    }
    s.stream = av_find_best_stream(s.input.format(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (s.stream < 0) {
        error = "no video stream in " + path;
        return DetectStatus::NotVideo;
    }
    const AVCodecParameters* par = s.input.stream(s.stream)->codecpar;
    if (par->width <= 0 || par->height <= 0) {
        error = "the video stream of " + path + " has no picture size";
        return DetectStatus::NotVideo;
    }
    m_reorders = par->video_delay > 0;
    m_large =
        decoder.largePixels > 0 && static_cast<int64_t>(par->width) * par->height >= decoder.largePixels;
    if (VideoDecoder::open(s.input, s.stream, m_large ? decoder.large : decoder.normal, s.decoder) !=
        InputStatus::Ok) {
        return DetectStatus::NotVideo;
    }
    const VideoStreamInfo& info = s.decoder->info();
    m_summary.width = info.width;
    m_summary.height = info.height;
    m_summary.codec = avcodec_get_name(info.codec);
    const char* format = av_get_pix_fmt_name(info.pixelFormat);
    m_summary.pixelFormat = format != nullptr ? format : "unknown";
    m_summary.frameRate = info.frameRate.num > 0 && info.frameRate.den > 0 ? av_q2d(info.frameRate) : 0;
    return DetectStatus::Ok;
}

void VideoInput::sampleGroups(double keepFraction, double segmentSeconds, int wholeEvery)
{
    State& s = *m_state;
    s.sampling = true;
    s.plan.keepFraction = keepFraction;
    s.plan.wholeEvery = wholeEvery;
    // avcC and hvcC (first byte 1) give the size of the NAL unit lengths.
    const AVCodecParameters* par = s.input.stream(s.stream)->codecpar;
    s.nalLengthSize = 0;
    if (par->extradata != nullptr && par->extradata_size > 0 && par->extradata[0] == 1) {
        if (par->codec_id == AV_CODEC_ID_H264 && par->extradata_size >= 5) {
            s.nalLengthSize = (par->extradata[4] & 3) + 1;
        } else if (par->codec_id == AV_CODEC_ID_HEVC && par->extradata_size >= 22) {
            s.nalLengthSize = (par->extradata[21] & 3) + 1;
        }
    }
    s.plan.segmentTicks = std::llround(segmentSeconds / av_q2d(s.decoder->info().timeBase));
}

int VideoInput::next(AVFrame* frame, double& ptsSeconds)
{
    State& s = *m_state;
    for (;;) {
        switch (s.decoder->receive(frame)) {
            case VideoDecoder::Receive::Frame: {
                if (s.sampling && frame->pts != AV_NOPTS_VALUE) {
                    while (!s.drops.empty() && frame->pts >= s.drops.front().second) {
                        s.drops.pop_front();
                    }
                    if (!s.drops.empty() && frame->pts >= s.drops.front().first) {
                        av_frame_unref(frame);
                        continue;
                    }
                }
                if (frame->pts != AV_NOPTS_VALUE) {
                    ptsSeconds = static_cast<double>(frame->pts) * av_q2d(s.decoder->info().timeBase);
                } else {
                    // No time stamp: one frame period after the last frame.
                    const double period = m_summary.frameRate > 0 ? 1 / m_summary.frameRate : 1.0 / 25;
                    ptsSeconds = s.havePts ? s.lastPts + period : 0;
                }
                s.lastPts = ptsSeconds;
                s.havePts = true;
                return 1;
            }
            case VideoDecoder::Receive::Ended:
                return 0;
            case VideoDecoder::Receive::Failed:
                return -1;
            case VideoDecoder::Receive::NeedsInput:
                break;
        }
        if (s.draining) {
            return 0;
        }
        if (s.sampling) {
            bool failed = false;
            if (s.toSend.empty() && !s.planGroup(failed)) {
                if (failed) {
                    return -1;
                }
                s.draining = true;
                if (!s.decoder->send(nullptr)) {
                    return -1;
                }
                continue;
            }
            // send() rescales in place: the pts were planned in the decoder's base.
            const PacketPtr p = std::move(s.toSend.front());
            s.toSend.pop_front();
            if (!s.decoder->send(p.get())) {
                return -1;
            }
            continue;
        }
        // Packets of the chosen stream go to its decoder, the rest are dropped.
        for (;;) {
            const InputFile::Read read = s.input.read(s.packet.get());
            if (read == InputFile::Read::Failed) {
                return -1;
            }
            if (read == InputFile::Read::End) {
                s.draining = true;
                if (!s.decoder->send(nullptr)) {
                    return -1;
                }
                break;
            }
            const bool ours = s.packet->stream_index == s.stream;
            const bool sent = !ours || s.decoder->send(s.packet.get());
            av_packet_unref(s.packet.get());
            if (!sent) {
                return -1;
            }
            if (ours) {
                break;
            }
        }
    }
}

}  // namespace quor
