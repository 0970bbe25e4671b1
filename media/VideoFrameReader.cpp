// Pulling the decoded video frames of one file, decoders drained at the end.
#include "VideoFrameReader.h"

#include <sys/mman.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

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
    struct Drop {
        int64_t groupStart = 0;  // pts of the group's key packet
        int64_t from = 0;
        int64_t to = 0;
    };
    std::deque<Drop> drops;
    // The end of the last range that frames have come past, and the time of
    // the last frame given out.
    int64_t passedDropEnd = AV_NOPTS_VALUE;
    int64_t lastPts = AV_NOPTS_VALUE;
    // The group planned last is followed by one whose key packet resets
    // every reference.
    bool closedAfter = false;
};

namespace {

size_t FrameBytes(const AVFrame* frame)
{
    size_t bytes = 0;
    for (const AVBufferRef* buffer : frame->buf) {
        if (buffer != nullptr) {
            bytes += buffer->size;
        }
    }
    return bytes;
}

// The grey format of the same samples as the luma plane of `format`, or
// AV_PIX_FMT_NONE when it has none.
AVPixelFormat LumaFormat(int format)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    if (desc == nullptr ||
        (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                        AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT)) != 0 ||
        desc->nb_components < 1 || desc->comp[0].plane != 0 || desc->comp[0].offset != 0 ||
        desc->comp[0].shift != 0) {
        return AV_PIX_FMT_NONE;
    }
    const int depth = desc->comp[0].depth;
    const bool big = (desc->flags & AV_PIX_FMT_FLAG_BE) != 0;
    if (desc->comp[0].step == 1 && depth == 8) {
        return AV_PIX_FMT_GRAY8;
    }
    if (desc->comp[0].step != 2) {
        return AV_PIX_FMT_NONE;
    }
    switch (depth) {
        case 9:
            return big ? AV_PIX_FMT_GRAY9BE : AV_PIX_FMT_GRAY9LE;
        case 10:
            return big ? AV_PIX_FMT_GRAY10BE : AV_PIX_FMT_GRAY10LE;
        case 12:
            return big ? AV_PIX_FMT_GRAY12BE : AV_PIX_FMT_GRAY12LE;
        case 14:
            return big ? AV_PIX_FMT_GRAY14BE : AV_PIX_FMT_GRAY14LE;
        case 16:
            return big ? AV_PIX_FMT_GRAY16BE : AV_PIX_FMT_GRAY16LE;
        default:
            return AV_PIX_FMT_NONE;
    }
}

}  // namespace

// The buffers of the luma planes held, used again once given out (fresh
// memory for each would cost the kernel more than the copy), of one size:
// a frame of another size starts a pool of its size.
class VideoFrameReader::LumaPool {
    // The planes held ahead of a long-group copy's reader reach a gigabyte
    // at 1080p, and faulting that in 4 KiB pages took the kernel about a
    // tenth of the whole read's processor time: planes of 2 MB and more sit
    // on whole 2 MiB pages, which the kernel may back with huge pages.
    static constexpr size_t kHugePage = size_t{2} << 20;
    // The bytes of whole huge pages a buffer of `size` takes, when they waste
    // no more than an eighth of them (0 otherwise: a plane of 720p and less).
    static size_t HugePageSpan(size_t size)
    {
        const size_t span = (size + kHugePage - 1) / kHugePage * kHugePage;
        return size >= span - span / 8 ? span : 0;
    }
    static AVBufferRef* AllocateOnHugePages(size_t size)
    {
        const size_t span = HugePageSpan(size);
        void* data = std::aligned_alloc(kHugePage, span);
        if (data == nullptr) {
            return nullptr;
        }
        madvise(data, span, MADV_HUGEPAGE);  // advice only: refused, the pages stay small
        AVBufferRef* buffer = av_buffer_create(
            static_cast<uint8_t*>(data), span, [](void*, uint8_t* bytes) { std::free(bytes); }, nullptr, 0);
        if (buffer == nullptr) {
            std::free(data);
        }
        return buffer;
    }

public:
    LumaPool() = default;
    ~LumaPool() { av_buffer_pool_uninit(&m_pool); }
    LumaPool(const LumaPool&) = delete;
    LumaPool& operator=(const LumaPool&) = delete;

