// The per-frame work of the transcode loop: copying, marking and encoding.
#include "Transcode.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <utility>

#include "markwel/Messages.h"

namespace quor {

// Decides whether a packet just read belongs to the job; false means its stream is not mapped to
// an output. On success stream_index is changed from the input's numbering to the output's, so a
// caller that still needs the input index has to save it first.
bool take_packet(FMContext& ctx, AVPacket* packet)
{
    const int i = packet->stream_index;
    if (i < 0 || i >= ctx.streamCount || ctx.streamMap[static_cast<size_t>(i)] < 0) {
        return false;
    }
    packet->stream_index = ctx.streamMap[static_cast<size_t>(i)];
    ++ctx.readCount;
    return true;
}

// Writes one packet unencoded to both outputs. It expects stream_index to be the output index
// already, as take_packet leaves it, while `stream` is still the input index and gives the time
// base to convert from. `second` is a scratch packet, blank again on return once the reference was
// made.
FMResult copy_packet(FMContext& ctx, AVPacket* packet, AVPacket* second, int stream)
{
    const int j = packet->stream_index;
    const AVRational inBase = ctx.input.stream(stream)->time_base;
    // The second reference is taken before anything is written, because writing `packet` to output
    // 0 gives its own reference away.
    if (av_packet_ref(second, packet) < 0) {
        fprintf(stderr, "%s packet allocation fail\n", kErrorMarker);
        return kResultWrite;
    }
    FMResult result = kResultOk;
    AVPacket* copies[2] = {packet, second};
    for (int k = 0; k < 2 && result == kResultOk; ++k) {
        AVFormatContext* out = ctx.outputs[k].context.get();
        // Each copy is rescaled separately, since the two muxers hold their own stream time bases.
        av_packet_rescale_ts(copies[k], inBase, out->streams[j]->time_base);
        const int written = av_interleaved_write_frame(out, copies[k]);
        if (written < 0) {
            fprintf(stderr, "%s av_interleaved_write_frame fail: %s\n", kErrorMarker, ctx.describe(written));
            fprintf(stderr, "%s write stream fail\n", kErrorMarker);
            result = kResultWrite;
        }
    }
    // If output 0 failed, `second` was never handed to a muxer and still holds the data; otherwise
    // it is already blank and this does nothing.
    av_packet_unref(second);
    return result;
}

bool mark_and_encode(FMContext* ctx, AVFrame* frame, int stream)
{
    // The embedders and the luma buffers are made for the job's layout.
    if (frame->width != ctx->width || frame->height != ctx->height || frame->format != ctx->pixelFormat) {
        fprintf(stderr,
                "%s decoded frame (%dx%d %s) differs from the job's video (%dx%d %s), not supported\n",
                kErrorMarker, frame->width, frame->height, PixelFormatName(frame->format), ctx->width,
                ctx->height, PixelFormatName(ctx->pixelFormat));
        return false;
    }
    // Clears the type the decoder reported; an encoder may take it as a request, and key frames of
    // the input would then upset the fixed key-frame interval.
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    // Must run once per frame in presentation order, as it also advances the stream's clock.
    frame->pts = next_frame_time(ctx->clocks[static_cast<size_t>(stream)], frame->pts, frame->pkt_duration);
    if (!encode_write_frame(ctx, frame, stream, nullptr)) {
        fprintf(stderr, "%s encode write frame error\n", kErrorMarker);
        return false;
    }
    return true;
}

// Frames are numbered from decodedFrames, which seek_towards_range sets to the number of the frame
// decoding starts at. The range includes rangeFirst and excludes rangeEnd; a negative rangeEnd
// means up to the end of the input. With 100 and 103, frames 100, 101 and 102 are encoded and
// rangeDone is set right after 102.
bool take_frame(FMContext* ctx, AVFrame* frame, int stream)
{
    if (!ctx->ranged) {
        return mark_and_encode(ctx, frame, stream);
    }
    const int64_t number = ctx->decodedFrames++;
    if (number < ctx->rangeFirst) {
        // Decoded only to reach the range: its time stamp still counts for
        // the ones after it, as in a job of the whole film.
        next_frame_time(ctx->clocks[static_cast<size_t>(stream)], frame->pts, frame->pkt_duration);
        return true;
    }
    // Catches frames the decoder still hands over after the last wanted one; they are dropped
    // without touching the clock.
    if (ctx->rangeEnd >= 0 && number >= ctx->rangeEnd) {
        ctx->rangeDone = true;
        return true;
    }
    if (!mark_and_encode(ctx, frame, stream)) {
        return false;
    }
    ctx->rangeDone = ctx->rangeEnd >= 0 && number + 1 >= ctx->rangeEnd;
    return true;
}

// ecount counts packets taken from the encoders and wcount and wsize those written by
// write_packet, padding included; copy_packet adds to none of them. A gap between ecount and
// wcount means packets were left without being written.
void print_counters(const FMContext& ctx)
{
    fprintf(stderr, "\nDONE\n");
    fprintf(stderr, "rcount=%lu, ecount=(%lu, %lu), wcount=(%lu, %lu), wsize=(%lu, %lu), flush=%d\n",
            static_cast<unsigned long>(ctx.readCount),
            static_cast<unsigned long>(ctx.outputs[0].encodedCount),
            static_cast<unsigned long>(ctx.outputs[1].encodedCount),
            static_cast<unsigned long>(ctx.outputs[0].writtenCount),
            static_cast<unsigned long>(ctx.outputs[1].writtenCount),
            static_cast<unsigned long>(ctx.outputs[0].writtenBytes),
            static_cast<unsigned long>(ctx.outputs[1].writtenBytes), ctx.flushCount);
}

// Gives times that rise by at least clock.tick. With last = 7200, frameDuration = 3600 and tick =
// 1, a frame without time stamp or duration gets 10800, and one stamped 7200 gets 7201. The first
// frame without a time stamp gets 0.
int64_t next_frame_time(FrameClock& clock, int64_t pts, int64_t duration)
{
    int64_t time = pts;
    if (time == AV_NOPTS_VALUE) {
        // No time stamp (raw H.264, say): one frame after the previous one.
        time =
            clock.last == AV_NOPTS_VALUE ? 0 : clock.last + (duration > 0 ? duration : clock.frameDuration);
    }
    if (clock.last != AV_NOPTS_VALUE && time < clock.last + clock.tick) {
        time = clock.last + clock.tick;
    }
    // Keeps the adjusted time, not the one passed in, so that the next frame is held after what
    // was really given out.
    clock.last = time;
    return time;
}

// Returns, in job ticks, a step that stays at least one whole tick in the output. For a job base
// of 1/1200000 and an output base of 1/90000, outputTicks is 1, which is 13.33 job ticks and is
// rounded up to 14; 13 would fall short of an output tick.
int64_t frame_step(AVRational jobBase, AVRational outputBase)
{
    constexpr AVRational kUsualClock{1, 90000};
    // In whole output ticks first, so that the step survives the muxer's
    // rounding; then in job ticks, rounded up so that it is not shortened.
    const int64_t outputTicks =
        std::max<int64_t>({1, av_rescale_q_rnd(1, kUsualClock, outputBase, AV_ROUND_UP),
                           av_rescale_q_rnd(1, jobBase, outputBase, AV_ROUND_UP)});
    return std::max<int64_t>(1, av_rescale_q_rnd(outputTicks, outputBase, jobBase, AV_ROUND_UP));
}

// Has to run before close_outputs, as the trailer and any packets the muxer still holds for
// interleaving go through the open file. The second output is finished even when the first fails.
bool write_trailers(FMContext& ctx)
{
    bool written = true;
    int ret = av_write_trailer(ctx.outputs[0].context.get());
    if (ret < 0) {
        fprintf(stderr, "%s av_write_trailer-1 fail: %s\n", kErrorMarker, ctx.describe(ret));
        written = false;
    }
    ret = av_write_trailer(ctx.outputs[1].context.get());
    if (ret < 0) {
        fprintf(stderr, "%s av_write_trailer-2 fail: %s\n", kErrorMarker, ctx.describe(ret));
        written = false;
    }
    return written;
}

bool close_outputs(FMContext& ctx)
{
    bool closed = true;
    for (OutputFile& output : ctx.outputs) {
        AVFormatContext* out = output.context.get();
        // Skips an output that was never created or opened, and formats that do their own file
        // handling. avio_closep sets pb to null, so a second call passes over files already
        // closed.
        if (out == nullptr || out->pb == nullptr || (out->oformat->flags & AVFMT_NOFILE) != 0) {
            continue;
        }
        // The last buffered bytes go to the file here; a full disk can
        // still refuse them.
        const int ret = avio_closep(&out->pb);
        if (ret < 0) {
            fprintf(stderr, "%s closing output %s fail: %s\n", kErrorMarker, output.fileName.c_str(),
                    ctx.describe(ret));
            closed = false;
        }
    }
    return closed;
}

// Gives dst its own buffers, so that marking one copy changes neither the decoded frame nor the
// other copy. On false dst may be partly filled and must not be used.
bool avframe_deep_copy(AVFrame* dst, const AVFrame* src)
{
    assert(dst && "dst");
    assert(src && "src");
    av_frame_unref(dst);
    dst->format = src->format;
    dst->width = src->width;
    dst->height = src->height;
    dst->nb_samples = src->nb_samples;
    dst->pts = src->pts;
    if (av_channel_layout_copy(&dst->ch_layout, &src->ch_layout) < 0) {
        return false;
    }
    // Chooses the buffer sizes from the format and dimensions set above, so those come first. Rows
    // may be padded for alignment, which is why linesize can exceed the width.
    if (av_frame_get_buffer(dst, 32) < 0) {
        return false;
    }
    if (av_frame_copy(dst, src) < 0) {
        return false;
    }
    // Brings over the remaining properties, among them color_range, which embed_luma_high reads
    // from the copy.
    return av_frame_copy_props(dst, src) >= 0;
}

// The embedder is given rows with no gaps. With width 1918 and lineSize 1920 the rows are gathered
// in `buffer` at offsets 0, 1918, 3836 and so on, marked there and copied back; the two padding
// bytes are left alone. `buffer` must hold width * height bytes in that case.
bool embed_luma(int width, int height, AVFrame* frame, int lineSize, IEmbedder* embedder,
                unsigned char* buffer)
{
    uint8_t* plane = frame->data[0];
    const bool packed = lineSize == width;
    if (!packed) {
        for (int row = 0; row < height; ++row) {
            std::memcpy(buffer + static_cast<size_t>(row) * width,
                        plane + static_cast<ptrdiff_t>(row) * lineSize, static_cast<size_t>(width));
        }
    }
    // The embedder changes the plane only when it succeeds, so marking rows
    // that are already back to back in place is the same as the round trip.
    EmbedFrame embedFrame{packed ? plane : buffer, width, height, 0, false};
    const bool marked = embedder->embed(&embedFrame);
    if (!marked) {
        fprintf(stderr, "%s embed fail\n", kErrorMarker);
        return false;
    }
    if (!packed) {
        for (int row = 0; row < height; ++row) {
            std::memcpy(plane + static_cast<ptrdiff_t>(row) * lineSize,
                        buffer + static_cast<size_t>(row) * width, static_cast<size_t>(width));
        }
    }
    return true;
}

// The counterpart of embed_luma for samples stored in 16 bits. lineSize counts bytes but width
// counts samples, so a 1920-wide plane is packed at 3840; likewise `buffer` is indexed in samples
// and `plane` in bytes.
bool embed_luma_high(int width, int height, int bitDepth, AVFrame* frame, int lineSize, IEmbedder* embedder,
                     uint16_t* buffer)
{
    uint8_t* plane = frame->data[0];
    const size_t rowBytes = static_cast<size_t>(width) * sizeof(uint16_t);
    // Frame buffers are aligned for any sample type, so rows that are
    // already back to back are marked in place, as embed_luma does.
    const bool packed = static_cast<size_t>(lineSize) == rowBytes;
    if (!packed) {
        for (int row = 0; row < height; ++row) {
            std::memcpy(buffer + static_cast<size_t>(row) * width,
                        plane + static_cast<ptrdiff_t>(row) * lineSize, rowBytes);
        }
    }
    EmbedFrame16 embedFrame{packed ? reinterpret_cast<uint16_t*>(plane) : buffer,
                            width,
                            height,
                            bitDepth,
                            frame->color_range == AVCOL_RANGE_MPEG,
                            0,
                            false};
    if (!EmbedHighBitDepthFrame(embedder, &embedFrame)) {
        fprintf(stderr, "%s embed fail\n", kErrorMarker);
        return false;
    }
    if (!packed) {
        for (int row = 0; row < height; ++row) {
            std::memcpy(plane + static_cast<ptrdiff_t>(row) * lineSize,
                        buffer + static_cast<size_t>(row) * width, rowBytes);
        }
    }
    return true;
}

// Records the time of the first frame whose marked copies differ, the point up to which
// same_before_first_difference demands equal packets. INT64_MAX stands for "none so far"; once a
// time is stored, later frames are not compared.
void note_differing_copies(FMContext* ctx, const AVFrame* copy0, const AVFrame* copy1, int stream)
{
    const auto index = static_cast<size_t>(stream);
    if (index >= ctx->firstDifferingPts.size() || ctx->firstDifferingPts[index] != INT64_MAX) {
        return;
    }
    // Only luma is marked; the chroma of both copies is the decoded frame's.
    const size_t rowBytes = static_cast<size_t>(ctx->width) * (ctx->lumaBitDepth > 8 ? 2 : 1);
    for (int row = 0; row < ctx->height; ++row) {
        if (std::memcmp(copy0->data[0] + static_cast<ptrdiff_t>(row) * copy0->linesize[0],
                        copy1->data[0] + static_cast<ptrdiff_t>(row) * copy1->linesize[0], rowBytes) != 0) {
            ctx->firstDifferingPts[index] = copy0->pts;
            return;
        }
    }
}

// Sends one frame and moves every packet the encoder then has into the output's pending queue;
// nothing is written here. A null frame starts the flush, and the loop then runs until the encoder
// reports AVERROR_EOF.
bool encode_frame(FMContext* ctx, OutputFile* output, AVFrame* frame, int stream, int* gotPacket)
{
    assert(gotPacket && "got_frame");
    *gotPacket = 0;
    AVCodecContext* encoder = output->encoders[stream].get();
    int ret = avcodec_send_frame(encoder, frame);
    if (ret == AVERROR(EAGAIN)) {
        fprintf(stderr, "%s TODO : send_frame fail. user must receive_packet before send_frame\n",
                kErrorMarker);
        return false;
    }
    // AVERROR_EOF means the encoder was flushed before; the loop below then finds nothing more and
    // returns true.
    if (ret < 0 && ret != AVERROR_EOF) {
        fprintf(stderr, "%s encoding fail, send_frame, %d : %s\n", kErrorMarker, ret, ctx->describe(ret));
        return false;
    }
    // Take everything the encoder has ready, so that it never refuses the
    // next frame and no packet waits inside it.
    for (;;) {
        PacketPtr packet = MakePacket();
        if (!packet) {
            fprintf(stderr, "%s packet allocation fail\n", kErrorMarker);
            return false;
        }
        ret = avcodec_receive_packet(encoder, packet.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return true;
        }
        if (ret < 0) {
            fprintf(stderr, "%s encoding fail, receive_packet : %s\n", kErrorMarker, ctx->describe(ret));
            return false;
        }
        packet->stream_index = ctx->streamMap[stream];
        ++output->encodedCount;
        ++*gotPacket;
        // The queue owns the packet until write_pending_pairs takes it out with its partner.
        output->pending[stream].push_back(std::move(packet));
    }
}

// Takes one decoded frame through copying, marking, encoding and paired writing. With a null frame
// the copies stay null, which flushes both encoders and writes the pairs that come out. *gotPacket
// is the number of pairs written, not of packets encoded.
bool encode_write_frame(FMContext* ctx, AVFrame* frame, int stream, int* gotPacket)
{
    if (gotPacket != nullptr) {
        *gotPacket = 0;
    }
    // Each copy goes to its encoder as soon as it is marked, so that encoder
    // 0 works on its frame while copy 1 is made and marked. Copy 0 is still
    // always marked before copy 1.
    FramePtr copies[2];
    for (int k = 0; k < 2; ++k) {
        FramePtr& copy = copies[k];
        if (frame != nullptr) {
            copy = MakeFrame();
            if (!copy || !avframe_deep_copy(copy.get(), frame)) {
                fprintf(stderr, "%s frame copy fail\n", kErrorMarker);
                return false;
            }
            const bool marked = ctx->lumaBitDepth > 8
                                    ? embed_luma_high(ctx->width, ctx->height, ctx->lumaBitDepth, copy.get(),
                                                      copy->linesize[0], ctx->embedders[k].get(),
                                                      ctx->wideLumaBuffers[k].data())
                                    : embed_luma(ctx->width, ctx->height, copy.get(), copy->linesize[0],
                                                 ctx->embedders[k].get(), ctx->lumaBuffers[k].data());
            if (!marked) {
                return false;
            }
            // Copy 0 is kept beyond its own turn for this comparison. It has to come before
            // write_pending_pairs, which may already meet this frame's packets and needs to know
            // whether they are allowed to differ.
            if (k == 1) {
                note_differing_copies(ctx, copies[0].get(), copies[1].get(), stream);
            }
        }
        int got = 0;
        if (!encode_frame(ctx, &ctx->outputs[k], copy.get(), stream, &got)) {
            return false;
        }
    }
    // Runs after both encoders have had the frame, since a packet can only leave its queue when
    // the other output has its partner.
    int pairs = 0;
    if (!write_pending_pairs(ctx, stream, &pairs)) {
        return false;
    }
    if (gotPacket != nullptr) {
        *gotPacket = pairs;
    }
    return true;
}

}  // namespace quor
