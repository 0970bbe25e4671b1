// Opening, probing and reading one local media file.
#include "InputFile.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace quor {

std::string DescribeFfmpegError(int code)
{
    char text[64] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

const char* PixelFormatName(int format)
{
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    return name != nullptr ? name : "unknown";
}

InputStatus InputFile::open(const std::string& path, const InputOptions& options)
{
    close();
    m_path = path;
    m_failure = InputFailure{};
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) {
        return m_failure.fail(InputStatus::NoMemory, "", AVERROR(ENOMEM));
    }
    if (options.interrupt != nullptr) {
        raw->interrupt_callback = *options.interrupt;
    }
    // Local files only: no input (a playlist under an .mp4 name, say) may
    // make a program open anything but files. The "file:" prefix makes the
    // whole name a path, so "pipe:0" or "file:x.mp4" are files of that name.
    AVDictionary* openOptions = nullptr;
    av_dict_set(&openOptions, "protocol_whitelist", "file", 0);
    if (!options.formats.empty()) {
        av_dict_set(&openOptions, "format_whitelist", options.formats.c_str(), 0);
    }
    int ret = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &openOptions);
    av_dict_free(&openOptions);
    if (ret < 0) {
        // A failed open has freed the context already.
        return m_failure.fail(InputStatus::OpenFailed,
                              "avformat_open_input fail : " + DescribeFfmpegError(ret), ret);
    }
    m_format.reset(raw);
    ret = avformat_find_stream_info(raw, nullptr);
    if (ret < 0) {
        return m_failure.fail(InputStatus::OpenFailed,
                              "can't find codec parameters : " + DescribeFfmpegError(ret), ret);
    }
    return InputStatus::Ok;
}

InputStatus InputFile::open(const std::string& path, const AVIOInterruptCB* interrupt)
{
    InputOptions options;
    options.interrupt = interrupt;
    return open(path, options);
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
    if (ret == AVERROR_EXIT) {
        return Read::Interrupted;
    }
    if (ret < 0) {
        // A damaged input must not pass for a complete one.
        m_failure.fail(InputStatus::ReadFailed, "av_read_frame fail: " + DescribeFfmpegError(ret), ret);
        return Read::Failed;
    }
    return Read::Packet;
}

InputFile::Read InputFile::read(AVPacket* packet, int stream)
{
    for (;;) {
        const Read got = read(packet);
        if (got != Read::Packet || packet->stream_index == stream) {
            return got;
        }
        av_packet_unref(packet);
    }
}

void InputFile::dump() const
{
    av_dump_format(m_format.get(), 0, m_path.c_str(), 0);
}

}  // namespace quor
