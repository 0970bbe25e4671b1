// Factory of image-operation objects.
#pragma once

#include "markwel/Export.h"
#include "markwel/ImageOp.h"
#include "markwel/Types.h"

namespace quor {

// Process-wide singleton, created on the first getInstance() without a lock
// and never destroyed.
class MARKWEL_API ImageOpBuilder {
public:
    static ImageOpBuilder* getInstance();
    virtual ~ImageOpBuilder();

    // A new object owned by the caller (delete through ImageOp), or null
    // after a message for a type that does not exist.
    ImageOp* newInstance(ImageOpType type);

private:
    ImageOpBuilder();

    static ImageOpBuilder* m_me;
};

}  // namespace quor
