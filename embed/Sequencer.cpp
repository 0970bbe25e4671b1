// Symbol cycle shared by the sequencers.
#include "markwel/Sequencer.h"

#include "markwel/Schedule.h"

namespace quor {

// Keeps the cycle of symbols and the current position for the derived sequencers. A derived class
// steps the index, reads the symbol there and asks the borrowed suite for its pattern.
Sequencer::Sequencer() : m_pattern_suite(nullptr), m_symbolIndex(0) {}

Sequencer::~Sequencer() = default;

bool Sequencer::init()
{
    resetState();
    return true;
}

void Sequencer::resetState()
{
    m_symbolIndex = 0;
}

IPattern* Sequencer::getNextPattern()
{
    return nullptr;
}

bool Sequencer::embedFrame(Frame*)
{
    return false;
}

void Sequencer::advance(uint64_t) {}

void Sequencer::setPatternSutie(PatternSuite* suite)
{
    m_pattern_suite = suite;
}

void Sequencer::makePatternSymbolSequence(PatternSymbol symbol)
{
    m_sequence.clear();
    for (int32_t entry = 0; entry < schedule::kCycleEntries; ++entry) {
        // Payload slots take the embedder's own symbol; the sync and header slots bring a fixed
        // one from the schedule.
        const schedule::Slot slot = schedule::SlotOfEntry(entry);
        m_sequence.push_back(
            slot.kind == schedule::SlotKind::Payload ? symbol : static_cast<PatternSymbol>(slot.symbol));
    }
}

void Sequencer::makePatternSymbolSequence(const std::vector<PatternSymbol>& sequence)
{
    m_sequence = sequence;
}

void Sequencer::advanceSymbolIndex()
{
    ++m_symbolIndex;
    // With 65 entries, index 64 steps to 65 and wraps to 0. An empty cycle stays at 0.
    if (m_symbolIndex >= m_sequence.size()) {
        m_symbolIndex = 0;
    }
}

PatternSymbol Sequencer::getCurrentPatternSymbol() const
{
    if (m_symbolIndex >= m_sequence.size()) {
        return static_cast<PatternSymbol>(kPatternSymbolCount);
    }
    return m_sequence[m_symbolIndex];
}

}  // namespace quor
