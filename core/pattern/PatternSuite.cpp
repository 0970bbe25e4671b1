// The three patterns of one embedder.
#include "markwel/PatternSuite.h"

#include <cstdio>

#include "markwel/BasePattern.h"
#include "markwel/Log.h"
#include "markwel/Messages.h"

namespace quor {

// Keeps one heap-built pattern per symbol in a slot array indexed by the symbol's value. Setting a
// symbol checks the range, builds the pattern and only then replaces the slot; lookup and deletion
// pass through the same range check. The pair's destructor frees the pattern, so resetting a slot
// is enough to release it.
PatternPair::PatternPair(int32_t pairSeed, IPattern* pairPattern) : seed(pairSeed), pattern(pairPattern) {}

PatternPair::~PatternPair()
{
    delete pattern;
}

PatternSuite::PatternSuite() : m_pairs(kPatternSymbolCount) {}

PatternSuite::~PatternSuite()
{
    for (int i = 0; i < kPatternSymbolCount; ++i) {
        deletePatternPair(static_cast<PatternSymbol>(i));
    }
}

// A symbol of -1 converts to 4294967295 and so fails the same single comparison as 3 does.
bool PatternSuite::inRange(PatternSymbol symbol)
{
    // Compared as unsigned so that negative symbols are out of range too.
    if (static_cast<uint32_t>(symbol) >= static_cast<uint32_t>(kPatternSymbolCount)) {
        Log(LogLevel::Error, "%s pattern symbol, out of range, %d>=%d\n", kErrorMarker,
            static_cast<int>(symbol), kPatternSymbolCount);
        return false;
    }
    return true;
}

IPattern* PatternSuite::makePattern(PatternSymbol symbol, int seed)
{
    const SymbolPair pair{symbol, seed};
    auto pattern = std::make_unique<BasePattern>();
    if (!pattern->make(pair)) {
        return nullptr;
    }
    // Until this release the unique_ptr owns the pattern, so a failed make() above frees it on
    // return.
    return pattern.release();
}

bool PatternSuite::setPatternSymbol(PatternSymbol symbol, int seed)
{
    // Must come first: makePattern does not check the symbol, and the slot indexing below relies
    // on it.
    if (!inRange(symbol)) {
        return false;
    }
    IPattern* pattern = makePattern(symbol, seed);
    if (pattern == nullptr) {
        Log(LogLevel::Error, "%s generate pattern fail\n", kErrorMarker);
        return false;
    }
    if (m_pairs[static_cast<size_t>(symbol)] != nullptr) {
        // The seeds are the watermark's key: the notice names the symbol only.
        Log(LogLevel::Notice, "delete previous pattern, and make new pattern for sym=%d\n",
            static_cast<int>(symbol));
        deletePatternPair(symbol);
    }
    m_pairs[static_cast<size_t>(symbol)] = std::make_unique<PatternPair>(seed, pattern);
    return true;
}

bool PatternSuite::setPatternSymbol(const std::vector<SymbolPair>& pairs)
{
    for (const SymbolPair& pair : pairs) {
        // Earlier pairs are not rolled back: if the second of three fails, the first stays set and
        // the third is not tried. For a repeated symbol the last seed wins.
        if (!setPatternSymbol(pair.symbol, pair.seed)) {
            return false;
        }
    }
    return true;
}

IPattern* PatternSuite::getPattern(PatternSymbol symbol)
{
    if (!inRange(symbol)) {
        return nullptr;
    }
    const auto& pair = m_pairs[static_cast<size_t>(symbol)];
    // An empty slot gives null without a log message, unlike an out-of-range symbol.
    return pair != nullptr ? pair->pattern : nullptr;
}

void PatternSuite::deletePatternPair(PatternSymbol symbol)
{
    if (!inRange(symbol)) {
        return;
    }
    // Empties the slot but keeps the array's length, so indices stay valid; an already empty slot
    // is left as it is.
    m_pairs[static_cast<size_t>(symbol)].reset();
}

void PatternSuite::clear()
{
    for (size_t i = 0; i < m_pairs.size(); ++i) {
        deletePatternPair(static_cast<PatternSymbol>(i));
    }
}

}  // namespace quor
