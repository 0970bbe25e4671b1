// The functions of markpack that decide bytes: the pace information
// (deterministic CBOR sidecar, wmpi box), the codec strings of its
// manifests, the a/b segment check and the pairing of variant names.
#include <gtest/gtest.h>

#include <cbor.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "Manifest.h"
#include "PaceInfo.h"
#include "Packager.h"

namespace quor {
namespace {

TEST(PaceInfoSidecar, IsTheDeterministicMapOfVersionPositionFirstAndLastPart)
{
    // Integers in their shortest form at every width boundary.
    const struct {
        uint64_t position;
        std::vector<uint8_t> positionBytes;
    } rows[] = {
        {0, {0x00}},
        {23, {0x17}},
        {24, {0x18, 0x18}},
        {255, {0x18, 0xFF}},
        {256, {0x19, 0x01, 0x00}},
        {65535, {0x19, 0xFF, 0xFF}},
        {65536, {0x1A, 0x00, 0x01, 0x00, 0x00}},
        {0x100000000ULL, {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
    };
    // The 0xA4 opens a map of four pairs with ascending keys 1, 6, 7 and 8. Only the value of key
    // 6 varies: up to 23 it sits in the initial byte itself, while 0x18, 0x19, 0x1A and 0x1B
    // announce 1, 2, 4 and 8 bytes. Taking a longer form than needed, such as 0x18 0x17 for 23,
    // would break the byte-for-byte match.
    for (const auto& row : rows) {
        std::vector<uint8_t> expected = {0xA4, 0x01, 0x01, 0x06};
        expected.insert(expected.end(), row.positionBytes.begin(), row.positionBytes.end());
        expected.insert(expected.end(), {0x07, 0xF5, 0x08, 0xF5});
        EXPECT_EQ(pace_info_sidecar(row.position), expected) << "position " << row.position;
    }
}

TEST(WmpiBox, CarriesVersionVariantPositionAndPartFlagsWithEmulationPrevention)
{
    // The position takes two big-endian bytes with the top bit set, so 0x1234 is stored as 0x92
    // 0x34. That bit prevents a start code: variant 0 at position 1 would otherwise give 00 00 01
    // in the middle of the payload.
    const struct {
        uint64_t position;
        uint8_t variant;
        std::vector<uint8_t> payload;
    } rows[] = {
        {0, 0, {0x01, 0x00, 0x80, 0x00, 0xE0}},
        {1, 1, {0x01, 0x01, 0x80, 0x01, 0xE0}},
        {0x1234, 0, {0x01, 0x00, 0x92, 0x34, 0xE0}},
        {kMaxBoxPosition, 1, {0x01, 0x01, 0xFF, 0xFF, 0xE0}},
    };
    for (const auto& row : rows) {
        // The size 13 counts the 8 header bytes and the 5 of the payload.
        std::vector<uint8_t> expected = {0, 0, 0, 13, 'w', 'm', 'p', 'i'};
        expected.insert(expected.end(), row.payload.begin(), row.payload.end());
        const std::vector<uint8_t> box = wmpi_box(row.position, row.variant);
        EXPECT_EQ(box, expected) << "position " << row.position;
        // The offset counts from the start of the box, not of the payload: 8 header bytes and the
        // version byte come before the variant.
        EXPECT_EQ(box[kWmpiVariantOffset], row.variant);
    }
}

TEST(CodecString, ComesFromTheStreamsConfigurationRecord)
{
    // For H.264 the three bytes after the first are printed in hex; data starting with 0 instead
    // of 1 is no configuration record and gives an empty string. In the high tier HEVC row, 0x22
    // holds the tier bit 0x20 and profile 2, flags 0x20000000 reverse to 4, level byte 0x78 is
    // 120, and the all-zero constraint bytes are dropped. For AAC the top five bits are the object
    // type: 0x11 gives 2, 0x2B gives 5.
    const struct {
        const char* name;
        AVCodecID codec;
        std::vector<uint8_t> config;
        std::string expected;
    } rows[] = {
        {"H.264 High 3.0", AV_CODEC_ID_H264, {0x01, 0x64, 0x00, 0x1E, 0xFF}, "avc1.64001e"},
        {"H.264 constrained baseline", AV_CODEC_ID_H264, {0x01, 0x42, 0xC0, 0x0B, 0xFF}, "avc1.42c00b"},
        {"H.264 without avcC", AV_CODEC_ID_H264, {0x00, 0x00, 0x00, 0x01, 0x67}, ""},
        // Main profile, compatibility flags 0x60000000 (reversed: 6), main
        // tier level 3.0 (90), constraint byte 0x90.
        {"HEVC Main",
         AV_CODEC_ID_HEVC,
         {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5A},
         "hvc1.1.6.L90.90"},
        {"HEVC Main 10 high tier",
         AV_CODEC_ID_HEVC,
         {0x01, 0x22, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78},
         "hvc1.2.4.H120"},
        {"AAC LC", AV_CODEC_ID_AAC, {0x11, 0x90}, "mp4a.40.2"},
        {"HE-AAC", AV_CODEC_ID_AAC, {0x2B, 0x92, 0x08, 0x00}, "mp4a.40.5"},
    };
    for (const auto& row : rows) {
        AVCodecParameters* parameters = avcodec_parameters_alloc();
        ASSERT_NE(parameters, nullptr);
        parameters->codec_id = row.codec;
        // The parameters take ownership of this block and avcodec_parameters_free releases it, so
        // it must come from FFmpeg's allocator. The zeroed padding is what FFmpeg demands behind
        // extradata.
        parameters->extradata =
            static_cast<uint8_t*>(av_mallocz(row.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(row.config.begin(), row.config.end(), parameters->extradata);
        parameters->extradata_size = static_cast<int>(row.config.size());
        // A mismatch is only recorded, so the loop still reaches the free below.
        EXPECT_EQ(codec_string(parameters), row.expected) << row.name;
        avcodec_parameters_free(&parameters);
    }
}

// A segment file: styp, optionally wmpi, a small moof and an mdat.
std::vector<uint8_t> Segment(bool inBand, uint8_t variant, uint8_t sample)
{
    std::vector<uint8_t> file = segment_type_box();
    if (inBand) {
        const std::vector<uint8_t> box = wmpi_box(7, variant);
        file.insert(file.end(), box.begin(), box.end());
    }
    // The moof holds just an empty 8-byte free box, enough to be walked as a box: 8 + 8 = 16.
    const std::vector<uint8_t> moof = {0, 0, 0, 16, 'm', 'o', 'o', 'f', 0, 0, 0, 8, 'f', 'r', 'e', 'e'};
    const std::vector<uint8_t> mdat = {0, 0, 0, 12, 'm', 'd', 'a', 't', 1, sample, 3, 4};
    file.insert(file.end(), moof.begin(), moof.end());
    file.insert(file.end(), mdat.begin(), mdat.end());
    return file;
}

TEST(SegmentPairCheck, AllowsDifferencesOnlyInsideTheMediaDataAndTheVariantByte)
{
    const std::vector<uint8_t> a = Segment(false, 0, 2);
    // The mdat box is the last 12 bytes of the file, so this is where its header starts.
    const size_t mdat = a.size() - 12;
    // Segment puts wmpi directly behind styp, so the box-relative offset becomes a file offset by
    // adding the size of styp.
    const size_t variant = segment_type_box().size() + kWmpiVariantOffset;
    // The file is taken by value, so the shared a stays as it was, and flipping a bit is certain
    // to change the byte.
    const auto changed = [](std::vector<uint8_t> file, size_t at) {
        file[at] ^= 0x40;
        return file;
    };
    // In the "not boxes" row both files carry the same damaged first size and differ only in the
    // last media byte, a difference that pairs when the boxes can be read. The variant byte may
    // differ only when inBand is set, and only as 0 in a and 1 in b. In the last row variant + 2
    // is the low byte of the position, so 7 becomes 0x47 while the variants themselves are right.
    const struct {
        const char* name;
        std::vector<uint8_t> a;
        std::vector<uint8_t> b;
        bool inBand;
        bool pairs;
    } rows[] = {
        {"identical", a, a, false, true},
        {"media data differs", a, Segment(false, 0, 9), false, true},
        {"last media byte differs", a, changed(a, a.size() - 1), false, true},
        {"mdat header differs", a, changed(a, mdat + 3), false, false},
        {"moof differs", a, changed(a, 30), false, false},
        {"styp differs", a, changed(a, 10), false, false},
        {"sizes differ", a, std::vector<uint8_t>(a.begin(), a.end() - 1), false, false},
        {"not boxes", changed(a, 3), changed(changed(a, 3), a.size() - 1), false, false},
        {"variant byte with wmpi", Segment(true, 0, 2), Segment(true, 1, 5), true, true},
        {"variant byte without wmpi", Segment(true, 0, 2), Segment(true, 1, 2), false, false},
        {"variants swapped", Segment(true, 1, 2), Segment(true, 0, 2), true, false},
        {"wmpi position differs", Segment(true, 0, 2), changed(Segment(true, 1, 2), variant + 2), true,
         false},
    };
    for (const auto& row : rows) {
        std::string reason;
        EXPECT_EQ(segments_pair_up(row.a, row.b, row.inBand, reason), row.pairs)
            << row.name << ": " << reason;
        // A reason is given exactly when the pair is refused.
        EXPECT_EQ(reason.empty(), row.pairs) << row.name;
    }
}

TEST(VariantNames, PairOnlyNameZeroWithNameOne)
{
    // The digit counts only at the end of the file name, before the extension if there is one; a
    // _0 in a directory name does not make a pair.
    const struct {
        const char* first;
        const char* second;
        bool pair;
    } rows[] = {
        {"out/film_0.mp4", "out/film_1.mp4", true},
        {"film_0", "film_1", true},
        {"a.b/film_0.mp4", "a.b/film_1.mp4", true},
        {"film_1.mp4", "film_0.mp4", false},  // swapped: b would become a
        {"film_0.mp4", "other_1.mp4", false},
        {"film_0.mp4", "film_1.mkv", false},
        {"film.mp4", "film_1.mp4", false},
        {"x_0/film.mp4", "x_1/film.mp4", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(is_variant_pair(row.first, row.second), row.pair) << row.first << " " << row.second;
    }
}

TEST(CheckBoxPosition, RefusesPositionsBeyondFifteenBitsWithTheirOwnStatus)
{
    // 32767 is 0x7FFF, all that fits beside the marker bit. 32768 would be 0x8000, which the box
    // could not tell from position 0.
    PackFailure fits;
    EXPECT_TRUE(check_box_position(32767, fits));
    EXPECT_FALSE(fits.failed());
    // The low 32 bits of 1 << 40 are zero, so a check that first narrowed the number would wrongly
    // accept it.
    for (const uint64_t number : {32768ULL, 1ULL << 40}) {
        PackFailure failure;
        EXPECT_FALSE(check_box_position(number, failure));
        EXPECT_EQ(failure.status, kPackPositionTooLarge);
        // Pins the number itself, since the comparison with the constant would still hold if the
        // constant changed.
        EXPECT_EQ(failure.status, 9);
        EXPECT_NE(failure.message.find("wmpi box"), std::string::npos) << failure.message;
    }
}

}  // namespace
}  // namespace quor
