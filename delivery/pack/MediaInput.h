// One input file of markpack: opened by the shared input stage as a local
// MP4 file only, with its video stream and first audio stream found.
#pragma once

#include <string>

#include "FfmpegPtr.h"
#include "PackStatus.h"

namespace quor {

class MediaInput {
public:
    // Opens the MP4 file at `path`. The name is always a path (a name like
    // "pipe:x" is a file of that name), the file must be a regular file and
    // the demuxer may open no other file or protocol.
    bool open(const std::string& path, PackFailure& failure);

    const std::string& path() const { return m_path; }
    AVFormatContext* context() const { return m_input.format(); }
    // The stream indices (the first of each type), -1 when the file has none.
    int videoIndex() const { return m_video; }
    int audioIndex() const { return m_audio; }
    int subtitleIndex() const { return m_subtitle; }

    // Reads the next packet of stream `index`, skipping other streams.
    // False at the end of the file or on a read error (then `failure` says so).
    bool next(int index, AVPacket* packet, PackFailure& failure);

private:
    std::string m_path;
    InputFile m_input;
    int m_video = -1;
    int m_audio = -1;
    int m_subtitle = -1;
};

}  // namespace quor
