// Symbol cycle shared by the sequencers.
#include "markwel/Sequencer.h"

#include <iterator>

namespace quor {

namespace {

constexpr PatternSymbol kHeader[] = {PatternSymbol0, PatternSymbol0, PatternSymbol0, PatternSymbol1,
                                     PatternSymbol0, PatternSymbol0, PatternSymbol0, PatternSymbol0};
constexpr int kPayloadEntries = 56;

}  // namespace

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
    m_sequence.push_back(PatternSymbolSync);
    m_sequence.insert(m_sequence.end(), std::begin(kHeader), std::end(kHeader));
    m_sequence.insert(m_sequence.end(), kPayloadEntries, symbol);
}

void Sequencer::makePatternSymbolSequence(const std::vector<PatternSymbol>& sequence)
{
    m_sequence = sequence;
}

void Sequencer::advanceSymbolIndex()
{
    ++m_symbolIndex;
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
