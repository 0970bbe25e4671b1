// Base of the symbol sequencers: which pattern, if any, marks each frame.
#pragma once

#include <cstdint>
#include <vector>

#include "markwel/Export.h"
#include "markwel/Types.h"

namespace quor {

class Frame;
class IPattern;
class PatternSuite;

// Holds the symbol cycle and the index of its current entry. Borrows the
// embedder's pattern suite, which must outlive it. The base versions mark
// nothing: getNextPattern() gives null and embedFrame() false.
class MARKWEL_API Sequencer {
public:
    Sequencer();
    Sequencer(const Sequencer&) = delete;
    Sequencer& operator=(const Sequencer&) = delete;
    virtual ~Sequencer();

    virtual bool init();
    virtual void resetState();
    virtual IPattern* getNextPattern();
    virtual bool embedFrame(Frame* frame);
    // Moves the schedule on by `frames` frames as embedFrame() would,
    // imprinting nothing. The base has no schedule to move.
    virtual void advance(uint64_t frames);

    void setPatternSutie(PatternSuite* suite);
    // The schedule's cycle of 65 entries (markwel/Schedule.h): sync, the
    // header 0, 0, 0, 1, 0, 0, 0, 0, then `symbol` 56 times. The current
    // index is kept.
    void makePatternSymbolSequence(PatternSymbol symbol);
    void makePatternSymbolSequence(const std::vector<PatternSymbol>& sequence);
    // Wraps to 0 at the end of the cycle.
    void advanceSymbolIndex();
    // On an empty cycle gives the out-of-range symbol kPatternSymbolCount,
    // which the suite refuses.
    PatternSymbol getCurrentPatternSymbol() const;

    const std::vector<PatternSymbol>& sequence() const { return m_sequence; }
    uint64_t symbolIndex() const { return m_symbolIndex; }
    const PatternSuite* patternSuite() const { return m_pattern_suite; }

protected:
    PatternSuite* m_pattern_suite;
    std::vector<PatternSymbol> m_sequence;
    uint64_t m_symbolIndex;
};

}  // namespace quor
