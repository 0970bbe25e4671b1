// Helpers of the end-to-end tests.
#include "support/ToolTestSupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Runs shell commands for tests and examines or builds media files through the FFmpeg libraries.
// Command lines are put together from quoted words and end in RunCommand, which starts the shell,
// sends both output streams to files in the scratch directory and reads them back with Slurp.
// Results that several test processes need go through SharedMediaDir, where a file lock and a
// marker file decide who makes them. The media half opens files itself: packets are copied into
// plain records, so they outlive their demuxer and can be filtered or written out again. A file
// that Slurp cannot open reads as an empty string.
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
        // mkdtemp replaces the six X characters inside the buffer itself, so afterwards pattern
        // holds the real path. No test can go on without the directory, hence the abort.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path = pattern;
    }
    ~Scratch()
    {
        // The error_code overload keeps remove_all from throwing for filesystem errors; an
        // exception leaving a destructor would terminate the program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

// Inside single quotes the shell treats each character literally except the quote itself. That one
// is written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'. An empty word becomes '' and so still counts as an argument.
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
    // A function-local static is built on the first call and destroyed at normal exit, so a
    // program that never asks for the directory never creates one.
    static const Scratch scratch;
    return scratch.path;
}

namespace {

// Identifies a build of a file by modification time and size, without reading its content: 4096
// bytes modified at 12 s and 500 ns give "12.500.4096". A file that cannot be examined gives "0",
// so the key can still be formed.
std::string Stamp(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return "0";
    }
    return std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + "." +
           std::to_string(info.st_size);
}

}  // namespace

// `make` runs while the lock is held. It must not call this function with the same name, because
// the second open of the lock file would wait for the first one for ever. The key includes the
// running executable, so a name should belong to one test program: another one using it would get
// a different key and remove this directory.
std::string SharedMediaDir(const std::string& name, const std::function<bool(const std::string& dir)>& make)
{
    namespace fs = std::filesystem;
    const std::string program = MARKWELDER_PATH;
    const std::string library = (fs::path(program).parent_path() / "libmarkwel.so").string();
    const std::string key = std::to_string(std::hash<std::string>{}(
        Stamp(program) + "|" + Stamp(library) + "|" + Stamp(fs::read_symlink("/proc/self/exe").string())));
    const fs::path root = MARKWEL_TOOL_CACHE_DIR;
    fs::create_directories(root);
    const fs::path dir = root / (name + "-" + key);
    // The lock file sits beside the directories and its name has a dot where theirs have a dash,
    // so the removal of old directories below does not touch it.
    const std::string lockPath = (root / (name + ".lock")).string();
    const int lock = open(lockPath.c_str(), O_CREAT | O_RDWR, 0644);
    // flock blocks until the current holder is done, so a waiting process then normally finds the
    // marker and skips `make`.
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        std::perror("lock");
        return "";
    }
    std::string result;
    // The marker, not the directory, shows that the media is complete. A directory left by a
    // failed or interrupted `make` has none, so it is removed below and filled afresh.
    if (fs::exists(dir / ".done")) {
        result = dir.string();
    } else {
        // Older stamps of the same media are of no further use.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(root, ignored)) {
            if (entry.is_directory() && entry.path().filename().string().rfind(name + "-", 0) == 0) {
                fs::remove_all(entry.path(), ignored);
            }
        }
        fs::create_directories(dir);
        if (make(dir.string())) {
            // Written only after `make` has succeeded; writing it earlier would let a half-filled
            // directory pass as finished.
            std::ofstream(dir / ".done") << "done\n";
            result = dir.string();
        }
    }
    flock(lock, LOCK_UN);
    close(lock);
    return result;
}

std::string MarkedClipDir()
{
    const RunResult run = RunProgram("bash", {MARKWEL_MARKED_CLIP_SCRIPT, MARKWELDER_PATH,
                                              MARKWEL_MARKED_CLIP_DIR, std::to_string(kMarkedClipFrames)});
    if (run.status != 0) {
        std::cerr << "the marked clip could not be made (" << run.status << "):\n" << run.err;
        return "";
    }
    return MARKWEL_MARKED_CLIP_DIR;
}

// Each temporary stream is closed at the end of its statement, so the files are complete on
// return. When used inside SharedMediaDir's `make`, they are therefore on disk before the marker.
void SaveRun(const std::string& dir, const RunResult& run)
{
    std::ofstream(dir + "/run.status") << run.status;
    std::ofstream(dir + "/run.out", std::ios::binary) << run.out;
    std::ofstream(dir + "/run.err", std::ios::binary) << run.err;
}

RunResult LoadRun(const std::string& dir)
{
    // The status starts at -1 and keeps that value when the status file is missing or empty, so a
    // run that was never saved does not look like a success.
    RunResult run{-1, Slurp(dir + "/run.out"), Slurp(dir + "/run.err")};
    std::ifstream(dir + "/run.status") >> run.status;
    return run;
}

