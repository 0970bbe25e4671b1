// The exported embedder interface: one embedder writes one symbol's mark.
#pragma once

#include <cstdint>

#include "markwel/Export.h"
#include "markwel/Types.h"

namespace quor {

// One frame's luma handed across the library boundary. The plane is
// width x height bytes with rows back to back (row step = width) and is
// modified in place. auxValue and auxFlag are carried, not interpreted.
struct EmbedFrame {
    uint8_t* data;
    int32_t width;
    int32_t height;
    uint64_t auxValue;
    bool auxFlag;
};

// One frame's luma of 9 to 16 significant bits in 16-bit words (native
// byte order), rows back to back (row step = width), modified in place.
// limitedRange: the stream's luma is video range (16 .. 235 at 8-bit scale),
// and the marked samples are kept inside it; otherwise inside
// 0 .. 2^bitDepth - 1. auxValue and auxFlag as in EmbedFrame.
struct EmbedFrame16 {
    uint16_t* data;
    int32_t width;
    int32_t height;
    int32_t bitDepth;
    bool limitedRange;
    uint64_t auxValue;
    bool auxFlag;
};

// Calling order: CreateEmbedderImplement, write Configuration members,
// init(), embed() once per frame in presentation order, optionally
// resetState(), DestroyEmbedderImplement. Not synchronised.
class MARKWEL_API IEmbedder {
public:
    virtual ~IEmbedder();
    // 0 on success, -200 for a symbol other than 0 or 1, -1 otherwise.
    virtual int init() = 0;
    // True when the frame went through (marked, or left unmarked by the
    // schedule); the plane may have changed only then. `frame` must not be
    // null.
    virtual bool embed(EmbedFrame* frame) = 0;
    // Restarts the symbol schedule from its beginning.
    virtual void resetState() = 0;
    virtual bool preConfiguration() = 0;
    // Moves the symbol schedule on by `frames` frames without marking any,
    // exactly as `frames` calls of embed() would: a job that starts at frame
    // n of its film calls advance(n) once after init(), so that the mark of
    // every frame depends on its number only. False (nothing moved) when the
    // embedder is not ready.
    virtual bool advance(uint64_t frames) = 0;
};

// The caller owns the result and destroys it with DestroyEmbedderImplement.
// Never returns null; the symbol is checked by init().
MARKWEL_API IEmbedder* CreateEmbedderImplement(EmbedMarkSymbol symbol);
// Null does nothing.
MARKWEL_API void DestroyEmbedderImplement(IEmbedder* embedder);

// The high-bit-depth counterpart of IEmbedder::embed, for an embedder from
// CreateEmbedderImplement: the same schedule and patterns, one call per frame
// in presentation order (8-bit and high-bit-depth frames may be mixed on one
// embedder; they share its schedule). False, the plane untouched, for a
// null embedder or frame, an embedder this library did not make, or a bit
// depth outside 9 .. 16; otherwise what embed() would give.
MARKWEL_API bool EmbedHighBitDepthFrame(IEmbedder* embedder, EmbedFrame16* frame);

}  // namespace quor
