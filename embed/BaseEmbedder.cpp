// Embedder lifecycle: seeds, patterns, sequencer, and the per-frame gate.
#include "markwel/BaseEmbedder.h"

#include <cstdio>

#include "markwel/Configuration.h"
#include "markwel/Frame.h"
#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "markwel/SequenceBuilder.h"

namespace quor {

// Brings up the pattern suite, then the sequencer, and lets frames through once both are in place.
// init() settles the seeds, then initEmbedder() checks the symbol, fills the suite from the
// Configuration's pairs and creates the configured sequencer, while m_state collects one bit for
// either step. The overloads for EmbedFrame and EmbedFrame16 wrap the caller's struct in a local
// frame and meet in embed(Frame*), so both depths share one schedule.
BaseEmbedder::BaseEmbedder(EmbedMarkSymbol symbol) : m_state(0), m_symbol(symbol) {}

BaseEmbedder::~BaseEmbedder()
{
    // The sequencer borrows the suite, so it goes first.
    m_sequencer.reset();
}

int BaseEmbedder::init()
{
    Configuration* conf = Configuration::getInstance();
    // Both seeds must be nonzero to take effect: 5 and 0 leave the configured pairs as they are.
    // The pairs have to be set before initEmbedder(), which builds the suite from them.
    if (conf->customSeed0 != 0 && conf->customSeed1 != 0) {
        // The seeds are the watermark's key: the notice does not show them.
        Log(LogLevel::Notice, "use custom seed\n");
        conf->setCustomSymbolPair({{PatternSymbol0, conf->customSeed0},
                                   {PatternSymbol1, conf->customSeed1},
                                   {PatternSymbolSync, Configuration::syncSeed()}});
    }
    return initEmbedder();
}

int BaseEmbedder::initEmbedder()
{
    // The unsigned cast refuses negative values in the same comparison, as -1 becomes 4294967295.
    // Nothing has been rebuilt yet, so an earlier suite and sequencer stay as they were.
    if (static_cast<uint32_t>(m_symbol) > 1) {
        Log(LogLevel::Error, "%s Invalid argument\n", kErrorMarker);
        return -200;
    }
    // Runs before the symbol pairs and the sequencer type are read, so an override can still
    // change them. Its result is ignored.
    preConfiguration();
    if (!initializePatternSuite()) {
        return -1;
    }
    const SequencerType type = Configuration::getInstance()->sequencerType;
    const auto symbol = static_cast<PatternSymbol>(m_symbol);
    switch (type) {
        case SequencerFrameCountBase:
            return initWithFrameCountBaseSequencer(symbol);
        case SequencerTimeBase:
            return initWithTimeBaseSequencer(symbol);
    }
    Log(LogLevel::Error, "%s unknown sequencer type: %d\n", kErrorMarker, static_cast<int>(type));
    return -1;
}

bool BaseEmbedder::initializePatternSuite()
{
    // Emptied in place: the suite keeps its address, which a sequencer from an earlier init()
    // still holds.
    m_suite.clear();
    // A pattern that could not be built leaves its slot empty; the frames
    // that need it fail later.
    m_suite.setPatternSymbol(Configuration::getInstance()->symbolPairs);
    m_state |= PatternSuiteReady;
    return true;
}

bool BaseEmbedder::initializePatternSuite(const std::vector<SymbolPair>& pairs)
{
    // Goes through the Configuration, so these pairs replace the ones held there and do not stay
    // private to this embedder.
    Configuration::getInstance()->setCustomSymbolPair(pairs);
    return initializePatternSuite();
}

bool BaseEmbedder::createSequenceInstance(PatternSymbol symbol, SequencerType type)
{
    if (m_sequencer != nullptr) {
        Log(LogLevel::Notice, "sequencer is already created, delete it and recreate.\n");
        // The old sequencer is gone before the new one is requested, so a failure below leaves
        // none, and embed() then refuses frames.
        m_sequencer.reset();
    }
    m_sequencer.reset(SequenceBuilder::getInstance()->newInstance(type));
    if (m_sequencer == nullptr) {
        Log(LogLevel::Error, "%s create sequencer fail\n", kErrorMarker);
        return false;
    }
    // init() copies the settings and puts the symbol index at 0; making the sequence keeps that
    // index, so the cycle starts at its first entry. The suite must be attached before the first
    // frame is due for marking.
    m_sequencer->init();
    m_sequencer->setPatternSutie(&m_suite);
    m_sequencer->makePatternSymbolSequence(symbol);
    return true;
}

int BaseEmbedder::initWithFrameCountBaseSequencer(PatternSymbol symbol)
{
    if (!createSequenceInstance(symbol, SequencerFrameCountBase)) {
        return -1;
    }
    // With the suite's bit already set, the state is now 0x1 | 0x2 = 0x3, the value embed() and
    // advance() ask for.
    m_state |= SequencerReady;
    return 0;
}

int BaseEmbedder::initWithTimeBaseSequencer(PatternSymbol symbol)
{
    if (!createSequenceInstance(symbol, SequencerTimeBase)) {
        return -1;
    }
    m_state |= SequencerReady;
    return 0;
}

bool BaseEmbedder::embed(EmbedFrame* frame)
{
    // Cheap to refuse, and a caller's slip must not crash the process.
    if (frame == nullptr) {
        Log(LogLevel::Error, "%s invalid frame\n", kErrorMarker);
        return false;
    }
    Frame local({frame->width, frame->height}, frame->data, (frame->auxFlag & 1) != 0, frame->auxValue);
    return embed(&local);
}

bool BaseEmbedder::embed(EmbedFrame16* frame)
{
    // The null test comes first, so the fields are not read through a null pointer. A frame
    // refused here does not reach the sequencer and uses up no place in the schedule.
    if (frame == nullptr || frame->data == nullptr || frame->width <= 0 || frame->height <= 0 ||
        !HighBitDepthFrame::isValidBitDepth(frame->bitDepth)) {
        Log(LogLevel::Error, "%s invalid frame\n", kErrorMarker);
        return false;
    }
    HighBitDepthFrame local({frame->width, frame->height}, frame->data, frame->bitDepth, frame->limitedRange,
                            (frame->auxFlag & 1) != 0, frame->auxValue);
    return embed(&local);
}

bool BaseEmbedder::embed(Frame* frame)
{
    constexpr uint32_t ready = PatternSuiteReady | SequencerReady;
    // The bits are never cleared, so a later failed createSequenceInstance
    // can leave them set without a sequencer.
    if ((m_state & ready) != ready || m_sequencer == nullptr) {
        Log(LogLevel::Error, "%s embedder is not ready, %x\n", kErrorMarker, m_state);
        return false;
    }
    return m_sequencer->embedFrame(frame);
}

bool BaseEmbedder::advance(uint64_t frames)
{
    constexpr uint32_t ready = PatternSuiteReady | SequencerReady;
    if ((m_state & ready) != ready || m_sequencer == nullptr) {
        Log(LogLevel::Error, "%s embedder is not ready, %x\n", kErrorMarker, m_state);
        return false;
    }
    m_sequencer->advance(frames);
    return true;
}

void BaseEmbedder::resetState()
{
    // Before a sequencer exists there is no position to reset. The suite and the ready bits are
    // kept.
    if (m_sequencer != nullptr) {
        m_sequencer->resetState();
    }
}

bool BaseEmbedder::preConfiguration()
{
    return true;
}

}  // namespace quor
