// The three patterns of one embedder, one slot per pattern symbol.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "markwel/Export.h"
#include "markwel/IPattern.h"
#include "markwel/Types.h"

namespace quor {

// The seed a pattern was built from and the pattern; owns the pattern.
struct MARKWEL_API PatternPair {
    PatternPair(int32_t pairSeed, IPattern* pairPattern);
    PatternPair(const PatternPair&) = delete;
    PatternPair& operator=(const PatternPair&) = delete;
    ~PatternPair();

    int32_t seed;
    IPattern* pattern;
};

// Owns one pair per symbol 0, 1 and 2 (index = PatternSymbol value); an
// empty slot means the symbol has no pattern. The slot array has exactly
// kPatternSymbolCount entries for its whole life. Patterns handed out by
// getPattern are borrowed until their slot is replaced, deleted or cleared.
class MARKWEL_API PatternSuite {
public:
    PatternSuite();
    PatternSuite(const PatternSuite&) = delete;
    PatternSuite& operator=(const PatternSuite&) = delete;
    virtual ~PatternSuite();

    // A new pattern made for the pair, owned by the caller; null on failure.
    IPattern* makePattern(PatternSymbol symbol, int seed);
    // Builds the new pattern before the old one is deleted, so a failed
    // rebuild keeps the old pattern.
    bool setPatternSymbol(PatternSymbol symbol, int seed);
    // In list order; stops at the first failure.
    bool setPatternSymbol(const std::vector<SymbolPair>& pairs);
    IPattern* getPattern(PatternSymbol symbol);
    void deletePatternPair(PatternSymbol symbol);
    void clear();

private:
    static bool inRange(PatternSymbol symbol);

    std::vector<std::unique_ptr<PatternPair>> m_pairs;
};

}  // namespace quor
