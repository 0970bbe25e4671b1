// Owned libcbor items and the integer form deterministic CBOR wants, shared
// by the packager's pace information and the session tokens.
#pragma once

#include <cbor.h>

#include <cstdint>
#include <memory>

namespace quor {

struct CborDeleter {
    void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using CborPtr = std::unique_ptr<cbor_item_t, CborDeleter>;

// An unsigned integer in its shortest encoding.
inline CborPtr shortest_uint(uint64_t value)
{
    if (value <= 0xFF) {
        return CborPtr(cbor_build_uint8(static_cast<uint8_t>(value)));
    }
    if (value <= 0xFFFF) {
        return CborPtr(cbor_build_uint16(static_cast<uint16_t>(value)));
    }
    if (value <= 0xFFFFFFFF) {
        return CborPtr(cbor_build_uint32(static_cast<uint32_t>(value)));
    }
    return CborPtr(cbor_build_uint64(value));
}

}  // namespace quor