    AVBufferRef* get(size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pool == nullptr || size != m_size) {
            av_buffer_pool_uninit(&m_pool);  // its buffers still held stay valid
            m_pool = av_buffer_pool_init(size, HugePageSpan(size) != 0 ? AllocateOnHugePages : nullptr);
            m_size = size;
        }
        return m_pool != nullptr ? av_buffer_pool_get(m_pool) : nullptr;
    }

    // `frame` replaced by a frame of its luma plane alone, when it has one;
    // false when out of memory.
    bool keepLuma(FramePtr& frame)
    {
        const AVPixelFormat grey = LumaFormat(frame->format);
        if (grey == AV_PIX_FMT_NONE) {
            return true;
        }
        const int bytes = av_image_get_linesize(grey, frame->width, 0);
        if (bytes <= 0 || frame->height <= 0) {
            return true;
        }
        const int stride = FFALIGN(bytes, 64);
        FramePtr luma = MakeFrame();
        if (!luma) {
            return false;
        }
        luma->buf[0] = get(static_cast<size_t>(stride) * static_cast<size_t>(frame->height) + 64);
        if (luma->buf[0] == nullptr || av_frame_copy_props(luma.get(), frame.get()) < 0) {
            return false;
        }
        luma->format = grey;
        luma->width = frame->width;
        luma->height = frame->height;
        luma->data[0] = luma->buf[0]->data;
        luma->linesize[0] = stride;
        av_image_copy_plane(luma->data[0], luma->linesize[0], frame->data[0], frame->linesize[0], bytes,
                            frame->height);
        frame = std::move(luma);
        return true;
    }

private:
    std::mutex m_mutex;
    AVBufferPool* m_pool = nullptr;
    size_t m_size = 0;
};

// Groups decoded by one decoder of their own, opened for them, and the
// frames it has given and that are not yet given out.
struct VideoFrameReader::Run {
    std::unique_ptr<VideoDecoder> decoder;
    std::vector<PacketPtr> packets;  // in decode order
    std::deque<FramePtr> frames;
    bool finished = false;  // every frame is in `frames` (or the decoder failed)
    InputFailure failure;
};

struct VideoFrameReader::Parallel {
    GroupDecoding settings;
    LumaPool luma;
    std::mutex mutex;
    // A run gained a frame or finished, the run given out changed, a run
    // was planned, a worker is idle, or the reader goes.
    std::condition_variable changed;
    std::deque<std::shared_ptr<Run>> runs;     // planned and not given out whole, in order
    std::deque<std::shared_ptr<Run>> waiting;  // of those, the ones no worker has taken yet
    size_t held = 0;                           // bytes of the frames in the runs
    int idle = 0;                              // workers waiting for a run
    bool planned = false;                      // the input is planned to its end (or failed)
    // The rest of the stream goes to the stream's own decoder (serialTail),
    // and the runs before it have all been given out (serial).
    bool serialTail = false;
    bool serial = false;
    bool stopping = false;
    std::vector<std::thread> workers;

    ~Parallel() { stop(); }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
        workers.clear();
    }
    void work();
    void decode(Run& run);
    // Holds a frame of `run`, waiting while the frames held ahead of the run
    // given out fill the budget; false when the reader goes.
    bool hold(Run& run, FramePtr& frame);
};

void VideoFrameReader::Parallel::work()
{
    for (;;) {
        std::shared_ptr<Run> run;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ++idle;
            changed.notify_all();
            changed.wait(lock, [this] { return stopping || !waiting.empty(); });
            --idle;
            if (stopping) {
                return;
            }
            run = std::move(waiting.front());
            waiting.pop_front();
        }
        decode(*run);
        run->decoder.reset();
        {
            std::lock_guard<std::mutex> lock(mutex);
            run->finished = true;
        }
        changed.notify_all();
    }
}

bool VideoFrameReader::Parallel::hold(Run& run, FramePtr& frame)
{
    if (settings.lumaOnly && !luma.keepLuma(frame)) {
        run.failure.fail(InputStatus::NoMemory, "", AVERROR(ENOMEM));
        return false;
    }
    const size_t bytes = FrameBytes(frame.get());
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] {
            return stopping || runs.front().get() == &run || held + bytes <= settings.heldBytes;
        });
        if (stopping) {
            return false;
        }
        held += bytes;
        run.frames.push_back(std::move(frame));
    }
    changed.notify_all();
    frame = MakeFrame();
    if (!frame) {
        run.failure.fail(InputStatus::NoMemory, "", AVERROR(ENOMEM));
        return false;
    }
    return true;
}

