// Opening, probing and reading one local media file.
#include "InputFile.h"

#include <cstdio>

#include "markwel/Messages.h"

namespace quor {

std::string DescribeFfmpegError(int code)
{
    char text[64] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

InputStatus InputFile::open(const std::string& path)
{
    close();
    m_path = path;
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) {
        return InputStatus::NoMemory;
    }
    // Local files only: no input (a playlist under an .mp4 name, say) may
    // make a program open anything but files.
    AVDictionary* openOptions = nullptr;
    av_dict_set(&openOptions, "protocol_whitelist", "file", 0);
    int ret = avformat_open_input(&raw, path.c_str(), nullptr, &openOptions);
    av_dict_free(&openOptions);
    if (ret < 0) {
        // A failed open has freed the context already.
        fprintf(stderr, "%s avformat_open_input fail : %s\n", kErrorMarker, DescribeFfmpegError(ret).c_str());
        return InputStatus::OpenFailed;
    }
    m_format.reset(raw);
    ret = avformat_find_stream_info(raw, nullptr);
    if (ret < 0) {
        fprintf(stderr, "%s can't find codec parameters : %s\n", kErrorMarker,
                DescribeFfmpegError(ret).c_str());
        return InputStatus::OpenFailed;
    }
    return InputStatus::Ok;
}

void InputFile::close()
{
    m_format.reset();
}

int InputFile::streamCount() const
{
    return m_format ? static_cast<int>(m_format->nb_streams) : 0;
}

AVStream* InputFile::stream(int i) const
{
    return m_format->streams[i];
}

InputFile::Read InputFile::read(AVPacket* packet)
{
    const int ret = av_read_frame(m_format.get(), packet);
    if (ret == AVERROR_EOF) {
        return Read::End;
    }
    if (ret < 0) {
        // A damaged input must not pass for a complete one.
        fprintf(stderr, "%s av_read_frame fail: %s\n", kErrorMarker, DescribeFfmpegError(ret).c_str());
        return Read::Failed;
    }
    return Read::Packet;
}

void InputFile::dump() const
{
    av_dump_format(m_format.get(), 0, m_path.c_str(), 0);
}

}  // namespace quor
