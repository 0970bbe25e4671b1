// The embedder that the factory hands out.
#pragma once

#include "markwel/BaseEmbedder.h"
#include "markwel/Export.h"
#include "markwel/Types.h"

namespace quor {

// Adds nothing to BaseEmbedder but its own (empty) configuration hook.
class MARKWEL_API EmbedderImplement_General : public BaseEmbedder {
public:
    explicit EmbedderImplement_General(EmbedMarkSymbol symbol);
    ~EmbedderImplement_General() override;

    bool preConfiguration() override;
};

}  // namespace quor
