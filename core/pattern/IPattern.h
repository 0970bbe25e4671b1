// The abstract watermark pattern: what sequencers and detectors see of one
// symbol's pattern.
#pragma once

#include "markwel/Export.h"
#include "markwel/Types.h"

namespace quor {

class Frame;
class DenoiseResult;
struct CorrResult;

// A pattern is made once from a symbol pair and then only read; it keeps
// per-frame-size scratch buffers, so one object is driven by one thread.
class MARKWEL_API IPattern {
public:
    virtual ~IPattern();

    // The region of interest for frames of `frameSize`.
    virtual Rectangle getROI(const Size& frameSize) const = 0;
    // Builds the pattern of `pair`; false leaves the object as it was.
    virtual bool make(const SymbolPair& pair) = 0;
    // Marks the frame's luma plane in place (row step = frame width).
    virtual bool imprint(Frame* frame) = 0;
    // Denoises the luma inside `roi`, which must lie inside the frame.
    virtual bool extract(const Frame* frame, const Rectangle& roi, DenoiseResult& result) = 0;
    // Folds the residual `data` (size floats) and correlates it with the
    // pattern's element.
    virtual bool correlation(const float* data, const Size& size, CorrResult& result) = 0;
    virtual bool save(const char* path, const char* name) = 0;
    virtual bool embedAndSave(Frame* frame, const char* path, const char* name, const char* suffix) = 0;
    // Borrowed; valid while the pattern lives. Null before make().
    virtual float* getBasePatternRawData(Size& size) = 0;
    virtual void dump() = 0;
    virtual int getRotateDegree(PatternSymbol symbol) const = 0;
};

}  // namespace quor
