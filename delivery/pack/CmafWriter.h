// One stream cut into CMAF fragments by libavformat's mp4 muxer: the init
// segment once, then each fragment as bytes, closed when the caller asks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FfmpegPtr.h"
#include "PackStatus.h"

namespace quor {

// The muxer writes into a dynamic buffer that is taken and renewed at each
// fragment, so nothing of it touches a file. Fragments carry moof + mdat with
// default-base-is-moof offsets, so the bytes of a fragment do not depend on
// where it is stored; the caller adds the segment type box. Two writers fed
// equal packets give equal bytes outside the media data.
class CmafWriter {
public:
    CmafWriter() = default;
    ~CmafWriter();
    CmafWriter(const CmafWriter&) = delete;
    CmafWriter& operator=(const CmafWriter&) = delete;

    // Sets up the muxer for one stream with the parameters and time base of
    // `source` and writes the init segment. `what` names the stream in
    // messages. The HDR10 static metadata of `source` (mastering display
    // and content light level) goes into the init segment's sample entry
    // (mdcv, clli), as the marked file has it; no other side data.
    bool open(const AVStream* source, const std::string& what, PackFailure& failure);

    const std::vector<uint8_t>& initSegment() const { return m_init; }

    // The time base of the muxer's track, fixed when the header was written:
    // packets given to write() carry time stamps in it.
    AVRational timeBase() const;

    // Adds a packet to the open fragment. The packet is not kept.
    bool write(const AVPacket& packet, PackFailure& failure);

    // Closes the open fragment and gives its bytes (moof + mdat).
    bool closeFragment(std::vector<uint8_t>& fragment, PackFailure& failure);

private:
    bool takeBuffer(std::vector<uint8_t>& bytes, PackFailure& failure);

    BufferMuxerPtr m_muxer;
    PacketPtr m_packet;
    std::vector<uint8_t> m_init;
    std::string m_what;
    bool m_headerWritten = false;
};

}  // namespace quor
