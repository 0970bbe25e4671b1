// The embedder behind the exported interface: seed selection, the pattern
// suite and the sequencer of one watermark symbol.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "markwel/Export.h"
#include "markwel/IEmbedder.h"
#include "markwel/PatternSuite.h"
#include "markwel/Sequencer.h"
#include "markwel/Types.h"

namespace quor {

class Frame;

// Bound to one symbol for life. Owns its pattern suite and its sequencer;
// the sequencer borrows the suite. Readiness bits are only ever set: a
// failed repeated init() leaves the previous sequencer serving. One thread.
class MARKWEL_API BaseEmbedder : public IEmbedder {
public:
    enum StateBits : uint32_t {
        PatternSuiteReady = 0x1,
        SequencerReady = 0x2,
    };

    explicit BaseEmbedder(EmbedMarkSymbol symbol);
    BaseEmbedder(const BaseEmbedder&) = delete;
    BaseEmbedder& operator=(const BaseEmbedder&) = delete;
    ~BaseEmbedder() override;

    // Seed selection from the Configuration, then initEmbedder().
    int init() override;
    // A null `frame` is refused with "%s invalid frame\n".
    bool embed(EmbedFrame* frame) override;
    void resetState() override;
    bool preConfiguration() override;
    bool advance(uint64_t frames) override;

    int initEmbedder();
    bool initializePatternSuite();
    bool initializePatternSuite(const std::vector<SymbolPair>& pairs);
    bool createSequenceInstance(PatternSymbol symbol, SequencerType type);
    int initWithFrameCountBaseSequencer(PatternSymbol symbol);
    int initWithTimeBaseSequencer(PatternSymbol symbol);
    bool embed(Frame* frame);
    // A null frame, an empty or null plane and a bit depth outside 9 .. 16
    // are refused with "%s invalid frame\n", the plane untouched.
    bool embed(EmbedFrame16* frame);

    uint32_t state() const { return m_state; }
    EmbedMarkSymbol symbol() const { return m_symbol; }
    PatternSuite& patternSuite() { return m_suite; }
    const Sequencer* sequencer() const { return m_sequencer.get(); }

private:
    uint32_t m_state;
    EmbedMarkSymbol m_symbol;
    PatternSuite m_suite;
    std::unique_ptr<Sequencer> m_sequencer;
};

}  // namespace quor
