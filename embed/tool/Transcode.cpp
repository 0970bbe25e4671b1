// Copying, marking, encoding and pairing of the video packets.
#include "Transcode.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <utility>

#include "markwel/Messages.h"

namespace quor {

bool ends_with_filler(const unsigned char* data, int size)
{
    if (data == nullptr || size <= 0) {
        return false;
    }
    int p = size - 1;
    while (p > 0 && data[p] == 0) {
        --p;
    }
    if (data[p] != 0x80) {
        return false;
    }
    if (p >= 4 && data[p - 4] == 0 && data[p - 3] == 0 && data[p - 2] == 1 && data[p - 1] == 0x0C) {
        return true;
    }
    if (p == 0) {
        return false;
    }
    int q = p - 1;
    while (q > 0 && data[q] == 0xFF) {
        --q;
    }
    if (q < 4) {
        return false;
    }
    return data[q] == 0x0C && data[q - 3] == 0 && data[q - 2] == 0 && data[q - 1] == 1 && data[q - 4] != 0;
}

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
    if (av_frame_get_buffer(dst, 32) < 0) {
        return false;
    }
    if (av_frame_copy(dst, src) < 0) {
        return false;
    }
    return av_frame_copy_props(dst, src) >= 0;
}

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
        output->pending[stream].push_back(std::move(packet));
    }
}

bool write_packet(FMContext* ctx, OutputFile* output, AVPacket* packet, int stream)
{
    const int size = packet->size;
    const int j = ctx->streamMap[stream];
    packet->stream_index = j;
    // The encoders leave the duration unset; without it the muxer ends the
    // track at the start of the last frame and players drop that frame. The
    // time base is one frame long.
    if (packet->duration <= 0) {
        packet->duration = 1;
    }
    av_packet_rescale_ts(packet, ctx->decoderTimeBase, output->context->streams[j]->time_base);
    const int ret = av_interleaved_write_frame(output->context.get(), packet);
    if (ret < 0) {
        fprintf(stderr, "%s write stream_idx(in[%d], out[%d]), fail : %s\n", kErrorMarker, stream, j,
                ctx->describe(ret));
        return false;
    }
    ++output->writtenCount;
    output->writtenBytes += static_cast<uint64_t>(size);
    return true;
}

namespace {

bool GrowWithZeros(AVPacket* packet, int extra)
{
    const int oldSize = packet->size;
    if (av_grow_packet(packet, extra) < 0) {
        fprintf(stderr, "%s packet grow fail\n", kErrorMarker);
        return false;
    }
    // av_grow_packet leaves the added bytes as they were.
    std::memset(packet->data + oldSize, 0, static_cast<size_t>(extra));
    return true;
}

}  // namespace

bool equalize_pair(AVPacket* packet0, AVPacket* packet1)
{
    if (packet0->size > packet1->size && !GrowWithZeros(packet1, packet0->size - packet1->size)) {
        return false;
    }
    if (packet1->size > packet0->size && !GrowWithZeros(packet0, packet1->size - packet0->size)) {
        return false;
    }
    for (AVPacket* packet : {packet0, packet1}) {
        if (ends_with_filler(packet->data, packet->size)) {
            av_shrink_packet(packet, packet->size - 1);
        }
    }
    return true;
}

bool write_pending_pairs(FMContext* ctx, int stream, int* pairs)
{
    *pairs = 0;
    auto& queue0 = ctx->outputs[0].pending[stream];
    auto& queue1 = ctx->outputs[1].pending[stream];
    while (!queue0.empty() && !queue1.empty()) {
        PacketPtr packet0 = std::move(queue0.front());
        queue0.pop_front();
        PacketPtr packet1 = std::move(queue1.front());
        queue1.pop_front();
        if (packet0->pts != packet1->pts || packet0->dts != packet1->dts ||
            (packet0->flags & AV_PKT_FLAG_KEY) != (packet1->flags & AV_PKT_FLAG_KEY)) {
            fprintf(stderr, "%s packet pair out of step, stream %d: pts %ld/%ld, dts %ld/%ld, key %d/%d\n",
                    kErrorMarker, stream, static_cast<long>(packet0->pts), static_cast<long>(packet1->pts),
                    static_cast<long>(packet0->dts), static_cast<long>(packet1->dts),
                    packet0->flags & AV_PKT_FLAG_KEY, packet1->flags & AV_PKT_FLAG_KEY);
            return false;
        }
        if (!equalize_pair(packet0.get(), packet1.get())) {
            return false;
        }
        if (!write_packet(ctx, &ctx->outputs[0], packet0.get(), stream) ||
            !write_packet(ctx, &ctx->outputs[1], packet1.get(), stream)) {
            return false;
        }
        ++*pairs;
    }
    return true;
}

bool encode_write_frame(FMContext* ctx, AVFrame* frame, int stream, int* gotPacket)
{
    if (gotPacket != nullptr) {
        *gotPacket = 0;
    }
    // Each copy goes to its encoder as soon as it is marked, so that encoder
    // 0 works on its frame while copy 1 is made and marked. Copy 0 is still
    // always marked before copy 1.
    for (int k = 0; k < 2; ++k) {
        FramePtr copy;
        if (frame != nullptr) {
            copy = MakeFrame();
            if (!copy || !avframe_deep_copy(copy.get(), frame)) {
                fprintf(stderr, "%s frame copy fail\n", kErrorMarker);
                return false;
            }
            if (!embed_luma(ctx->width, ctx->height, copy.get(), copy->linesize[0], ctx->embedders[k].get(),
                            ctx->lumaBuffers[k].data())) {
                return false;
            }
        }
        int got = 0;
        if (!encode_frame(ctx, &ctx->outputs[k], copy.get(), stream, &got)) {
            return false;
        }
    }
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