RunResult RunCommand(const std::string& command)
{
    static int serial = 0;
    // Process id and counter together keep the capture files of successive runs apart.
    const std::string base =
        ScratchDir() + "/run" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    const std::string outPath = base + ".out";
    const std::string errPath = base + ".err";
    // The parentheses make the redirections cover the whole command. Without them, in "cd dir &&
    // program" only the last part would be captured. Input comes from /dev/null so that a program
    // reading it sees end of file instead of waiting.
    const std::string line =
        "( " + command + " ) </dev/null >" + ShellQuote(outPath) + " 2>" + ShellQuote(errPath);
    const int raw = std::system(line.c_str());
    RunResult result{};
    // -1 means that system itself failed. A command killed by a signal is usually reported by the
    // shell as a normal exit with 128 plus the signal number; the last branch gives the same
    // number when the shell itself was killed, so signal 9 reads as 137 either way.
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

std::string ProgramCommand(const std::string& program, const std::vector<std::string>& args,
                           const std::string& environment, const std::string& directory)
{
    // Under LeakSanitizer a program's run must not fail on a leak inside a
    // codec library. Without the sanitizers the variable is read by nobody.
    std::ostringstream command;
    // With && a failed cd stops the program from running in the wrong place, and the failure
    // becomes the command's status. A relative program path is resolved after the cd.
    if (!directory.empty()) {
        command << "cd " << ShellQuote(directory) << " && ";
    }
    // `environment` is deliberately left unquoted so that it can hold several NAME=value words; a
    // value with spaces must already be quoted by the caller. It follows LSAN_OPTIONS, so setting
    // that name again there would replace the suppressions.
    command << "env LSAN_OPTIONS=suppressions=" << ShellQuote(MARKWEL_LSAN_SUPPRESSIONS) << ' ' << environment
            << ' ' << ShellQuote(program);
    for (const auto& arg : args) {
        command << ' ' << ShellQuote(arg);
    }
    return command.str();
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& environment, const std::string& directory)
{
    return RunCommand(ProgramCommand(program, args, environment, directory));
}

std::string MarkwelderCommand(const std::vector<std::string>& args, const std::string& environment)
{
    return ProgramCommand(MARKWELDER_PATH, args, environment);
}

RunResult RunMarkwelder(const std::vector<std::string>& args, const std::string& environment)
{
    return RunCommand(MarkwelderCommand(args, environment));
}

bool Ffmpeg(const std::string& args)
{
    // -nostdin keeps ffmpeg from reading keys, and -y overwrites an existing output without
    // asking.
    const RunResult result = RunCommand("ffmpeg -nostdin -hide_banner -v error -y " + args);
    if (result.status != 0) {
        std::cerr << "ffmpeg " << args << " failed (" << result.status << "):\n" << result.err << "\n";
    }
    return result.status == 0;
}

std::string Ffprobe(const std::string& args, const std::string& path)
{
    // The status is dropped, so a failed probe shows only as empty or short output; FfprobeEntries
    // then returns a map without the expected keys.
    return RunCommand("ffprobe -v error " + args + " " + ShellQuote(path)).out;
}

std::map<std::string, std::string> FfprobeEntries(const std::string& entries, const std::string& path)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(Ffprobe("-show_entries " + entries + " -of flat", path));
    std::string line;
    while (std::getline(lines, line)) {
        // The split is at the first equals sign, so later ones stay in the value:
        // format.duration="2.000000" gives key format.duration and value 2.000000. Lines without
        // one are skipped, and a repeated key keeps its last value.
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            std::string value = line.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            values[line.substr(0, eq)] = value;
        }
    }
    return values;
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
        // A read error ends the loop just as the end of the file does, so the packets read up to
        // then are still returned.
        while (packet != nullptr && av_read_frame(input, packet) >= 0) {
            const AVStream* stream = input->streams[packet->stream_index];
            // The bytes are copied because av_packet_unref gives up the packet's buffer. The
            // stream's time base is kept with them, since pts, dts and duration mean nothing
            // without it once the file is closed.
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
    // A box header takes at least 8 bytes, a big-endian 32-bit size and a four-character type.
    // Fewer bytes left at the end are not reported.
    while (offset + 8 <= file.size()) {
        uint64_t size = 0;
        for (int k = 0; k < 4; ++k) {
            size = (size << 8) | file[offset + static_cast<uint64_t>(k)];
        }
        const std::string type(file.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                               file.begin() + static_cast<std::ptrdiff_t>(offset + 8));
        // Size 1 announces a 64-bit size in the 8 bytes after the type, and size 0 means that the
        // box runs to the end of the file. If the file is too short for the long form, size stays
        // 1 and the check below ends the walk.
        if (size == 1 && offset + 16 <= file.size()) {
            size = 0;
            for (int k = 8; k < 16; ++k) {
                size = (size << 8) | file[offset + static_cast<uint64_t>(k)];
            }
        } else if (size == 0) {
            size = file.size() - offset;
        }
        // A size smaller than its own header would stall the walk, and one past the end means a
        // cut-off file. Either way the rest is recorded as one last box: a box claiming 500 bytes
        // with 120 left is listed with 120.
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
    // Stays -1 until the decoder is open, so a setup failure is told apart from a stream that
    // decodes to 0 frames.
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
        // Each turn sends at most one packet and then takes out all frames that are ready, so the
        // decoder has room for the next packet. Packets of other streams are released without
        // being sent.
        while (!failed) {
            if (!draining) {
                const int read = av_read_frame(input, packet);
                if (read < 0) {
                    draining = true;
                    // A null packet starts draining: decoders hold back frames for reordering, and
                    // without this the last ones would be missing from the count. It is sent once;
                    // later turns only receive.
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
            // End of file from the decoder is the one successful way out. EAGAIN merely asks for
            // more input, and any other error turns the result into -1.
            if (ret == AVERROR_EOF) {
                break;
            }
            failed = failed || (ret < 0 && ret != AVERROR(EAGAIN));
        }
        if (failed) {
            frames = -1;
        }
    }
    // These calls accept pointers that are still null, so one cleanup path serves every stage at
    // which setup may have stopped.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&input);
    return frames;
}

// `sources` must not be empty and segmentFrames must be positive, since it is a divisor. Each step
// runs only while `ok` holds, so a failure falls through to the shared cleanup.
bool WriteAlternatingSegments(const std::vector<std::string>& sources, int segmentFrames,
                              const std::string& path)
{
    std::vector<std::vector<PacketRecord>> videos;
    for (const auto& source : sources) {
        videos.push_back(PacketsOfType(ReadPackets(source), AVMEDIA_TYPE_VIDEO));
        // Equal packet counts let one index k be used in every source; a difference is refused
        // before the output is opened.
        if (videos.back().empty() || videos.back().size() != videos.front().size()) {
            return false;
        }
    }
    AVFormatContext* first = nullptr;
    if (avformat_open_input(&first, sources.front().c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    bool ok = avformat_find_stream_info(first, nullptr) >= 0;
    const int index = ok ? av_find_best_stream(first, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
    AVFormatContext* out = nullptr;
    ok = index >= 0 && avformat_alloc_output_context2(&out, nullptr, "mp4", path.c_str()) >= 0;
    AVStream* stream = ok ? avformat_new_stream(out, nullptr) : nullptr;
    ok = stream != nullptr && avcodec_parameters_copy(stream->codecpar, first->streams[index]->codecpar) >= 0;
    if (ok) {
        // The tag belongs to the source's container; zero lets the mp4 muxer choose its own.
        stream->codecpar->codec_tag = 0;
        stream->time_base = first->streams[index]->time_base;
        ok = avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
             avformat_write_header(out, nullptr) >= 0;
    }
    AVPacket* packet = av_packet_alloc();
    const size_t count = videos.front().size();
    for (size_t k = 0; ok && k < count; ++k) {
        // With two sources and segments of 30, packet 65 lies in segment 2, and 2 % 2 picks the
        // first source again. The packet keeps its position k, so timestamps continue across a
        // switch as long as the sources share their timing.
        const PacketRecord& record = videos[(k / static_cast<size_t>(segmentFrames)) % videos.size()][k];
        ok = av_new_packet(packet, static_cast<int>(record.data.size())) >= 0;
        if (ok) {
            std::copy(record.data.begin(), record.data.end(), packet->data);
            packet->pts = record.pts;
            packet->dts = record.dts;
            packet->duration = record.duration;
            packet->flags = record.flags;
            packet->stream_index = 0;
            // avformat_write_header may change the stream's time base, so the target is read from
            // the stream here and not taken from the source.
            av_packet_rescale_ts(packet, record.timeBase, stream->time_base);
            // With a single stream there is nothing to interleave, so packets are written directly
            // in stored order. av_write_frame leaves the packet with the caller, hence the unref
            // after it.
            ok = av_write_frame(out, packet) >= 0;
            av_packet_unref(packet);
        }
    }
    av_packet_free(&packet);
    if (ok) {
        // The trailer writes the mp4 index, without which the file cannot be played; it is valid
        // only after a successful header, which `ok` ensures.
        ok = av_write_trailer(out) >= 0;
    }
    if (out != nullptr) {
        avio_closep(&out->pb);
        avformat_free_context(out);
    }
    avformat_close_input(&first);
    return ok;
}

}  // namespace quor::test
