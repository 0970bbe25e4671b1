// The packaging job of markpack.
#include "Packager.h"

#include <sys/stat.h>

#include <cstdio>

#include "CmafWriter.h"
#include "Manifest.h"
#include "MediaInput.h"
#include "OutputTree.h"
#include "PaceInfo.h"
#include "Subtitles.h"
#include "markwel/Messages.h"

namespace quor {

namespace {

// What a rendition's video left for the later steps.
struct VideoResult {
    // Filled by pack_rendition. Its segments are then the reference for check_aligned, the cut
    // list for audio and subtitles, and the list of files check_pairs reads back. Times stay on
    // the input's own time line here; pack_into shifts copies of the track for the manifests.
    TrackInfo track;
    std::string source;  // the A file, for messages
};

// The number is not padded, so segment 7 is "seg_7.m4s". The a file, the b file and the sidecar of
// a segment share this name and differ only in their folder.
std::string segment_name(uint64_t number)
{
    return "seg_" + std::to_string(number) + ".m4s";
}

// The box goes between the segment type box and the fragment; this order puts the variant byte at
// a fixed offset, which the pair checks rely on. An empty `box` adds nothing.
std::vector<uint8_t> join(const std::vector<uint8_t>& head, const std::vector<uint8_t>& box,
                          const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(head.size() + box.size() + body.size());
    bytes.insert(bytes.end(), head.begin(), head.end());
    bytes.insert(bytes.end(), box.begin(), box.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Writes the open fragments of both variants as segment N, with its sidecar.
bool write_video_segment(CmafWriter& writerA, CmafWriter& writerB, const std::string& folder, uint64_t number,
                         bool inBand, OutputTree& tree, uint64_t& bytes, PackFailure& failure)
{
    std::vector<uint8_t> fragmentA;
    std::vector<uint8_t> fragmentB;
    // Both writers are closed at the same packet, so the two fragments cover the same frames.
    if (!writerA.closeFragment(fragmentA, failure) || !writerB.closeFragment(fragmentB, failure)) {
        return false;
    }
    const std::vector<uint8_t> head = segment_type_box();
    // The two boxes have the same length and differ only in the variant byte, so adding them keeps
    // the segments equal in size.
    const std::vector<uint8_t> boxA = inBand ? wmpi_box(number, 0) : std::vector<uint8_t>{};
    const std::vector<uint8_t> boxB = inBand ? wmpi_box(number, 1) : std::vector<uint8_t>{};
    const std::vector<uint8_t> segmentA = join(head, boxA, fragmentA);
    const std::vector<uint8_t> segmentB = join(head, boxB, fragmentB);
    const std::vector<uint8_t> sidecar = pace_info_sidecar(number);
    // A serialised map has at least one byte, so an empty result can only mean that the encoding
    // failed.
    if (sidecar.empty()) {
        return failure.fail(kPackWriteFailed,
                            "cannot encode the pace information of segment " + std::to_string(number));
    }
    // The size of A stands for both variants; check_pairs later refuses a pair of unequal sizes.
    bytes = segmentA.size();
    const std::string name = segment_name(number);
    return tree.writeFile(folder + "/a/" + name, segmentA, failure) &&
           tree.writeFile(folder + "/b/" + name, segmentB, failure) &&
           tree.writeFile(folder + "/WMPaceInfo/" + name, sidecar, failure);
}

// The rate the time stamps advance by, frame to frame. The mean rate can be
// off by a long last frame or a trimmed end, which would move frame numbers
// near the end of a long title.
AVRational frame_rate_of(const AVStream* stream)
{
    if (stream->r_frame_rate.num > 0 && stream->r_frame_rate.den > 0) {
        return stream->r_frame_rate;
    }
    // May still be 0/0 or the like; pack_rendition refuses a rate whose parts are not positive.
    return stream->avg_frame_rate;
}

// Demuxes both variants of one rendition in step, checks that they pair up
// packet by packet with a key frame exactly every 60 frames, and writes the
// shared init segment and the a/b segments.
bool pack_rendition(const RenditionNames& names, const std::string& folder, bool inBand, MediaInput& inputA,
                    MediaInput& inputB, OutputTree& tree, VideoResult& result, PackFailure& failure)
{
    const AVStream* streamA = inputA.context()->streams[inputA.videoIndex()];
    const AVStream* streamB = inputB.context()->streams[inputB.videoIndex()];
    const AVRational frameRate = frame_rate_of(streamA);
    if (frameRate.num <= 0 || frameRate.den <= 0) {
        return failure.fail(kPackVariantsDiffer, "the video has no frame rate: " + names.variantA);
    }
    // The rates are compared as fractions, so 25/1 equals 50/2. Equal time bases are what allow
    // the packet loop to compare time stamps as plain integers.
    if (av_cmp_q(frameRate, frame_rate_of(streamB)) != 0 ||
        av_cmp_q(streamA->time_base, streamB->time_base) != 0) {
        return failure.fail(kPackVariantsDiffer, "the variants differ in frame rate or time base: " +
                                                     names.variantA + ", " + names.variantB);
    }
    CmafWriter writerA;
    CmafWriter writerB;
    if (!writerA.open(streamA, "the video of " + names.variantA, failure) ||
        !writerB.open(streamB, "the video of " + names.variantB, failure)) {
        return false;
    }
    // One init.mp4 is written for both variants, so a viewer may be served a and b segments in
    // turn on the same init segment.
    if (writerA.initSegment() != writerB.initSegment()) {
        return failure.fail(kPackVariantsDiffer, "the init segments of the two variants differ: " +
                                                     names.variantA + ", " + names.variantB);
    }
    if (!tree.makeDirectory(folder + "/a", failure) || !tree.makeDirectory(folder + "/b", failure) ||
        !tree.makeDirectory(folder + "/WMPaceInfo", failure) ||
        !tree.writeFile(folder + "/init.mp4", writerA.initSegment(), failure)) {
        return false;
    }

    TrackInfo& track = result.track;
    track.folder = folder;
    track.timeBase = writerA.timeBase();
    track.codecs = codec_string(streamA->codecpar);
    // The unspecified code point becomes the 0 that TrackInfo uses for it; the same goes for the
    // two fields below.
    track.colourPrimaries = streamA->codecpar->color_primaries == AVCOL_PRI_UNSPECIFIED
                                ? 0
                                : static_cast<int>(streamA->codecpar->color_primaries);
    track.transferCharacteristics = streamA->codecpar->color_trc == AVCOL_TRC_UNSPECIFIED
                                        ? 0
                                        : static_cast<int>(streamA->codecpar->color_trc);
    track.matrixCoefficients = streamA->codecpar->color_space == AVCOL_SPC_UNSPECIFIED
                                   ? 0
                                   : static_cast<int>(streamA->codecpar->color_space);
    track.width = streamA->codecpar->width;
    track.height = streamA->codecpar->height;
    track.frameRate = frameRate;
    result.source = names.variantA;
    if (track.codecs.empty()) {
        return failure.fail(kPackInputUnreadable,
                            "cannot form the codec string of the video: " + names.variantA);
    }

    const PacketPtr packetA(av_packet_alloc());
    const PacketPtr packetB(av_packet_alloc());
    if (packetA == nullptr || packetB == nullptr) {
        return failure.fail(kPackWriteFailed, "out of memory");
    }
    const AVRational inputBase = streamA->time_base;
    // The duration of one frame, 1/25 s at 25 frames per second; rescaling a time to this base
    // yields a frame number.
    const AVRational frameBase = av_inv_q(frameRate);
    // Frames are counted from the title's first frame, wherever its time
    // line starts.
    int64_t firstPts = AV_NOPTS_VALUE;
    bool segmentOpen = false;
    SegmentTiming current{};
    int64_t end = 0;
    for (uint64_t index = 0;; ++index) {
        const bool haveA = inputA.next(inputA.videoIndex(), packetA.get(), failure);
        const bool haveB = inputB.next(inputB.videoIndex(), packetB.get(), failure);
        // Has to come before the comparison of haveA and haveB: a read error also returns false
        // and would otherwise be reported as a different number of packets.
        if (failure.failed()) {
            return false;
        }
        if (haveA != haveB) {
            return failure.fail(kPackVariantsDiffer,
                                "the variants have different numbers of video packets: " + names.variantA +
                                    ", " + names.variantB);
        }
        if (!haveA) {
            break;
        }
        const AVPacket& a = *packetA;
        const AVPacket& b = *packetB;
        const std::string where =
            "video packet " + std::to_string(index) + " of " + names.variantA + " and " + names.variantB;
        if (a.pts != b.pts || a.dts != b.dts || a.duration != b.duration) {
            return failure.fail(kPackVariantsDiffer, "the time stamps of " + where + " differ");
        }
        if ((a.flags & AV_PKT_FLAG_KEY) != (b.flags & AV_PKT_FLAG_KEY)) {
            return failure.fail(kPackVariantsDiffer, "the key flags of " + where + " differ");
        }
        // Sample sizes are stored in the fragment's header, outside the media data, where
        // segments_pair_up accepts no difference.
        if (a.size != b.size) {
            return failure.fail(kPackVariantsDiffer, "the sizes of " + where + " differ");
        }
        if (a.pts == AV_NOPTS_VALUE || a.dts == AV_NOPTS_VALUE) {
            return failure.fail(kPackVariantsDiffer, "a time stamp is missing on " + where);
        }
        if (firstPts == AV_NOPTS_VALUE) {
            firstPts = a.pts;
        }
        // Rounding to the nearest frame absorbs coarse time stamps: at 30000/1001 frames per
        // second in milliseconds, the second frame has pts 33, which is 0.989 frames and becomes
        // 1. The number follows presentation time, so with reordered frames it does not rise
        // steadily from packet to packet.
        const int64_t frame = av_rescale_q_rnd(a.pts - firstPts, inputBase, frameBase, AV_ROUND_NEAR_INF);
        const bool key = (a.flags & AV_PKT_FLAG_KEY) != 0;
        if (index == 0 && !key) {
            return failure.fail(kPackVariantsDiffer,
                                "the video does not start with a key frame: " + names.variantA);
        }
        // A packet shown before the opening key frame would have a negative number and belong to
        // no segment.
        if (frame < 0) {
            return failure.fail(kPackVariantsDiffer, "video packet " + std::to_string(index) + " of " +
                                                         names.variantA + " comes before the first frame");
        }
        // Works in both directions: with 60 frames per segment, frame 120 must be a key frame and
        // frame 121 must not be one.
        if (key != (frame % kSegmentFrames == 0)) {
            return failure.fail(kPackVariantsDiffer,
                                "key frames must come exactly every " + std::to_string(kSegmentFrames) +
                                    " frames, at frame " + std::to_string(frame) + " of " + names.variantA +
                                    (key ? " there is one" : " there is none"));
        }
        // Rescaled only after the checks, which use input ticks. From here on the packets share
        // the time base of `current`, `end` and the writers.
        AVPacket* packets[] = {packetA.get(), packetB.get()};
        for (AVPacket* packet : packets) {
            av_packet_rescale_ts(packet, inputBase, track.timeBase);
        }
        // A key frame first closes the segment before it and is written further down, so it
        // becomes the first sample of the new fragment.
        if (key) {
            const uint64_t number = static_cast<uint64_t>(frame / kSegmentFrames);
            if (segmentOpen) {
                // Key frames at 60 and then 180 would give the numbers 1 and 3; the hole is
                // refused because each video segment number must follow the one before.
                if (number != current.number + 1) {
                    return failure.fail(kPackVariantsDiffer, "the video skips segments before frame " +
                                                                 std::to_string(frame) + " of " +
                                                                 names.variantA);
                }
                // Measured from decode time to decode time, so neighbouring segments meet without
                // a gap. In a 1/12800 base at 25 frames per second, 60 frames make 30720 ticks.
                current.duration = packetA->dts - current.start;
                if (!write_video_segment(writerA, writerB, folder, current.number, inBand, tree,
                                         current.bytes, failure)) {
                    return false;
                }
                track.segments.push_back(current);
            }
            // Checked as the segment opens, so that the precondition of wmpi_box holds when the
            // segment is closed later.
            if (inBand && !check_box_position(number, failure)) {
                return false;
            }
            // Duration and size are still unknown and are filled in when the segment is closed.
            current = SegmentTiming{number, packetA->dts, 0, 0};
            segmentOpen = true;
        } else if (!segmentOpen) {
            return failure.fail(kPackVariantsDiffer,
                                "the video does not start with a key frame: " + names.variantA);
        }
        // The maximum is needed because packets arrive in decode order, and the last one read need
        // not be the last one shown. A packet without a duration counts as one frame.
        end = std::max(end,
                       packetA->pts + (packetA->duration > 0 ? packetA->duration
                                                             : av_rescale_q(1, frameBase, track.timeBase)));
        if (!writerA.write(*packetA, failure) || !writerB.write(*packetB, failure)) {
            return false;
        }
        av_packet_unref(packetA.get());
        av_packet_unref(packetB.get());
    }
    if (!segmentOpen) {
        return failure.fail(kPackVariantsDiffer, "the video has no packets: " + names.variantA);
    }
    // No key frame follows the last segment, so it runs to the latest presentation end seen.
    current.duration = end - current.start;
    if (!write_video_segment(writerA, writerB, folder, current.number, inBand, tree, current.bytes,
                             failure)) {
        return false;
    }
    track.segments.push_back(current);
    // Still on the input's time line; pack_audio derives the audio's offset from it.
    track.presentationOffset = track.segments.front().start;
    return true;
}

// Renditions must have the same segments starting at the same times, so a
// player can switch between them at any segment.
bool check_aligned(const VideoResult& reference, const VideoResult& other, PackFailure& failure)
{
    const auto& first = reference.track.segments;
    const auto& second = other.track.segments;
    const std::string pair = reference.source + " and " + other.source;
    if (first.size() != second.size()) {
        return failure.fail(kPackRenditionsDiffer,
                            "the renditions have different numbers of segments: " + pair);
    }
    for (size_t k = 0; k < first.size(); ++k) {
        // av_compare_ts takes the time bases into account: 30720 in 1/12800 and 216000 in 1/90000
        // are both 2.4 s and count as equal.
        if (first[k].number != second[k].number ||
            av_compare_ts(first[k].start, reference.track.timeBase, second[k].start, other.track.timeBase) !=
                0) {
            return failure.fail(kPackRenditionsDiffer,
                                "the segment boundaries of the renditions do not line up "
                                "at segment " +
                                    std::to_string(first[k].number) + ": " + pair);
        }
    }
    return true;
}

// The audio once, unmarked, cut at the start times of the video segments.
bool pack_audio(MediaInput& input, const TrackInfo& video, OutputTree& tree, TrackInfo& track,
                PackFailure& failure)
{
    const AVStream* stream = input.context()->streams[input.audioIndex()];
    CmafWriter writer;
    if (!writer.open(stream, "the audio of " + input.path(), failure)) {
        return false;
    }
    track.folder = "audio";
    track.timeBase = writer.timeBase();
    track.codecs = codec_string(stream->codecpar);
    track.sampleRate = stream->codecpar->sample_rate;
    track.channels = stream->codecpar->ch_layout.nb_channels;
    if (track.codecs.empty()) {
        return failure.fail(kPackInputUnreadable, "the audio is not AAC: " + input.path());
    }
    if (!tree.makeDirectory("audio", failure) ||
        !tree.writeFile("audio/init.mp4", writer.initSegment(), failure)) {
        return false;
    }
    const PacketPtr packet(av_packet_alloc());
    if (packet == nullptr) {
        return failure.fail(kPackWriteFailed, "out of memory");
    }
    const std::vector<SegmentTiming>& cuts = video.segments;
    const std::vector<uint8_t> head = segment_type_box();
    size_t segment = 0;
    bool first = true;
    bool open = false;
    int64_t shift = 0;
    int64_t end = 0;
    SegmentTiming current{};
    // Ends the open segment: the caller sets current.duration first, and the lambda adds the size,
    // records the timing and writes the file. Clearing `open` makes the next packet start a new
    // segment.
    const auto close_segment = [&]() {
        std::vector<uint8_t> fragment;
        if (!writer.closeFragment(fragment, failure)) {
            return false;
        }
        const std::vector<uint8_t> bytes = join(head, {}, fragment);
        current.bytes = bytes.size();
        track.segments.push_back(current);
        open = false;
        return tree.writeFile("audio/" + segment_name(current.number), bytes, failure);
    };
    while (input.next(input.audioIndex(), packet.get(), failure)) {
        if (packet->pts == AV_NOPTS_VALUE || packet->dts == AV_NOPTS_VALUE) {
            return failure.fail(kPackInputUnreadable, "an audio packet has no time stamp: " + input.path());
        }
        // Kept in input ticks for the comparison with the cuts; the packet itself is rescaled and
        // shifted below.
        const int64_t pts = packet->pts;
        // Moves on to the segment this packet falls in. With a cut at 2.4 s and 1024-sample frames
        // at 48 kHz, the packet at 2.389 s stays before the cut and the one at 2.411 s opens the
        // next segment. The first step closes the open segment, further steps pass over segments
        // without audio, and the last segment takes all that remains.
        while (segment + 1 < cuts.size() &&
               av_compare_ts(pts, stream->time_base, cuts[segment + 1].start, video.timeBase) >= 0) {
            ++segment;
            if (open) {
                // `shift` is added because current.start already contains it while this packet has
                // not been shifted yet.
                current.duration =
                    av_rescale_q(packet->dts, stream->time_base, track.timeBase) + shift - current.start;
                if (!close_segment()) {
                    return false;
                }
            }
        }
        av_packet_rescale_ts(packet.get(), stream->time_base, track.timeBase);
        if (first) {
            // Fragments cannot start before zero: priming samples before the
            // start move the audio's time line; the DASH offset and the
            // time stamps keep it in step with the video.
            shift = std::max<int64_t>(0, -std::min(packet->dts, packet->pts));
            first = false;
        }
        packet->pts += shift;
        packet->dts += shift;
        // Comes after the cut loop, so the number is that of the segment the packet belongs to;
        // audio that starts late may begin with a number above 0.
        if (!open) {
            current = SegmentTiming{cuts[segment].number, packet->dts, 0, 0};
            open = true;
        }
        end = std::max(end, packet->pts + packet->duration);
        if (!writer.write(*packet, failure)) {
            return false;
        }
        av_packet_unref(packet.get());
    }
    // The loop ends alike at the end of the file and on a read error; this tells them apart before
    // the last segment is written.
    if (failure.failed()) {
        return false;
    }
    if (open) {
        current.duration = end - current.start;
        if (!close_segment()) {
            return false;
        }
    }
    // Numbers 3 and then 5 mean that no packet fell into segment 4. Starting at the second entry
    // lets late audio pass, as well as an empty list.
    for (size_t k = 1; k < track.segments.size(); ++k) {
        if (track.segments[k].number != track.segments[k - 1].number + 1) {
            return failure.fail(kPackInputUnreadable,
                                "the audio has a gap of a whole segment before segment " +
                                    std::to_string(track.segments[k].number) + ": " + input.path());
        }
    }
    // The start of the video in audio ticks, moved by the same shift as the samples. With the
    // video at 0 and a shift of 1024 the offset is 1024, which is where the audible start lies.
    track.presentationOffset = av_rescale_q(video.presentationOffset, video.timeBase, track.timeBase) + shift;
    return true;
}

// Offsets of the media data payloads of a segment's top-level boxes.
struct Range {
    // Half-open: `begin` is the first payload byte and `end` is one past the last.
    uint64_t begin;
    uint64_t end;
};

// Walks the top-level boxes from header to header and appends the payload range of each mdat, in
// file order. Returns false when a box is cut short or does not fit the file; an empty file gives
// no ranges and true.
bool media_data_ranges(const std::vector<uint8_t>& file, std::vector<Range>& ranges)
{
    uint64_t offset = 0;
    while (offset < file.size()) {
        if (file.size() - offset < 8) {
            return false;
        }
        uint64_t size = 0;
        for (size_t k = 0; k < 4; ++k) {
            size = (size << 8) | file[offset + k];
        }
        uint64_t header = 8;
        // A size of 1 means that a 64-bit size follows the type, which makes the header 16 bytes
        // long; a size of 0 means that the box reaches the end of the file.
        if (size == 1) {
            if (file.size() - offset < 16) {
                return false;
            }
            size = 0;
            for (size_t k = 8; k < 16; ++k) {
                size = (size << 8) | file[offset + k];
            }
            header = 16;
        } else if (size == 0) {
            size = file.size() - offset;
        }
        // A size below the header could stop the walk from advancing. Comparing with the bytes
        // left, instead of adding to `offset`, keeps a huge 64-bit size from overflowing.
        if (size < header || size > file.size() - offset) {
            return false;
        }
        if (std::equal(file.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                       file.begin() + static_cast<std::ptrdiff_t>(offset + 8), "mdat")) {
            // An mdat at offset 1000 with size 5008 and a short header gives the range 1008 to
            // 6008.
            ranges.push_back({offset + header, offset + size});
        }
        offset += size;
    }
    return true;
}

// Whether two files are equal apart from the wmpi variant byte (when the
// segments carry the box).
bool same_but_variant_byte(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, bool inBand)
{
    if (a.size() != b.size()) {
        return false;
    }
    // The type box has 24 bytes and the variant byte is at 9 inside the wmpi box, so this is byte
    // 33.
    const size_t variantByte = segment_type_box().size() + kWmpiVariantOffset;
    for (size_t k = 0; k < a.size(); ++k) {
        if (a[k] != b[k] && !(inBand && k == variantByte)) {
            return false;
        }
    }
    return true;
}

// Every pair seg_N of a and b, read back from the disk, pairs up; the
// lead-in pairs are byte-identical (a b-viewer must not get a different,
// possibly broken, lead-in that would also tell the variant); and at least
// one pair from segment 20 on differs, or the title could never be traced.
bool check_pairs(const TrackInfo& track, bool inBand, const OutputTree& tree, PackFailure& failure)
{
    // Whether the title reaches past the lead-in at all, kept apart from whether a pair there
    // differs: only a title that has such segments can fail for being identical.
    bool anyMarked = false;
    bool anyDiffers = false;
    for (const SegmentTiming& segment : track.segments) {
        const std::string name = segment_name(segment.number);
        std::vector<uint8_t> a;
        std::vector<uint8_t> b;
        if (!tree.readFile(track.folder + "/a/" + name, a, failure) ||
            !tree.readFile(track.folder + "/b/" + name, b, failure)) {
            return false;
        }
        const std::string pair = track.folder + "/a/" + name + " and " + track.folder + "/b/" + name;
        std::string reason;
        // Runs first because it reports size and structure problems with their own reason; the
        // comparison after it only asks whether the pictures' bytes are the same.
        if (!segments_pair_up(a, b, inBand, reason)) {
            return failure.fail(kPackCheckFailed, reason + ": " + pair);
        }
        const bool same = same_but_variant_byte(a, b, inBand);
        if (segment.number < kLeadInSegments && !same) {
            return failure.fail(kPackCheckFailed,
                                "the lead-in segments (before segment " + std::to_string(kLeadInSegments) +
                                    ") of the variants must be identical, " + pair + " differ");
        }
        if (segment.number >= kLeadInSegments) {
            anyMarked = true;
            anyDiffers = anyDiffers || !same;
        }
    }
    if (anyMarked && !anyDiffers) {
        return failure.fail(kPackCheckFailed, "the variants do not differ in any segment from " +
                                                  std::to_string(kLeadInSegments) +
                                                  " on, so a copy could not be traced: " + track.folder);
    }
    // A title that ends within the lead-in is still packaged; it gets a warning and not a failure.
    if (!anyMarked) {
        std::fprintf(stderr, "%s markpack: %s has no segment from %llu on: no segment carries a mark\n",
                     kWarningMarker, track.folder.c_str(), static_cast<unsigned long long>(kLeadInSegments));
    }
    return true;
}

// Every stream of the first rendition's A file that the title leaves out
// is named in a warning: only the video, the first audio and the first
// subtitle stream are packaged.
void warn_left_out(const MediaInput& input, int subtitleIndex)
{
    const AVFormatContext* context = input.context();
    for (unsigned k = 0; k < context->nb_streams; ++k) {
        const int index = static_cast<int>(k);
        const AVStream* stream = context->streams[k];
        // The subtitle index comes from another MediaInput opened on the same file, so the numbers
        // are comparable. An index of -1 matches no stream.
        if (index == input.videoIndex() || index == input.audioIndex() || index == subtitleIndex) {
            continue;
        }
        const AVDictionaryEntry* language = av_dict_get(stream->metadata, "language", nullptr, 0);
        const char* kind = av_get_media_type_string(stream->codecpar->codec_type);
        std::fprintf(stderr,
                     "%s markpack: %s stream %d (%s%s%s) of %s is left out: only the video, the first "
                     "audio and the first subtitle stream are packaged\n",
                     kWarningMarker, kind ? kind : "unknown", index,
                     avcodec_get_name(stream->codecpar->codec_id), language ? ", " : "",
                     language ? language->value : "", input.path().c_str());
    }
}

// The mp4 muxer writes each track's decode times from its first packet on
// (the first fragment's tfdt is 0), so the manifests' times count the same
// way: a title whose time line starts late (22 hours in, say) keeps its
// timing between the tracks, and the DASH timeline names the times that are
// in the fragments.
void count_from_first_fragment(TrackInfo& track)
{
    if (track.segments.empty()) {
        return;
    }
    // Copied before the loop, which sets the first start to 0.
    const int64_t base = track.segments.front().start;
    for (SegmentTiming& segment : track.segments) {
        segment.start -= base;
    }
    // An audio track that starts after the video cannot say so in DASH (the
    // offset is unsigned): it keeps offset 0, as a title at time 0 does.
    track.presentationOffset = std::max<int64_t>(0, track.presentationOffset - base);
}

// The order matters: the video comes first because its segments cut the audio and subtitles, and
// the pairs are checked on disk before any playlist is written. Segment starts are moved to zero
// only after the tracks have been aligned and cut, since those steps compare times on the input's
// time line.
bool pack_into(const PackOptions& options, OutputTree& tree, PackFailure& failure)
{
    const size_t count = options.renditions.size();
    std::vector<VideoResult> videos(count);
    std::vector<std::string> folders;
    MediaInput audioSource;
    bool haveAudio = false;
    for (size_t r = 0; r < count; ++r) {
        const RenditionNames& names = options.renditions[r];
        MediaInput inputA;
        MediaInput inputB;
        if (!inputA.open(names.variantA, failure) || !inputB.open(names.variantB, failure)) {
            return false;
        }
        const int height = inputA.context()->streams[inputA.videoIndex()]->codecpar->height;
        // A single rendition uses "video"; several use names like "video/360p", which is why two
        // renditions of equal height cannot be told apart and are refused.
        const std::string folder = count == 1 ? "video" : "video/" + std::to_string(height) + "p";
        for (const std::string& earlier : folders) {
            if (earlier == folder) {
                return failure.fail(kPackRenditionsDiffer, "two renditions have the same picture height " +
                                                               std::to_string(height) + ": " +
                                                               names.variantA);
            }
        }
        folders.push_back(folder);
        if (!pack_rendition(names, folder, options.inBandPaceInfo, inputA, inputB, tree, videos[r],
                            failure)) {
            return false;
        }
        // Comparing with the first rendition is enough: those that match it also match each other.
        if (r > 0 && !check_aligned(videos[0], videos[r], failure)) {
            return false;
        }
    }
    // Audio and subtitles come from the first rendition's A file: markwelder
    // copies them unchanged into every output.
    TrackInfo audio;
    // Opened afresh, because the rendition loop has read its own inputs to the end and they are
    // gone with it. The subtitles open the file once more for the same reason, as pack_audio reads
    // this one through.
    if (!audioSource.open(options.renditions.front().variantA, failure)) {
        return false;
    }
    if (audioSource.audioIndex() >= 0) {
        haveAudio = true;
        if (!pack_audio(audioSource, videos.front().track, tree, audio, failure)) {
            return false;
        }
    }
    TrackInfo subtitles;
    MediaInput subtitleSource;
    if (!subtitleSource.open(options.renditions.front().variantA, failure)) {
        return false;
    }
    if (subtitleSource.subtitleIndex() >= 0 &&
        !pack_subtitles(subtitleSource, videos.front().track, tree, subtitles, failure)) {
        return false;
    }
    // Decided by the segments and not by the stream index, so a subtitle track without segments
    // gets no playlist and no entry in the master playlist.
    const bool haveSubtitles = !subtitles.segments.empty();
    warn_left_out(audioSource, subtitleSource.subtitleIndex());
    std::vector<TrackInfo> tracks;
    for (const VideoResult& video : videos) {
        if (!check_pairs(video.track, options.inBandPaceInfo, tree, failure)) {
            return false;
        }
        tracks.push_back(video.track);
    }
    // These are copies, so the entries in `videos` keep their original times.
    for (TrackInfo& track : tracks) {
        count_from_first_fragment(track);
    }
    if (haveAudio) {
        count_from_first_fragment(audio);
    }
    // Null makes the manifests leave the audio out; the pointer refers to the local `audio` and
    // holds for this function only.
    const TrackInfo* audioTrack = haveAudio ? &audio : nullptr;
    for (const TrackInfo& track : tracks) {
        if (!tree.writeText(track.folder + "/index.m3u8", hls_media_playlist(track), failure)) {
            return false;
        }
    }
    if (haveAudio && !tree.writeText("audio/index.m3u8", hls_media_playlist(audio), failure)) {
        return false;
    }
    if (haveSubtitles && !tree.writeText("subtitles/index.m3u8", hls_media_playlist(subtitles), failure)) {
        return false;
    }
    // The title's session function, when it is not the first (no file).
    if (options.sessionFunction.version != 1 &&
        !tree.writeText(kSessionFunctionFile, SessionFunctionText(options.sessionFunction), failure)) {
        return false;
    }
    return tree.writeText("index.m3u8",
                          hls_master_playlist(tracks, audioTrack, haveSubtitles ? &subtitles : nullptr),
                          failure) &&
           tree.writeText("manifest.mpd", dash_manifest(tracks, audioTrack), failure);
}

}  // namespace

// Builds the one name allowed for the second file and compares whole strings, so directory and
// extension must match too: "in/film_0.mp4" pairs only with "in/film_1.mp4".
bool is_variant_pair(const std::string& first, const std::string& second)
{
    const size_t slash = first.find_last_of('/');
    const size_t dot = first.find_last_of('.');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // A dot before the last slash belongs to a directory: in "v1.2/film_0" it is ignored and the
    // stem runs to the end of the name.
    const size_t stemEnd = dot == std::string::npos || dot < nameStart ? first.size() : dot;
    if (stemEnd < nameStart + 2 || first.compare(stemEnd - 2, 2, "_0") != 0) {
        return false;
    }
    std::string expected = first;
    expected[stemEnd - 1] = '1';
    return second == expected;
}

// Compares byte by byte and accepts a difference only inside an mdat payload or, with in-band
// boxes, at the variant byte. Parsing `a` alone is enough, as the box headers of `b` lie outside
// the ranges and so must equal those of `a`. On failure `reason` is set for the caller's message.
bool segments_pair_up(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, bool inBand,
                      std::string& reason)
{
    if (a.size() != b.size()) {
        reason = "the segments differ in size";
        return false;
    }
    std::vector<Range> ranges;
    if (!media_data_ranges(a, ranges)) {
        reason = "a segment is not a sequence of boxes";
        return false;
    }
    const size_t variantByte = segment_type_box().size() + kWmpiVariantOffset;
    size_t range = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        if (a[k] == b[k]) {
            continue;
        }
        // Both k and the ranges rise through the file, so the range index moves forward only and
        // the whole comparison takes one pass.
        while (range < ranges.size() && ranges[range].end <= k) {
            ++range;
        }
        const bool inMediaData = range < ranges.size() && ranges[range].begin <= k;
        if (!inMediaData && !(inBand && k == variantByte)) {
            reason = "the segments differ outside the media data at byte " + std::to_string(k);
            return false;
        }
    }
    // The loop merely tolerates a difference at this byte; here the values must be 0 in a and 1 in
    // b, so two equal boxes or swapped variants are refused.
    if (inBand && (a.size() <= variantByte || a[variantByte] != 0 || b[variantByte] != 1)) {
        reason = "the wmpi box does not name the variant";
        return false;
    }
    return true;
}

// Checks the arguments before anything is created, then builds the title in the private folder and
// renames it as the last step, so a failed job leaves no partly written output directory.
bool pack_title(const PackOptions& options, PackFailure& failure)
{
    if (options.renditions.empty()) {
        return failure.fail(kPackUsage, "no variants given");
    }
    for (const RenditionNames& names : options.renditions) {
        if (!is_variant_pair(names.variantA, names.variantB)) {
            return failure.fail(kPackUsage,
                                "the variants of a rendition must be named NAME_0.EXT NAME_1.EXT: " +
                                    names.variantA + ", " + names.variantB);
        }
    }
    for (const RenditionNames& names : options.renditions) {
        // Two names of one file (a link, or the same path twice) would pack
        // a title whose a/b pairs are all identical.
        struct stat a {};
        struct stat b {};
        // Device and inode together identify a file whatever its name. A path that stat cannot
        // reach is passed over here and reported when MediaInput opens it.
        if (stat(names.variantA.c_str(), &a) == 0 && stat(names.variantB.c_str(), &b) == 0 &&
            a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
            return failure.fail(kPackVariantsDiffer, "the two variants of a rendition are one file: " +
                                                         names.variantA + ", " + names.variantB);
        }
    }
    OutputTree tree;
    if (!tree.prepare(options.outputDir, failure)) {
        return false;
    }
    // commit() runs only after pack_into has succeeded; if either fails, the private folder is
    // removed.
    if (!pack_into(options, tree, failure) || !tree.commit(failure)) {
        tree.discard();
        return false;
    }
    return true;
}

// Accepts 0 to 32767. wmpi_box keeps just the low 15 bits of a position, so 32768 would be written
// as 0 if it were let through.
bool check_box_position(uint64_t number, PackFailure& failure)
{
    if (number > kMaxBoxPosition) {
        return failure.fail(kPackPositionTooLarge, "segment " + std::to_string(number) +
                                                       " is beyond the positions the wmpi box can carry (" +
                                                       std::to_string(kMaxBoxPosition) +
                                                       "); pack without --wmpi");
    }
    return true;
}

}  // namespace quor
