// Plain value types and enumerations shared by the whole library.
#pragma once

#include <cstdint>

#include "markwel/Export.h"

namespace quor {

// The symbol that one embedder writes.
enum EmbedMarkSymbol : int32_t {
    MarkSymbol0 = 0,
    MarkSymbol1 = 1,
};

// Index of one of the three patterns of a pattern suite.
enum PatternSymbol : int32_t {
    PatternSymbol0 = 0,
    PatternSymbol1 = 1,
    PatternSymbolSync = 2,
};

// Number of pattern symbols; every range check compares against it.
inline constexpr int kPatternSymbolCount = 3;

struct SymbolPair {
    PatternSymbol symbol;
    int32_t seed;
};

struct Size {
    int32_t width;
    int32_t height;
};

struct Rectangle {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

struct Position {
    int32_t x;
    int32_t y;
};

inline bool operator==(const Size& a, const Size& b)
{
    return a.width == b.width && a.height == b.height;
}
inline bool operator!=(const Size& a, const Size& b)
{
    return !(a == b);
}
inline bool operator==(const Rectangle& a, const Rectangle& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
inline bool operator!=(const Rectangle& a, const Rectangle& b)
{
    return !(a == b);
}
inline bool operator==(const SymbolPair& a, const SymbolPair& b)
{
    return a.symbol == b.symbol && a.seed == b.seed;
}

// Which image-operation implementation a pattern uses.
enum ImageOpType : int32_t {
    ImageOpIpp = 0,
    ImageOpReserved = 1,
};
inline constexpr int kImageOpTypeCount = 2;

// How an element is repeated into a larger pattern; any value other than
// PatternTileMirror behaves as PatternTileRepeat.
enum PatternTileType : int32_t {
    PatternTileRepeat = 0,
    PatternTileMirror = 1,
};

// What a pattern is built with. The defaults are the configuration's.
struct PatternSettings {
    ImageOpType imageOpType = ImageOpIpp;
    PatternTileType tileType = PatternTileMirror;
};

enum InterpolationType : int32_t {
    InterpolationNearest = 0,
    InterpolationLinear = 1,
    InterpolationCubic = 2,
    InterpolationLanczos = 3,
    InterpolationSuper = 4,
};

enum KernelType : int32_t {
    KernelCross3x3 = 0,
    KernelCross5x5 = 1,
    KernelBox3x3 = 2,
    KernelBinomial3x3 = 3,
};

enum KernelBorderType : int32_t {
    KernelBorderConstant = 0,
    KernelBorderReplicate = 1,
};

// How far denoising goes: any negative value means none, values above 1
// behave as DenoiseWienerSpomf.
enum DenoiseType : int32_t {
    DenoiseNone = -1,
    DenoiseWiener = 0,
    DenoiseWienerSpomf = 1,
};

enum SequencerType : int32_t {
    SequencerFrameCountBase = 1000,
    SequencerTimeBase = 1001,
};

struct FrameCountBaseConf {
    int32_t skipFrames;
    int32_t framesPerSymbol;
};

struct TimeBaseConf {
    int32_t value0;
    int32_t value1;
};

// Where the picture lies inside a frame: black bars of the frame itself, and
// a crop applied to an origin picture before it was scaled to this frame.
struct CropInfo {
    int32_t originWidth;
    int32_t originHeight;
    int32_t cropTop;
    int32_t cropBottom;
    int32_t cropLeft;
    int32_t cropRight;
    int32_t letterBoxTop;
    int32_t letterBoxBottom;
    int32_t letterBoxLeft;
    int32_t letterBoxRight;
};

}  // namespace quor
