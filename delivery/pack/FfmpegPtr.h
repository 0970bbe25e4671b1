// The FFmpeg handles of markpack: the shared ones of the input stage, and a
// muxer that writes into a dynamic buffer.
#pragma once

#include "FfmpegHandles.h"
#include "InputFile.h"

namespace quor {

// Frees a muxer whose I/O context is a dynamic buffer owned by the muxer's
// user: the buffer is released here, its bytes are not needed any more.
struct BufferMuxerDeleter {
    void operator()(AVFormatContext* context) const
    {
        if (context->pb != nullptr) {
            uint8_t* bytes = nullptr;
            avio_close_dyn_buf(context->pb, &bytes);
            av_free(bytes);
            context->pb = nullptr;
        }
        avformat_free_context(context);
    }
};

using BufferMuxerPtr = std::unique_ptr<AVFormatContext, BufferMuxerDeleter>;

}  // namespace quor
