// Image-operation interface.
#include "markwel/ImageOp.h"

namespace quor {

ImageOp::~ImageOp() = default;

}  // namespace quor
