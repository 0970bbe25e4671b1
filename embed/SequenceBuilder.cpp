// Sequencer factory.
#include "markwel/SequenceBuilder.h"

#include <cstdio>

#include "markwel/FrameCountBaseSequencer.h"
#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "markwel/TimeBaseSequencer.h"

namespace quor {

// Turns a sequencer type into a new object of the matching class, handed out as a raw pointer that
// the caller must take over; createSequenceInstance() puts it into a unique_ptr.
SequenceBuilder* SequenceBuilder::m_me = nullptr;

SequenceBuilder* SequenceBuilder::getInstance()
{
    if (m_me == nullptr) {
        m_me = new SequenceBuilder();
    }
    return m_me;
}

SequenceBuilder::SequenceBuilder() = default;

SequenceBuilder::~SequenceBuilder() = default;

Sequencer* SequenceBuilder::newInstance(SequencerType type)
{
    switch (type) {
        case SequencerFrameCountBase:
            return new FrameCountBaseSequencer();
        case SequencerTimeBase:
            return new TimeBaseSequencer();
    }
    // Reached by a value outside the two cases; the caller has to test for null.
    Log(LogLevel::Error, "%s not implemented sequencer, type=%d\n", kErrorMarker, static_cast<int>(type));
    return nullptr;
}

}  // namespace quor
