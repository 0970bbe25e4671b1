// The pace information of a watermarked segment: the CBOR sidecar file and
// the in-band wmpi box.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quor {

inline constexpr uint64_t kPaceInfoVersion = 1;
// The largest position the wmpi box can carry (15 bits).
inline constexpr uint64_t kMaxBoxPosition = 0x7FFF;

// The discrete-file sidecar of the segment at `position`, deterministic
// CBOR: the map {1: version, 6: position, 7: true, 8: true} (version,
// position, firstpart, lastpart), keys ascending, every integer in its
// shortest form. A segment is one whole part, so it is first and last part.
std::vector<uint8_t> pace_info_sidecar(uint64_t position);

// The wmpi box (13 bytes): size, "wmpi", version u8, variant u8, then
// 1 emulation-prevention bit (1) + position u15, then 1 emulation-prevention
// bit (1) + firstpart + lastpart + 5 reserved bits (0).
// Precondition: position <= kMaxBoxPosition, variant 0 or 1.
std::vector<uint8_t> wmpi_box(uint64_t position, uint8_t variant);

// Offset of the variant byte inside the wmpi box.
inline constexpr size_t kWmpiVariantOffset = 9;

// The segment type box that starts every media segment file.
std::vector<uint8_t> segment_type_box();

}  // namespace quor
