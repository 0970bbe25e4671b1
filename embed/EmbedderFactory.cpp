// The exported factory of embedders.
#include "markwel/EmbedderImplement_General.h"
#include "markwel/IEmbedder.h"

namespace quor {

IEmbedder* CreateEmbedderImplement(EmbedMarkSymbol symbol)
{
    // The symbol is checked by init(), which answers -200 for anything but
    // 0 and 1.
    return new EmbedderImplement_General(symbol);
}

void DestroyEmbedderImplement(IEmbedder* embedder)
{
    delete embedder;
}

}  // namespace quor