void VideoFrameReader::Parallel::decode(Run& run)
{
    VideoDecoder& decoder = *run.decoder;
    const auto decoderFailed = [&] {
        run.failure.fail(decoder.failure().status, decoder.failure().message, decoder.failure().error);
    };
    FramePtr frame = MakeFrame();
    // Takes every frame the decoder has ready; false on a failure or when
    // the reader goes.
    const auto receive = [&] {
        for (;;) {
            if (!frame) {
                run.failure.fail(InputStatus::NoMemory, "", AVERROR(ENOMEM));
                return false;
            }
            switch (decoder.receive(frame.get())) {
                case VideoDecoder::Receive::Frame:
                    if (!hold(run, frame)) {
                        return false;
                    }
                    break;
                case VideoDecoder::Receive::NeedsInput:
                case VideoDecoder::Receive::Ended:
                    return true;
                case VideoDecoder::Receive::Failed:
                    decoderFailed();
                    return false;
            }
        }
    };
    for (PacketPtr& packet : run.packets) {
        if (!decoder.send(packet.get())) {
            decoderFailed();
            return;
        }
        packet.reset();
        if (!receive()) {
            return;
        }
    }
    if (!decoder.send(nullptr)) {
        decoderFailed();
        return;
    }
    receive();
}

VideoFrameReader::VideoFrameReader() = default;
VideoFrameReader::~VideoFrameReader() = default;

InputStatus VideoFrameReader::open(const std::string& path, const VideoFrameReaderOptions& options)
{
    m_parallel.reset();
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
    // The decoders of runs: as the stream's own, its adjustments copied once
    // it is open.
    m_runOptions = options.decoder;
    m_runOptions.accept = nullptr;
    m_runOptions.adjust = nullptr;
    m_runOptions.notices = false;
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
    if (m_parallel) {
        return false;
    }
    return startSampler(sampling);
}

bool VideoFrameReader::startSampler(const GopSampling& sampling)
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
    s.closedAfter = closedByKey;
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
        s.drops.push_back({pts.front(), chosen.dropFrom, chosen.dropTo});
    }
    return true;
}

bool VideoFrameReader::dropped(const AVFrame* frame)
{
    if (!m_sampler || frame->pts == AV_NOPTS_VALUE) {
        return false;
    }
    auto& drops = m_sampler->drops;
    while (!drops.empty() && frame->pts >= drops.front().to) {
        m_sampler->passedDropEnd = drops.front().to;
        drops.pop_front();
    }
    if (!drops.empty() && frame->pts >= drops.front().from) {
        return true;
    }
    m_sampler->lastPts = frame->pts;
    return false;
}

VideoFrameReader::LeftOut VideoFrameReader::leftOutAround() const
{
    LeftOut around;
    if (m_sampler) {
        const Sampler& s = *m_sampler;
        around.endBefore = s.passedDropEnd;
        // Only the frame's own group's: later groups are planned ahead or
        // not, as the groups are decoded.
        if (!s.drops.empty() && s.lastPts != AV_NOPTS_VALUE && s.drops.front().groupStart <= s.lastPts) {
            around.startAfter = s.drops.front().from;
        }
    }
    return around;
}

bool VideoFrameReader::decodeGroupsAtOnce(const GroupDecoding& decoding)
{
    if (!m_input.isOpen() || m_videoStreams.size() != 1 || m_started || m_parallel || decoding.decoders < 2 ||
        decoding.threads < 0) {
        return false;
    }
    const VideoDecoder& own = *m_decoders[static_cast<size_t>(m_videoStreams[0])];
    if (own.context()->codec != avcodec_find_decoder(own.info().codec)) {
        return false;  // a hardware decoder
    }
    if (!m_sampler && !startSampler(GopSampling{})) {
        return false;
    }
    m_runOptions.hardware = false;
    m_runOptions.skipLoopFilter = own.context()->skip_loop_filter;
    m_runOptions.skipFrame = own.context()->skip_frame;
    m_runOptions.threads = decoding.threads;
    auto parallel = std::make_unique<Parallel>();
    parallel->settings = decoding;
    Parallel* p = parallel.get();
    try {
        for (int i = 0; i < decoding.decoders; ++i) {
            p->workers.emplace_back([p] { p->work(); });
        }
    } catch (const std::system_error&) {
        return false;  // the ones started end with `parallel`
    }
    m_parallel = std::move(parallel);
    return true;
}

