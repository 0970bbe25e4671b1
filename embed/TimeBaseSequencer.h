// A sequencer selected by time settings; it accepts every frame and marks none.
#pragma once

#include "markwel/Export.h"
#include "markwel/Sequencer.h"
#include "markwel/Types.h"

namespace quor {

// Keeps a copy of the time settings taken at init() but reads neither.
class MARKWEL_API TimeBaseSequencer : public Sequencer {
public:
    TimeBaseSequencer();
    ~TimeBaseSequencer() override;

    void setConfiguration(const TimeBaseConf& conf);
    bool init() override;
    void resetState() override;
    IPattern* getNextPattern() override;
    // True; the frame is left untouched.
    bool embedFrame(Frame* frame) override;

    const TimeBaseConf& configuration() const { return m_conf; }

private:
    TimeBaseConf m_conf;
};

}  // namespace quor
