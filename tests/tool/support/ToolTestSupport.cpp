// Helpers of the end-to-end tests.
#include "support/ToolTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace quor::test {

namespace {

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Removes the scratch directory when the test program ends.
struct Scratch {
    std::string path;
    Scratch()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "markwelder-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path = pattern;
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

std::string ShellQuote(const std::string& word)
{
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

const std::string& ScratchDir()
{
    static const Scratch scratch;
    return scratch.path;
}

RunResult RunCommand(const std::string& command)
{
    static int serial = 0;
    const std::string base = ScratchDir() + "/run" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    const std::string outPath = base + ".out";
    const std::string errPath = base + ".err";
    const std::string line = "( " + command + " ) </dev/null >" + ShellQuote(outPath) + " 2>" + ShellQuote(errPath);
    const int raw = std::system(line.c_str());
    RunResult result{};
    if (raw == -1) {
        result.status = -1;
    } else if (WIFEXITED(raw)) {
        result.status = WEXITSTATUS(raw);
    } else {
        result.status = 128 + WTERMSIG(raw);
    }
    result.out = Slurp(outPath);
    result.err = Slurp(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return result;
}

RunResult RunMarkwelder(const std::vector<std::string>& args, const std::string& environment)
{
    std::ostringstream command;
    if (!environment.empty()) {
        command << "env " << environment << ' ';
    }
    command << ShellQuote(MARKWELDER_PATH);
    for (const auto& arg : args) {
        command << ' ' << ShellQuote(arg);
    }
    return RunCommand(command.str());
}

bool Ffmpeg(const std::string& args)
{
    const RunResult result = RunCommand("ffmpeg -nostdin -hide_banner -v error -y " + args);
    if (result.status != 0) {
        std::cerr << "ffmpeg " << args << " failed (" << result.status << "):\n" << result.err << "\n";
    }
    return result.status == 0;
}

std::string Ffprobe(const std::string& args, const std::string& path)
{
    return RunCommand("ffprobe -v error " + args + " " + ShellQuote(path)).out;
}

std::vector<PacketRecord> ReadPackets(const std::string& path)
{
    std::vector<PacketRecord> packets;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) {
        return packets;
    }
    if (avformat_find_stream_info(input, nullptr) >= 0) {
        AVPacket* packet = av_packet_alloc();
        while (packet != nullptr && av_read_frame(input, packet) >= 0) {
            const AVStream* stream = input->streams[packet->stream_index];
            packets.push_back({packet->stream_index, stream->codecpar->codec_type, packet->pts, packet->dts,
                               packet->duration, packet->flags, stream->time_base,
                               std::vector<uint8_t>(packet->data, packet->data + packet->size)});
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&input);
    return packets;
}

std::vector<PacketRecord> PacketsOfType(const std::vector<PacketRecord>& packets, AVMediaType type)
{
    std::vector<PacketRecord> selected;
    for (const auto& packet : packets) {
        if (packet.type == type) {
            selected.push_back(packet);
        }
    }
    return selected;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    const std::string content = Slurp(path);
    return std::vector<uint8_t>(content.begin(), content.end());
}

bool FileExists(const std::string& path)
{
    return std::filesystem::exists(path);
}

std::vector<Box> TopLevelBoxes(const std::vector<uint8_t>& file)
{
    std::vector<Box> boxes;
    uint64_t offset = 0;
    while (offset + 8 <= file.size()) {
        uint64_t size = 0;
        for (int k = 0; k < 4; ++k) {
            size = (size << 8) | file[offset + static_cast<uint64_t>(k)];
        }
        const std::string type(file.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                               file.begin() + static_cast<std::ptrdiff_t>(offset + 8));
        if (size == 1 && offset + 16 <= file.size()) {
            size = 0;
            for (int k = 8; k < 16; ++k) {
                size = (size << 8) | file[offset + static_cast<uint64_t>(k)];
            }
        } else if (size == 0) {
            size = file.size() - offset;
        }
        if (size < 8 || offset + size > file.size()) {
            boxes.push_back({type, offset, file.size() - offset});
            break;
        }
        boxes.push_back({type, offset, size});
        offset += size;
    }
    return boxes;
}

int64_t CountDecodedFrames(const std::string& path)
{
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) {
        return -1;
    }
    int64_t frames = -1;
    const AVCodec* codec = nullptr;
    const int index = avformat_find_stream_info(input, nullptr) >= 0
                          ? av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0)
                          : -1;
    AVCodecContext* decoder = index >= 0 ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (decoder != nullptr && avcodec_parameters_to_context(decoder, input->streams[index]->codecpar) >= 0 &&
        avcodec_open2(decoder, codec, nullptr) >= 0) {
        frames = 0;
        bool failed = false;
        bool draining = false;
        while (!failed) {
            if (!draining) {
                const int read = av_read_frame(input, packet);
                if (read < 0) {
                    draining = true;
                    failed = avcodec_send_packet(decoder, nullptr) < 0;
                } else {
                    if (packet->stream_index == index) {
                        failed = avcodec_send_packet(decoder, packet) < 0;
                    }
                    av_packet_unref(packet);
                }
            }
            int ret = 0;
            while (!failed && (ret = avcodec_receive_frame(decoder, frame)) >= 0) {
                ++frames;
                av_frame_unref(frame);
            }
            if (ret == AVERROR_EOF) {
                break;
            }
            failed = failed || (ret < 0 && ret != AVERROR(EAGAIN));
        }
        if (failed) {
            frames = -1;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&input);
    return frames;
}

}  // namespace quor::test
