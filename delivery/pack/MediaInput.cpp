// Opening and reading an input of markpack.
#include "MediaInput.h"

#include <sys/stat.h>

namespace quor {

// Checks that the path is a regular file before the demuxer sees it, then walks the streams once
// and keeps the first index of each kind. A video stream in H.264 or HEVC is required, while a
// missing audio or subtitle stream just leaves its index at -1. The indices are set only while
// still negative, so one object serves one file; next() then reads by such an index.
bool MediaInput::open(const std::string& path, PackFailure& failure)
{
    m_path = path;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return failure.fail(kPackInputUnreadable, "cannot read input (no such regular file): " + path);
    }
    // Only the file protocol and only the MP4 demuxer: a crafted input can
    // make the demuxer open nothing else, no playlist, no other file.
    InputOptions options;
    options.formats = "mov";
    if (m_input.open(path, options) != InputStatus::Ok) {
        const InputFailure& cause = m_input.failure();
        // An input that is still open here got past the container stage and failed on its streams,
        // hence the two messages.
        return failure.fail(kPackInputUnreadable, (m_input.isOpen() ? "cannot read the streams of input: "
                                                                    : "cannot open input as MP4: ") +
                                                      path + ": " + DescribeFfmpegError(cause.error));
    }
    const AVFormatContext* format = m_input.format();
    for (unsigned k = 0; k < format->nb_streams; ++k) {
        const AVCodecParameters* parameters = format->streams[k]->codecpar;
        const int index = static_cast<int>(k);
        // Cover art is also listed as a video stream, with this flag set; without the test, art
        // placed before the film would be taken as the video.
        if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && m_video < 0 &&
            !(format->streams[k]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            m_video = index;
        } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && m_audio < 0) {
            m_audio = index;
        } else if (parameters->codec_type == AVMEDIA_TYPE_SUBTITLE && m_subtitle < 0) {
            m_subtitle = index;
        }
    }
    if (m_video < 0) {
        return failure.fail(kPackInputUnreadable, "input has no video stream: " + path);
    }
    const AVCodecID codec = format->streams[m_video]->codecpar->codec_id;
    if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) {
        return failure.fail(kPackInputUnreadable, "input video is neither H.264 nor HEVC: " + path);
    }
    return true;
}

bool MediaInput::next(int index, AVPacket* packet, PackFailure& failure)
{
    // At the end of the file `failure` stays untouched, so a caller's read loop stops the same way
    // in both cases and has to ask failure.failed() afterwards.
    switch (m_input.read(packet, index)) {
        case InputFile::Read::Packet:
            return true;
        case InputFile::Read::End:
        case InputFile::Read::Interrupted:
            return false;
        case InputFile::Read::Failed:
            break;
    }
    return failure.fail(kPackInputUnreadable, "cannot read input to its end: " + m_path + ": " +
                                                  DescribeFfmpegError(m_input.failure().error));
}

}  // namespace quor
