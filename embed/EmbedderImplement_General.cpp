// The embedder that the factory hands out.
#include "markwel/EmbedderImplement_General.h"

namespace quor {

EmbedderImplement_General::EmbedderImplement_General(EmbedMarkSymbol symbol) : BaseEmbedder(symbol) {}

EmbedderImplement_General::~EmbedderImplement_General() = default;

bool EmbedderImplement_General::preConfiguration()
{
    return true;
}

}  // namespace quor
