// The default sequencer: schedules the symbol cycle by frame count.
#pragma once

#include <cstdint>

#include "markwel/Export.h"
#include "markwel/Sequencer.h"
#include "markwel/Types.h"

namespace quor {

// Passes the first skipFrames frames unmarked (once per stream), then holds
// each cycle entry for framesPerSymbol frames; after the last entry the
// cycle starts again with the sync symbol, without a second lead-in. Both
// settings are compared as unsigned 32-bit numbers, so -1 means 2^32 - 1.
// The configuration is copied at init(); later changes need a new sequencer.
class MARKWEL_API FrameCountBaseSequencer : public Sequencer {
public:
    FrameCountBaseSequencer();
    ~FrameCountBaseSequencer() override;

    void setConfiguration(const FrameCountBaseConf& conf);
    bool init() override;
    void resetState() override;
    // Moves the schedule on by one frame and returns the due pattern (null
    // when its slot is empty). The suite must be attached.
    IPattern* getNextPattern() override;
    // `frame` is handed to the pattern untouched when marking is due.
    bool embedFrame(Frame* frame) override;
    // The state embedFrame() leaves after `frames` more frames, every
    // counter included, without touching a picture. The suite must be
    // attached once the lead-in is over.
    void advance(uint64_t frames) override;

    const FrameCountBaseConf& configuration() const { return m_conf; }
    uint64_t skippedFrames() const { return m_skippedFrames; }
    uint64_t symbolFrames() const { return m_symbolFrames; }
    uint64_t frameCount() const { return m_frameCount; }
    uint64_t embeddedCount() const { return m_embeddedCount; }

private:
    FrameCountBaseConf m_conf;
    uint64_t m_skippedFrames;
    uint64_t m_symbolFrames;
    uint64_t m_frameCount;
    uint64_t m_embeddedCount;
};

}  // namespace quor
