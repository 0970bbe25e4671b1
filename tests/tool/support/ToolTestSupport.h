// Helpers of the end-to-end tests: running programs, making media with the
// ffmpeg program and reading outputs back through the FFmpeg libraries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

namespace quor::test {

struct RunResult {
    int status;       // exit status, or 128 + signal
    std::string out;  // standard output
    std::string err;  // standard error
};

// Quotes a word for /bin/sh.
std::string ShellQuote(const std::string& word);

// Runs a shell command line with its output streams captured.
RunResult RunCommand(const std::string& command);

// The shell command that runs one of the project's programs (its path) with
// these arguments, as every test runs them: under LeakSanitizer with the
// suppressions of the codec libraries' own leaks. `environment` is put in
// front of the program (e.g. "QUOR_FFMPEG_DEBUG_LEVEL=DEBUG"); a non-empty
// `directory` is where it runs.
std::string ProgramCommand(const std::string& program, const std::vector<std::string>& args,
                           const std::string& environment = "", const std::string& directory = "");

// Runs ProgramCommand's command line with its output streams captured.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& environment = "", const std::string& directory = "");

// Runs the markwelder program with these arguments; `environment` is put in
// front of the command (e.g. "QUOR_FFMPEG_DEBUG_LEVEL=DEBUG").
RunResult RunMarkwelder(const std::vector<std::string>& args, const std::string& environment = "");

// The shell command RunMarkwelder runs, for scripts that run the program in
// a directory of their own or send it signals.
std::string MarkwelderCommand(const std::vector<std::string>& args, const std::string& environment = "");

// Runs "ffmpeg -v error -y" with these arguments (a shell fragment); true on
// success. Failures print the command and ffmpeg's messages.
bool Ffmpeg(const std::string& args);

// Runs "ffprobe -v error" with these arguments on `path`; standard output.
std::string Ffprobe(const std::string& args, const std::string& path);

// ffprobe's "-show_entries ENTRIES -of flat" of `path` as a map of key to
// value, quoted values without their quotes.
std::map<std::string, std::string> FfprobeEntries(const std::string& entries, const std::string& path);

// A scratch directory of this test program, removed when it ends.
const std::string& ScratchDir();

// A directory that `make` fills once and every test process then shares:
// gtest cases run as processes of their own, and media plus a transcode
// cost seconds each. It lives in the build tree under `name` and a stamp of
// the program, the library and the test executable, so a rebuild makes it
// anew; a lock makes concurrent test processes wait for the first. Returns
// the directory, or "" when `make` failed.
std::string SharedMediaDir(const std::string& name, const std::function<bool(const std::string& dir)>& make);

// The marked clip that the detector's program tests share with the
// whole-chain test, made by support/marked_clip.sh once per build of
// markwelder (usually by ctest's marked_clip test, before them): the folder
// holding clip.mp4, kMarkedClipFrames frames of 320x180 at 30 fps with audio,
// and markwelder's outputs marked/clip_0.mp4 and marked/clip_1.mp4. Returns
// "" when it could not be made (and prints why).
constexpr int kMarkedClipFrames = MARKWEL_MARKED_CLIP_FRAMES;
std::string MarkedClipDir();

// Runs markwelder once into a shared directory: its result is kept in
// files beside the media, so every process sees the same run.
void SaveRun(const std::string& dir, const RunResult& run);
RunResult LoadRun(const std::string& dir);

struct PacketRecord {
    int stream;
    AVMediaType type;
    int64_t pts;
    int64_t dts;
    int64_t duration;
    int flags;
    AVRational timeBase;
    std::vector<uint8_t> data;
};

// Every packet of the file in file order, read with libavformat. Empty when
// the file cannot be opened.
std::vector<PacketRecord> ReadPackets(const std::string& path);

// Packets of one media type only.
std::vector<PacketRecord> PacketsOfType(const std::vector<PacketRecord>& packets, AVMediaType type);

// The bytes of a file.
std::vector<uint8_t> ReadFile(const std::string& path);

bool FileExists(const std::string& path);

struct Box {
    std::string type;
    uint64_t offset;
    uint64_t size;
};

// The top-level boxes of an MP4 file.
std::vector<Box> TopLevelBoxes(const std::vector<uint8_t>& file);

// Decodes every frame of the file's first video stream with libavcodec.
// Returns -1 on any error.
int64_t CountDecodedFrames(const std::string& path);

// Writes an MP4 of the video packets of `sources` (files of one layout),
// taking packet k from source (k / segmentFrames) % sources.size(): segments
// of segmentFrames frames taken in turn from each file. Stream parameters
// come from the first source.
bool WriteAlternatingSegments(const std::vector<std::string>& sources, int segmentFrames,
                              const std::string& path);

}  // namespace quor::test
