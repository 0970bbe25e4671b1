// Pace information with libcbor, and the two small boxes of a segment file.
#include "PaceInfo.h"

#include <cbor.h>

#include <memory>

#include "CborItem.h"

namespace quor {

std::vector<uint8_t> pace_info_sidecar(uint64_t position)
{
    const CborPtr map(cbor_new_definite_map(4));
    const auto add = [&map](uint64_t key, CborPtr value) {
        const CborPtr keyItem = shortest_uint(key);
        return cbor_map_add(map.get(), cbor_pair{keyItem.get(), value.get()});
    };
    bool ok = map != nullptr;
    ok = ok && add(1, shortest_uint(kPaceInfoVersion));
    ok = ok && add(6, shortest_uint(position));
    ok = ok && add(7, CborPtr(cbor_build_bool(true)));
    ok = ok && add(8, CborPtr(cbor_build_bool(true)));
    if (!ok) {
        return {};
    }
    unsigned char* buffer = nullptr;
    size_t capacity = 0;
    const size_t length = cbor_serialize_alloc(map.get(), &buffer, &capacity);
    std::vector<uint8_t> bytes(buffer, buffer + length);
    free(buffer);
    return bytes;
}

std::vector<uint8_t> wmpi_box(uint64_t position, uint8_t variant)
{
    // Each of the last two bytes starts with a set emulation-prevention bit;
    // firstpart and lastpart are set, the 5 reserved bits are 0.
    const uint8_t version = static_cast<uint8_t>(kPaceInfoVersion);
    const uint8_t high = static_cast<uint8_t>(0x80 | ((position >> 8) & 0x7F));
    const uint8_t low = static_cast<uint8_t>(position & 0xFF);
    const uint8_t parts = 0x80 | 0x40 | 0x20;
    return {0, 0, 0, 13, 'w', 'm', 'p', 'i', version, variant, high, low, parts};
}

std::vector<uint8_t> segment_type_box()
{
    // Major brand cmfs (CMAF segment), version 0, compatible cmfs and msdh.
    return {0, 0, 0, 24, 's', 't', 'y', 'p', 'c', 'm', 'f', 's',
            0, 0, 0, 0,  'c', 'm', 'f', 's', 'm', 's', 'd', 'h'};
}

}  // namespace quor
