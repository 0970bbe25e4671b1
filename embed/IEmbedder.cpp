// Embedder interface.
#include "markwel/IEmbedder.h"

namespace quor {

IEmbedder::~IEmbedder() = default;

}  // namespace quor
