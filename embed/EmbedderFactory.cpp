// The exported factory of embedders.
#include "markwel/EmbedderImplement_General.h"
#include "markwel/IEmbedder.h"
#include "markwel/Log.h"
#include "markwel/Messages.h"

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

bool EmbedHighBitDepthFrame(IEmbedder* embedder, EmbedFrame16* frame)
{
    // Every embedder the factory makes is a BaseEmbedder; an interface
    // implemented elsewhere has no high-bit-depth path to call.
    auto* base = dynamic_cast<BaseEmbedder*>(embedder);
    if (base == nullptr) {
        Log(LogLevel::Error, "%s invalid embedder\n", kErrorMarker);
        return false;
    }
    return base->embed(frame);
}

}  // namespace quor