bool VideoFrameReader::planRun()
{
    if (m_failure.failed()) {
        return false;  // the input failed: what was planned before it is given out, then the failure
    }
    Sampler& s = *m_sampler;
    auto run = std::make_shared<Run>();
    // Groups up to one that the next key packet closes for good, and at
    // least kMinRunPackets packets. A group that the next key packet does
    // not close (references kept across it, a group too long to hold)
    // sends the rest of the stream to the stream's own decoder, from the
    // start of this run on, once the runs before it are given out.
    for (;;) {
        if (!planGroup()) {
            break;
        }
        for (PacketPtr& p : s.toSend) {
            run->packets.push_back(std::move(p));
        }
        s.toSend.clear();
        if (s.endOfInput && s.pending.empty()) {
            break;  // the last group
        }
        if (!s.closedAfter) {
            for (PacketPtr& p : run->packets) {
                s.toSend.push_back(std::move(p));
            }
            m_parallel->serialTail = true;
            return false;
        }
        if (run->packets.size() >= kMinRunPackets) {
            break;
        }
    }
    if (run->packets.empty()) {
        return false;
    }
    const InputStatus opened =
        VideoDecoder::open(m_input, s.stream, m_runOptions, run->decoder, run->failure);
    if (opened != InputStatus::Ok) {
        run->finished = true;  // given out as the failure when its turn comes
    }
    {
        std::lock_guard<std::mutex> lock(m_parallel->mutex);
        m_parallel->runs.push_back(run);
        if (!run->finished) {
            m_parallel->waiting.push_back(run);
        }
    }
    m_parallel->changed.notify_all();
    return true;
}

VideoFrameReader::Next VideoFrameReader::nextAtOnce(AVFrame* frame, int* stream)
{
    Parallel& p = *m_parallel;
    for (;;) {
        // Runs planned ahead: one more than the decoders, so that a worker
        // that is done finds the next one waiting.
        for (;;) {
            size_t planned = 0;
            {
                std::lock_guard<std::mutex> lock(p.mutex);
                planned = p.runs.size();
            }
            if (p.planned || planned > static_cast<size_t>(p.settings.decoders)) {
                break;
            }
            if (!planRun()) {
                p.planned = true;
            }
        }
        std::unique_lock<std::mutex> lock(p.mutex);
        if (p.runs.empty()) {
            if (p.serialTail && !m_failure.failed()) {
                return Next::End;  // the caller goes on with the stream's own decoder
            }
            return m_failure.failed() ? Next::Failed : Next::End;
        }
        Run& head = *p.runs.front();
        p.changed.wait(lock, [&] {
            return !head.frames.empty() || head.finished ||
                   (!p.planned && p.idle > 0 && p.runs.size() <= static_cast<size_t>(p.settings.decoders));
        });
        if (!head.frames.empty()) {
            FramePtr taken = std::move(head.frames.front());
            head.frames.pop_front();
            p.held -= FrameBytes(taken.get());
            lock.unlock();
            p.changed.notify_all();
            av_frame_unref(frame);
            av_frame_move_ref(frame, taken.get());
            if (dropped(frame)) {
                av_frame_unref(frame);
                continue;
            }
            *stream = m_sampler->stream;
            return Next::Frame;
        }
        if (head.finished) {
            if (head.failure.failed()) {
                const InputFailure failure = head.failure;
                lock.unlock();
                return failed(failure);
            }
            p.runs.pop_front();
            lock.unlock();
            p.changed.notify_all();  // a new run is given out
        }
    }
}

VideoFrameReader::Next VideoFrameReader::next(AVFrame* frame, int* stream)
{
    if (!m_input.isOpen() || !m_packet) {
        return Next::End;
    }
    m_started = true;
    if (m_parallel && !m_parallel->serial) {
        const Next got = nextAtOnce(frame, stream);
        if (got != Next::End || !m_parallel->serialTail) {
            return got;
        }
        m_parallel->serial = true;  // the rest as one decoder decodes it
    }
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
