// Factory of sequencers by type.
#pragma once

#include "markwel/Export.h"
#include "markwel/Sequencer.h"
#include "markwel/Types.h"

namespace quor {

// Stateless process-wide singleton, created on the first getInstance()
// without a lock and never destroyed.
class MARKWEL_API SequenceBuilder {
public:
    static SequenceBuilder* getInstance();
    SequenceBuilder(const SequenceBuilder&) = delete;
    SequenceBuilder& operator=(const SequenceBuilder&) = delete;
    virtual ~SequenceBuilder();

    // A new sequencer owned by the caller, or null after a message for a
    // type that has none.
    Sequencer* newInstance(SequencerType type);

private:
    SequenceBuilder();

    static SequenceBuilder* m_me;
};

}  // namespace quor
