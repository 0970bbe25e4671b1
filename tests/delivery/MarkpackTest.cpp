// End to end: markwelder marks clips that ffmpeg generates, markpack packages
// the variant pairs, and the packaged title is read back through ffmpeg,
// ffprobe, libavformat and libcbor.
#include <gtest/gtest.h>

#include <cbor.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "support/ToolTestSupport.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

// The first 1200 frames of both variants are identical (the unmarked
// lead-in, the sync and the header): 20 segments of 60 frames.
constexpr uint64_t kFirstMarkedSegment = 20;
// 1320 frames at 60 per segment make 22 segments, numbered 0 to 21. With the first marked one at
// 20, only segments 20 and 21 differ between the variants. Change this value and the frame count
// together.
constexpr uint64_t kLongSegments = 22;
constexpr int64_t kLongFrames = 1320;
// 240 frames make four segments, numbered 0 to 3. They end well before frame 1200, so a short clip
// lies wholly in the unmarked lead-in.
constexpr int64_t kShortFrames = 240;

// Subtitles of the short clip: cues in segments 0, 2 and 3 (two seconds each).
constexpr const char* kCues =
    "1\n00:00:01,000 --> 00:00:03,000\nfirst cue\n\n"
    "2\n00:00:04,500 --> 00:00:05,500\nsecond <i>cue</i>\n\n"
    "3\n00:00:07,000 --> 00:00:07,500\nthird cue\n";

// Finds the marked files of one media directory by clip name. An empty dir is what the tests take
// as a failed set-up, so check it before building paths from it.
struct Clips {
    std::string dir;
    // name -> markwelder's output name without the _0/_1 suffix
    std::string variant(const std::string& name, int symbol) const
    {
        // For example, variant("short90", 1) gives dir/short90_1.mp4. The symbol has to be 0 or 1,
        // because markwelder writes a pair with these two suffixes.
        return dir + "/" + name + "_" + std::to_string(symbol) + ".mp4";
    }
};

// Marks each clip once; every test process shares the results.
const Clips& SharedClips()
{
    // The function-local static runs this lambda on the first call and keeps the result for the
    // life of the process, so later calls cost nothing and return the same object.
    static const Clips clips = [] {
        struct Source {
            const char* name;
            const char* video;  // lavfi source
            int frames;
            const char* codec;
            bool subtitles;  // with a mov_text track, which markwelder copies
            bool audio;
        };
        // The clips differ in just what the tests need. short180 has another picture size, and
        // other90 has the size of short90 but other pictures and no audio. short72at25 also has
        // four segments, but 60 frames at 25 fps last 2.4 seconds instead of 2, so its boundaries
        // fall elsewhere.
        const Source sources[] = {
            {"long90", "testsrc2=size=160x90:rate=30", kLongFrames, "libx264", false, true},
            {"short90", "testsrc2=size=160x90:rate=30", kShortFrames, "libx264", true, true},
            {"short180", "testsrc2=size=320x180:rate=30", kShortFrames, "libx264", false, true},
            {"short72at25", "testsrc2=size=128x72:rate=25", kShortFrames, "libx264", false, true},
            {"other90", "mandelbrot=size=160x90:rate=30", kShortFrames, "libx264", false, false},
            {"hevc90", "testsrc2=size=160x90:rate=30", kShortFrames, "libx265", false, true},
        };
        // The callback fills the directory it is given and returns false at the first clip that
        // fails, after which no further clips are made.
        const std::string dir = SharedMediaDir("markpack", [&sources](const std::string& d) {
            // The temporary stream is closed at the end of this statement, so the cues are on disk
            // before ffmpeg opens them below.
            std::ofstream(d + "/cues.srt") << kCues;
            for (const Source& source : sources) {
                const std::string input = d + "/" + source.name + "-input.mp4";
                // The -map numbers count the inputs in command order: 0 is the video, 1 the sine
                // tone, 2 the cue file. A source with subtitles therefore also needs audio set, or
                // the numbers would point at the wrong inputs.
                const std::string subtitles =
                    source.subtitles
                        ? " -i " + ShellQuote(d + "/cues.srt") +
                              " -map 0:v -map 1:a -map 2:s -c:s mov_text -metadata:s:s:0 language=eng"
                        : "";
                // This input has to stand before the subtitle input in the command, because the
                // -map options above count on that order.
                const std::string audio =
                    source.audio ? " -f lavfi -i sine=frequency=440:sample_rate=48000" : "";
                // The sine source has no end of its own, so -t bounds the output. Its limit is
                // longer than the video at both frame rates: 240 frames give 240 / 25 + 1 = 10.6
                // seconds, against 8 seconds at 30 fps and 9.6 at 25. The video length is thus set
                // by -frames:v alone.
                if (!Ffmpeg(std::string("-f lavfi -i ") + source.video + audio + subtitles + " -frames:v " +
                            std::to_string(source.frames) + " -t " +
                            std::to_string(source.frames / 25.0 + 1) + " -c:v " + source.codec +
                            " -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 48k " + ShellQuote(input))) {
                    return false;
                }
                // markwelder is given NAME.mp4 and writes NAME_0.mp4 and NAME_1.mp4, the names
                // that Clips::variant() builds. The input keeps its -input suffix so that it
                // cannot be mistaken for either.
                const RunResult run = RunMarkwelder({input, d + "/" + source.name + ".mp4"});
                if (run.status != 0) {
                    std::cerr << "markwelder on " << source.name << " failed:\n" << run.err;
                    return false;
                }
            }
            return true;
        });
        return Clips{dir};
    }();
    return clips;
}

RunResult RunMarkpack(const std::vector<std::string>& args)
{
    return RunProgram(MARKPACK_PATH, args);
}

// A file that cannot be opened reads as empty text, not as an error. A check that something is
// absent therefore needs a check beside it that something is present in the same text.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ffprobe lists the streams of an HLS or DASH input once per program and
// once more on their own: the first line is enough.
std::string FirstLine(const std::string& text)
{
    // Without a newline, find() returns npos and substr() then takes the whole text, so output of
    // a single unterminated line works too.
    return text.substr(0, text.find('\n'));
}

// The number is not padded: 3 gives seg_3.m4s. This has to match the $Number$ template of the DASH
// manifest, which the layout test checks as text.
std::string SegmentName(uint64_t number)
{
    return "seg_" + std::to_string(number) + ".m4s";
}

// A fresh output directory name in the scratch directory.
std::string FreshDir(const std::string& name)
{
    // The process id keeps test processes that share the scratch directory apart, and the counter
    // does the same for calls within one process. Only a name is made here; a test that needs the
    // directory to exist creates it itself.
    static int serial = 0;
    return ScratchDir() + "/" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
}

// Packages the named clips (one rendition each) into a fresh directory.
std::string Pack(const std::vector<std::string>& clipNames, const std::vector<std::string>& options = {})
{
    // The title directory is named but not created, so markpack starts from an output that does
    // not exist yet.
    const std::string out = FreshDir("title");
    // The order of arguments matters: options first, then the output directory, then the pairs
    // with _0 before _1. A swapped pair is refused with status 2.
    std::vector<std::string> args = options;
    args.push_back(out);
    for (const std::string& name : clipNames) {
        args.push_back(SharedClips().variant(name, 0));
        args.push_back(SharedClips().variant(name, 1));
    }
    const RunResult run = RunMarkpack(args);
    // This is an EXPECT, so a failed run is recorded with markpack's error text and the path is
    // still returned. The caller goes on and may report further failures that follow from this
    // one.
    EXPECT_EQ(run.status, 0) << run.err;
    return out;
}

// What an edge would serve for a session: video/seg_N.m4s as a link to the
// variant of bit N, so that the neutral manifests can be read from files.
void ServeSequence(const std::string& title, const std::string& folder, const std::vector<int>& bits)
{
    // The link target is relative to the folder the link is in: with bit 1 for segment 4,
    // video/seg_4.m4s points to b/seg_4.m4s, that is video/b/seg_4.m4s. create_symlink throws if
    // the name exists, so call this once per folder of a title.
    for (size_t n = 0; n < bits.size(); ++n) {
        fs::create_symlink(std::string(bits[n] == 0 ? "a/" : "b/") + SegmentName(n),
                           fs::path(title) / folder / SegmentName(n));
    }
}

// init.mp4 followed by segment N of variant bits[N], as one file.
std::string Concatenate(const std::string& title, const std::string& folder, const std::vector<int>& bits,
                        const std::string& path)
{
    // The init segment carries the moov box that describes the tracks, so it has to come first.
    // The fragments after it then play as one fragmented MP4. The stream is closed when the
    // function returns, so the caller can open the path at once.
    std::ofstream out(path, std::ios::binary);
    const std::vector<uint8_t> init = ReadFile(title + "/" + folder + "/init.mp4");
    out.write(reinterpret_cast<const char*>(init.data()), static_cast<std::streamsize>(init.size()));
    for (size_t n = 0; n < bits.size(); ++n) {
        const std::vector<uint8_t> segment =
            ReadFile(title + "/" + folder + "/" + (bits[n] == 0 ? "a/" : "b/") + SegmentName(n));
        out.write(reinterpret_cast<const char*>(segment.data()),
                  static_cast<std::streamsize>(segment.size()));
    }
    return path;
}

std::vector<std::string> BoxTypes(const std::vector<uint8_t>& file)
{
    // The types are collected in file order and without the boxes nested inside, so comparing the
    // list with an expected one checks the order, the number and the absence of other top-level
    // boxes.
    std::vector<std::string> types;
    for (const Box& box : TopLevelBoxes(file)) {
        types.push_back(box.type);
    }
    return types;
}

// Offsets where two equal-sized files differ outside the payloads of their
// mdat boxes.
std::vector<uint64_t> DifferencesOutsideMediaData(const std::vector<uint8_t>& a,
                                                  const std::vector<uint8_t>& b)
{
    // The box layout is taken from a alone and applied to both files, which is why callers first
    // assert that the sizes are equal. With unequal sizes only the common length would be
    // compared.
    std::vector<uint64_t> outside;
    const std::vector<Box> boxes = TopLevelBoxes(a);
    for (uint64_t k = 0; k < a.size() && k < b.size(); ++k) {
        if (a[k] == b[k]) {
            continue;
        }
        bool inside = false;
        for (const Box& box : boxes) {
            // The first 8 bytes of a box are its size and type, and these count as outside. For an
            // mdat at offset 1000 with size 500, the payload is 1008 to 1499, and a difference at
            // 1004 would be reported.
            inside = inside || (box.type == "mdat" && k >= box.offset + 8 && k < box.offset + box.size);
        }
        if (!inside) {
            outside.push_back(k);
        }
    }
    return outside;
}

// Turns a pattern into one variant choice per segment, lowest bit first: Bits(4, 0x6) gives 0, 1,
// 1, 0, so a, b, b, a. Beyond 64 segments the pattern repeats.
std::vector<int> Bits(uint64_t count, uint64_t pattern)
{
    std::vector<int> bits;
    for (uint64_t n = 0; n < count; ++n) {
        bits.push_back(static_cast<int>((pattern >> (n % 64)) & 1));
    }
    return bits;
}

// The file offset of the first video packet's data, or -1.
int64_t FirstVideoPacketOffset(const std::string& path)
{
    AVFormatContext* context = nullptr;
    // On failure avformat_open_input frees the context itself, so there is nothing to close before
    // returning.
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) != 0) {
        return -1;
    }
    int64_t offset = -1;
    AVPacket* packet = av_packet_alloc();
    // The loop ends at the first video packet with a known position or at the end of the file.
    // libavformat reports an unknown position as -1, which leaves offset negative, so the next
    // packet is tried.
    while (offset < 0 && packet != nullptr && av_read_frame(context, packet) >= 0) {
        if (context->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            offset = packet->pos;
        }
        // av_read_frame hands over a reference with each packet. It has to be dropped before the
        // next read, also for the packet that ends the loop.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    return offset;
}

// The base media decode time (tfdt) of a segment's first fragment, or -1.
int64_t Tfdt(const std::vector<uint8_t>& segment)
{
    // The box is found by searching for its type as text, not by walking the nested boxes. The
    // first hit is the right one because moof, which holds tfdt, precedes mdat, whose bytes could
    // contain the same four letters by chance.
    const std::string text(segment.begin(), segment.end());
    const size_t at = text.find("tfdt");
    // at is the offset of the type. One version byte and three flag bytes follow, then the value
    // at at + 8, which takes up to 8 bytes. The limit at + 16 covers the longer form, so the reads
    // below stay inside the segment.
    if (at == std::string::npos || at + 16 > text.size()) {
        return -1;
    }
    // Version 1 of the box stores a 64-bit time, version 0 a 32-bit one.
    const int bytes = segment[at + 4] == 1 ? 8 : 4;
    int64_t value = 0;
    for (int k = 0; k < bytes; ++k) {
        // The value is big-endian, so each step shifts what was read so far by one byte. The bytes
        // 00 01 5F 90 give 0, 1, 351 and then 351 * 256 + 144 = 90000.
        value = value * 256 + segment[at + 8 + k];
    }
    return value;
}

// The private folders markpack writes into (".NAME.markpack-XXXXXX") that
// are left in `dir`.
std::vector<std::string> PrivateFoldersIn(const std::string& dir)
{
    // Only the direct children of dir are looked at, since the private folder is made beside the
    // output directory. The match is on the middle of the name, so leftovers of any title are
    // found.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".markpack-") != std::string::npos) {
            left.push_back(name);
        }
    }
    return left;
}

// Short clips marked from inputs that markpack must take as they are: time
// lines that do not start at 0, and two audio tracks.
const Clips& OddClips()
{
    // These clips have a media directory of their own and are made on first use, so only the tests
    // that call this function wait for them.
    static const Clips clips = [] {
        const std::string dir = SharedMediaDir("markpack-odd", [](const std::string& d) {
            // For "late", 79200 seconds at two seconds a segment would be segment 39600 if counted
            // from time 0. That is more than the 15 bits of the position in the wmpi box can hold
            // (32767), so counting from the first frame shows clearly.
            const struct {
                const char* name;
                const char* options;
            } sources[] = {
                // 22 hours in: a time line far from 0, at a whole segment.
                {"late", "-f lavfi -i testsrc2=size=160x90:rate=30 -frames:v 240 -output_ts_offset 79200"},
                // 1.48 s in: 44.4 frames, not a whole segment.
                {"offset", "-f lavfi -i testsrc2=size=160x90:rate=30 -frames:v 240 -output_ts_offset 1.48"},
                {"twoaudio",
                 "-f lavfi -i testsrc2=size=160x90:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                 "-f lavfi -i sine=frequency=660:sample_rate=48000 -map 0:v -map 1:a -map 2:a -frames:v 240 "
                 "-t 9 -metadata:s:a:0 language=eng -metadata:s:a:1 language=fre"},
            };
            for (const auto& source : sources) {
                const std::string input = d + "/" + source.name + "-input.mp4";
                // The codec options are common to the three rows. The aac choice has no effect on
                // the two clips that have no audio input.
                if (!Ffmpeg(std::string(source.options) +
                            " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac " +
                            ShellQuote(input))) {
                    return false;
                }
                const RunResult run = RunMarkwelder({input, d + "/" + source.name + ".mp4"});
                if (run.status != 0) {
                    std::cerr << "markwelder on " << source.name << " failed:\n" << run.err;
                    return false;
                }
            }
            return true;
        });
        return Clips{dir};
    }();
    return clips;
}

class MarkpackTitle : public testing::Test {
protected:
    // Runs once before the first test of the suite, so the slow marking happens here and a failure
    // to make the clips is reported here. The tests share only the clips; each packages titles of
    // its own.
    static void SetUpTestSuite() { ASSERT_FALSE(SharedClips().dir.empty()); }
};

// Walks the tree of a title with one rendition and then compares the text of its manifests. The
// clip has audio but no subtitles, which decides the folders expected here.
TEST_F(MarkpackTitle, HasTheSharedLayoutAndNeutralNames)
{
    const std::string title = Pack({"long90"});
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(title)) {
        top.insert(entry.path().filename().string());
    }
    // Comparing whole sets also catches extra entries: a subtitles folder or a
    // session-function.json at the top of this title would fail the test.
    EXPECT_EQ(top, (std::set<std::string>{"index.m3u8", "manifest.mpd", "video", "audio"}));
    for (const char* file : {"video/index.m3u8", "video/init.mp4", "audio/index.m3u8", "audio/init.mp4"}) {
        EXPECT_TRUE(fs::is_regular_file(title + "/" + file)) << file;
    }
    for (uint64_t n = 0; n < kLongSegments; ++n) {
        for (const char* folder : {"video/a/", "video/b/", "video/WMPaceInfo/", "audio/"}) {
            EXPECT_TRUE(fs::is_regular_file(title + "/" + folder + SegmentName(n))) << folder << n;
        }
        // The neutral name exists only at the edge.
        EXPECT_FALSE(fs::exists(title + "/video/" + SegmentName(n)));
    }
    // Segments count from 0, so 21 is the last and a file numbered 22 would mean one segment too
    // many.
    EXPECT_FALSE(fs::exists(title + "/video/a/" + SegmentName(kLongSegments)));

    // Manifests: relative URIs only, no variant letter in any segment name.
    const std::string master = ReadText(title + "/index.m3u8");
    const std::string media = ReadText(title + "/video/index.m3u8");
    const std::string dash = ReadText(title + "/manifest.mpd");
    // A variant folder in a URI would show which variant a viewer gets, and a scheme or a leading
    // slash would tie the title to one location. The letters are searched together with their
    // slash, because the bare letters also occur in ordinary words.
    for (const std::string* text : {&master, &media, &dash}) {
        EXPECT_EQ(text->find("://"), std::string::npos);
        EXPECT_EQ(text->find("a/"), std::string::npos);
        EXPECT_EQ(text->find("b/"), std::string::npos);
        EXPECT_EQ(text->find("WMPaceInfo"), std::string::npos);
        // Finds a slash at the start of a line or directly after the opening quote of a URI
        // attribute, which are the places where an absolute path would begin.
        EXPECT_FALSE(std::regex_search(*text, std::regex("(^|\n|URI=\"|initialization=\"|media=\")/")));
    }
    EXPECT_TRUE(std::regex_search(
        master, std::regex("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\".*URI=\"audio/index.m3u8\"")));
    // In this regex dialect a dot does not match a newline, so the attributes have to stand on one
    // line, and the playlist URI has to be the very next line, as HLS requires. mp4a.40.2 is the
    // codec string of AAC-LC.
    EXPECT_TRUE(std::regex_search(
        master, std::regex("#EXT-X-STREAM-INF:BANDWIDTH=[0-9]+,.*CODECS=\"avc1\\.[0-9a-f]{6},mp4a\\.40\\.2\","
                           "RESOLUTION=160x90,.*AUDIO=\"audio\"\nvideo/index.m3u8\n")));
    EXPECT_NE(media.find("#EXT-X-VERSION:7\n"), std::string::npos);
    EXPECT_NE(media.find("#EXT-X-TARGETDURATION:2\n"), std::string::npos);
    // The URI is resolved against the playlist in video/, so it names video/init.mp4, the one init
    // segment that both variants share.
    EXPECT_NE(media.find("#EXT-X-MAP:URI=\"init.mp4\"\n"), std::string::npos);
    EXPECT_NE(media.find("#EXT-X-ENDLIST\n"), std::string::npos);
    // 60 frames at 30 fps: every EXTINF is exactly two seconds.
    std::string expectedSegments;
    // The list is built as a single text and looked up together with the end tag. A missing,
    // repeated or reordered segment, or a tag between two entries, then fails the check.
    for (uint64_t n = 0; n < kLongSegments; ++n) {
        expectedSegments += "#EXTINF:2.000000,\n" + SegmentName(n) + "\n";
    }
    EXPECT_NE(media.find(expectedSegments + "#EXT-X-ENDLIST"), std::string::npos) << media;
    // In DASH the first segment gets the value of startNumber. Starting at 0 makes the template
    // produce the same names as the HLS playlist.
    EXPECT_NE(dash.find("media=\"video/seg_$Number$.m4s\" startNumber=\"0\""), std::string::npos) << dash;
    EXPECT_NE(dash.find("initialization=\"video/init.mp4\""), std::string::npos);
}

// The text of the file is compared in full, including spaces and the final newline. The second row
// leaves out --colluders and so fixes the default of 4.
TEST_F(MarkpackTitle, RecordsTheBiasedSessionFunctionForTheEdgeAndTheDetector)
{
    const struct {
        std::vector<std::string> options;
        const char* text;
    } rows[] = {
        {{"--session-function", "2", "--colluders", "3"}, "{\"sessionFunction\": 2, \"colluders\": 3}\n"},
        {{"--session-function", "2"}, "{\"sessionFunction\": 2, \"colluders\": 4}\n"},
    };
    for (const auto& row : rows) {
        const std::string title = Pack({"short90"}, row.options);
        EXPECT_EQ(ReadText(title + "/session-function.json"), row.text);
    }
    // The first version is a title without the file, as every title before.
    EXPECT_FALSE(fs::exists(Pack({"short90"}, {"--session-function", "1"}) + "/session-function.json"));
}

// Compares the two variants segment by segment. Equal sizes and equal bytes outside mdat mean that
// neither a segment's length nor its box headers tell the variants apart.
TEST_F(MarkpackTitle, PairsHaveEqualSizesAndDifferOnlyInsideTheMediaData)
{
    const std::string title = Pack({"long90"});
    uint64_t differing = 0;
    for (uint64_t n = 0; n < kLongSegments; ++n) {
        const std::vector<uint8_t> a = ReadFile(title + "/video/a/" + SegmentName(n));
        const std::vector<uint8_t> b = ReadFile(title + "/video/b/" + SegmentName(n));
        // The size check has to come first and stop the test, because the comparison below pairs
        // the bytes of the two files by offset.
        ASSERT_EQ(a.size(), b.size()) << n;
        EXPECT_EQ(BoxTypes(a), (std::vector<std::string>{"styp", "moof", "mdat"})) << n;
        EXPECT_EQ(DifferencesOutsideMediaData(a, b), std::vector<uint64_t>{}) << n;
        // Unmarked lead-in identical; from frame 1200 on each carries its symbol.
        EXPECT_EQ(a == b, n < kFirstMarkedSegment) << n;
        // Counts the segments that carry a symbol; the total below has to be 22 - 20 = 2.
        differing += a != b ? 1 : 0;
    }
    EXPECT_EQ(differing, kLongSegments - kFirstMarkedSegment);
    // The init segment holds no media data, and one file in video/ serves both variants.
    const std::vector<uint8_t> init = ReadFile(title + "/video/init.mp4");
    EXPECT_EQ(BoxTypes(init), (std::vector<std::string>{"ftyp", "moov"}));
}

// Switching between variants at a segment boundary must not lose a frame, so each mixed file has
// to decode to all 1320 frames.
TEST_F(MarkpackTitle, AnyMixOfVariantsAfterTheInitSegmentDecodesEveryFrame)
{
    const std::string title = Pack({"long90"});
    // The bits are read from the lowest up. In the alternating pattern the even segments come from
    // b, so of the two segments that differ, 20 is taken from b and 21 from a.
    const struct {
        const char* name;
        uint64_t pattern;
    } rows[] = {
        {"all a", 0},
        {"all b", ~0ULL},
        {"alternating", 0x5555555555555555ULL},
        {"irregular", 0x2F3A91C4D07E65B8ULL},
    };
    for (const auto& row : rows) {
        const std::string path =
            Concatenate(title, "video", Bits(kLongSegments, row.pattern), FreshDir("mix") + ".mp4");
        EXPECT_EQ(CountDecodedFrames(path), kLongFrames) << row.name;
        // Only the irregular mix also goes through the ffmpeg program; the other rows rely on the
        // frame count alone.
        if (row.pattern == rows[3].pattern) {
            // The ffmpeg program agrees, without a single decoding error.
            const RunResult run = RunCommand("ffmpeg -nostdin -v error -err_detect explode -xerror -i " +
                                             ShellQuote(path) + " -f null - 2>&1 && echo ok");
            // Error messages are merged into the output, and "ok" is printed only after exit
            // status 0. The exact comparison therefore fails on a non-zero exit and also on a
            // message that ffmpeg prints while still succeeding.
            EXPECT_EQ(run.out, "ok\n") << row.name << run.err;
        }
    }
}

TEST_F(MarkpackTitle, NeutralHlsAndDashManifestsPlayFromTheFiles)
{
    const std::string title = Pack({"long90"});
    // The manifests name video/seg_N.m4s, which markpack does not write. Without these links
    // ffprobe would find no video segments.
    ServeSequence(title, "video", Bits(kLongSegments, 0x2F3A91C4D07E65B8ULL));
    // ffmpeg reads the master playlist, its media playlists, init segments
    // and segments, video and audio.
    const RunResult hls = RunCommand(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=nb_read_frames -of csv=p=0 " +
        ShellQuote(title + "/index.m3u8"));
    EXPECT_EQ(FirstLine(hls.out), std::to_string(kLongFrames)) << hls.err;
    const RunResult audio = RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                       ShellQuote(title + "/index.m3u8"));
    // Without a stream selection the output lists video and audio together, and possibly more than
    // once, so the codec name is searched instead of compared.
    EXPECT_NE(audio.out.find("aac"), std::string::npos) << audio.out;
    const RunResult dash = RunCommand(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
        ShellQuote(title + "/manifest.mpd"));
    // ffprobe prints codec, width, height and frame count on one line, so one comparison covers
    // the format and the full length of the DASH title.
    EXPECT_EQ(FirstLine(dash.out), "h264,160,90," + std::to_string(kLongFrames)) << dash.err;
    const RunResult dashAudio = RunCommand(
        "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name "
        "-of csv=p=0 " +
        ShellQuote(title + "/manifest.mpd"));
    EXPECT_EQ(FirstLine(dashAudio.out), "aac") << dashAudio.err;
}

// Lets unique_ptr own a libcbor item, so that an ASSERT which leaves the test early still releases
// it.
struct CborDeleter {
    // cbor_decref takes the address of the pointer because it sets it to null when the last
    // reference goes. Here that changes only the local parameter. Releasing the map also releases
    // its keys and values.
    void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};

// Decodes each sidecar with libcbor and checks its four entries. The only value that depends on
// the segment is the one under key 6, which is the segment number.
TEST_F(MarkpackTitle, PaceInfoSidecarsDecodeToTheirPosition)
{
    const std::string title = Pack({"long90"});
    for (uint64_t n = 0; n < kLongSegments; ++n) {
        const std::vector<uint8_t> bytes = ReadFile(title + "/video/WMPaceInfo/" + SegmentName(n));
        cbor_load_result result{};
        const std::unique_ptr<cbor_item_t, CborDeleter> item(cbor_load(bytes.data(), bytes.size(), &result));
        // cbor_load returns null for malformed data, and the reads below need a valid item.
        ASSERT_NE(item, nullptr) << n;
        // The item has to use up the whole file: bytes after the map would leave read smaller than
        // the size.
        EXPECT_EQ(result.read, bytes.size()) << n;
        ASSERT_TRUE(cbor_isa_map(item.get()));
        ASSERT_EQ(cbor_map_size(item.get()), 4U);
        // The pairs belong to the map and stay valid only as long as item does. They come in the
        // order of the encoding, not sorted.
        const cbor_pair* pairs = cbor_map_handle(item.get());
        std::vector<uint64_t> keys;
        for (size_t k = 0; k < 4; ++k) {
            ASSERT_TRUE(cbor_isa_uint(pairs[k].key));
            keys.push_back(cbor_get_int(pairs[k].key));
        }
        // This fixes the order of the keys as well as their values, and the checks below depend on
        // it: pairs[1] is key 6 only because 6 comes second.
        EXPECT_EQ(keys, (std::vector<uint64_t>{1, 6, 7, 8}));
        EXPECT_EQ(cbor_get_int(pairs[0].value), 1U);
        ASSERT_TRUE(cbor_isa_uint(pairs[1].value));
        EXPECT_EQ(cbor_get_int(pairs[1].value), n);
        // The type is checked before the value is read; the && keeps cbor_get_bool from being
        // called on an item that is not a boolean.
        EXPECT_TRUE(cbor_is_bool(pairs[2].value) && cbor_get_bool(pairs[2].value));
        EXPECT_TRUE(cbor_is_bool(pairs[3].value) && cbor_get_bool(pairs[3].value));
    }
}

// With --wmpi each segment carries a box that names its variant, so here, unlike in the test of
// the plain pairs, one byte outside mdat has to differ.
TEST_F(MarkpackTitle, InBandPaceInfoSitsBetweenStypAndMoofAndNamesTheVariant)
{
    const std::string title = Pack({"long90"}, {"--wmpi"});
    for (uint64_t n = 0; n < kLongSegments; ++n) {
        const std::vector<uint8_t> a = ReadFile(title + "/video/a/" + SegmentName(n));
        const std::vector<uint8_t> b = ReadFile(title + "/video/b/" + SegmentName(n));
        ASSERT_EQ(a.size(), b.size());
        ASSERT_EQ(BoxTypes(a), (std::vector<std::string>{"styp", "wmpi", "moof", "mdat"})) << n;
        // The offset is taken from a and used for b as well, which relies on the two files having
        // the same size and layout.
        const uint64_t box = TopLevelBoxes(a)[1].offset;
        // 8 bytes of size and type plus a payload of 5 bytes. The checks below read payload bytes
        // 1 to 3, at box + 9 to box + 11.
        EXPECT_EQ(TopLevelBoxes(a)[1].size, 13U);
        EXPECT_EQ(a[box + 9], 0) << n;
        EXPECT_EQ(b[box + 9], 1) << n;
        // The position is a 15-bit big-endian number, and the mask removes the top bit, which is
        // not part of it. For segment 21 the bytes 0x80 0x15 give (0 << 8) | 0x15 = 21.
        EXPECT_EQ(((a[box + 10] & 0x7F) << 8) | a[box + 11], static_cast<int>(n));
        // The byte with the variant has to be the only difference outside mdat. This holds in the
        // lead-in too, where the media data of both files is equal.
        EXPECT_EQ(DifferencesOutsideMediaData(a, b), std::vector<uint64_t>{box + 9}) << n;
    }
    // Players skip the unknown box.
    const std::string path =
        Concatenate(title, "video", Bits(kLongSegments, 0x5555555555555555ULL), FreshDir("mix") + ".mp4");
    EXPECT_EQ(CountDecodedFrames(path), kLongFrames);
}

// With more than one rendition each gets a folder named after its picture height, such as
// video/90p, and the playlist directly in video/ goes away. The master playlist lists them all.
TEST_F(MarkpackTitle, RenditionsGetAFolderEachAndOneMasterPlaylist)
{
    const std::string title = Pack({"short90", "short180"});
    const uint64_t segments = kShortFrames / 60;
    for (const char* folder : {"video/90p", "video/180p"}) {
        EXPECT_TRUE(fs::is_regular_file(title + "/" + folder + "/index.m3u8")) << folder;
        EXPECT_TRUE(fs::is_regular_file(title + "/" + folder + "/init.mp4")) << folder;
        for (uint64_t n = 0; n < segments; ++n) {
            EXPECT_TRUE(fs::is_regular_file(title + "/" + folder + "/WMPaceInfo/" + SegmentName(n)));
        }
        // Over four segments 0x6 gives a, b, b, a for the joined file, and 0x9 below gives the
        // opposite choice, b, a, a, b, for the links.
        const std::string path = Concatenate(title, folder, Bits(segments, 0x6), FreshDir("mix") + ".mp4");
        EXPECT_EQ(CountDecodedFrames(path), kShortFrames) << folder;
        ServeSequence(title, folder, Bits(segments, 0x9));
    }
    EXPECT_FALSE(fs::exists(title + "/video/index.m3u8"));
    const std::string master = ReadText(title + "/index.m3u8");
    EXPECT_TRUE(std::regex_search(master, std::regex("RESOLUTION=160x90,.*\nvideo/90p/index.m3u8\n")));
    EXPECT_TRUE(std::regex_search(master, std::regex("RESOLUTION=320x180,.*\nvideo/180p/index.m3u8\n")));
    const RunResult dash = RunCommand("ffprobe -v error -show_entries stream=height -of csv=p=0 " +
                                      ShellQuote(title + "/manifest.mpd"));
    // The newline belongs to the search: "90" ends a line only for the 90-line rendition, and
    // "180" does not end in "90", so one height cannot stand in for the other.
    EXPECT_NE(dash.out.find("90\n"), std::string::npos) << dash.err;
    EXPECT_NE(dash.out.find("180\n"), std::string::npos) << dash.err;
}

// Uses the one shared clip made without a sine input. Both the group declaration and the reference
// to it contain AUDIO, so a single search in the master playlist covers the two.
TEST_F(MarkpackTitle, ATitleWithoutAudioHasNoAudioFolderOrGroup)
{
    const std::string title = Pack({"other90"});
    EXPECT_FALSE(fs::exists(title + "/audio"));
    const std::string master = ReadText(title + "/index.m3u8");
    EXPECT_EQ(master.find("AUDIO"), std::string::npos) << master;
    EXPECT_NE(master.find("CODECS=\"avc1."), std::string::npos) << master;
    EXPECT_EQ(master.find("mp4a"), std::string::npos) << master;
    EXPECT_EQ(ReadText(title + "/manifest.mpd").find("audio"), std::string::npos);
    // 0x5 over four segments picks b, a, b, a. The links are needed before ffprobe can follow the
    // playlist to the video.
    ServeSequence(title, "video", Bits(kShortFrames / 60, 0x5));
    const RunResult hls = RunCommand(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=nb_read_frames -of csv=p=0 " +
        ShellQuote(title + "/index.m3u8"));
    EXPECT_EQ(FirstLine(hls.out), std::to_string(kShortFrames)) << hls.err;
}

TEST_F(MarkpackTitle, HevcPacksAsHvc1WithItsCodecString)
{
    const std::string title = Pack({"hevc90"});
    const std::string master = ReadText(title + "/index.m3u8");
    // The parts after hvc1 are profile, compatibility flags in hex, tier (L or H) with level, and
    // optional constraint bytes. The comma at the end shows that another codec follows in the same
    // list, here the audio.
    EXPECT_TRUE(std::regex_search(
        master, std::regex("CODECS=\"hvc1\\.[0-9]+\\.[0-9A-F]+\\.[LH][0-9]+(\\.[0-9A-F]+)*,")))
        << master;
    const std::vector<uint8_t> init = ReadFile(title + "/video/init.mp4");
    EXPECT_NE(std::search(init.begin(), init.end(), std::begin("hvc1"), std::begin("hvc1") + 4), init.end());
    const std::string path =
        Concatenate(title, "video", Bits(kShortFrames / 60, 0xA), FreshDir("mix") + ".mp4");
    EXPECT_EQ(CountDecodedFrames(path), kShortFrames);
}

// A cue is expected only in the segment in which it starts. The first cue runs from 1 to 3 seconds
// and so reaches into segment 1 (2 to 4 seconds), yet that segment is expected to be empty. A cue
// at 4.5 seconds falls into segment 2, which covers 4 to 6.
TEST_F(MarkpackTitle, TextSubtitlesBecomeWebVttSegmentsAtTheVideoSegments)
{
    const std::string title = Pack({"short90"});
    // The times are those of the whole title, not counted from the start of each segment: the cue
    // in segment 3 still begins at 7 seconds.
    const struct {
        uint64_t segment;
        std::string cues;
    } rows[] = {
        {0, "00:01.000 --> 00:03.000\nfirst cue\n"},
        {1, ""},
        {2, "00:04.500 --> 00:05.500\nsecond <i>cue</i>\n"},
        {3, "00:07.000 --> 00:07.500\nthird cue\n"},
    };
    for (const auto& row : rows) {
        const std::string path = title + "/subtitles/seg_" + std::to_string(row.segment) + ".vtt";
        const std::string text = ReadText(path);
        // rfind with position 0 tests for a prefix. A segment without cues must still be a valid
        // WebVTT file, so the header is required there too.
        EXPECT_EQ(text.rfind("WEBVTT\n", 0), 0U) << text;
        // This is the check that matters for the empty row, because the search for an empty text
        // in the next line succeeds in any file.
        EXPECT_EQ(text.find("-->") == std::string::npos, row.cues.empty()) << text;
        EXPECT_NE(text.find(row.cues), std::string::npos) << text;
        EXPECT_EQ(FirstLine(RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                       ShellQuote(path))
                                .out),
                  "webvtt");
    }
    EXPECT_FALSE(fs::exists(title + "/subtitles/seg_4.vtt"));
    const std::string media = ReadText(title + "/subtitles/index.m3u8");
    // WebVTT segments are complete files, so their playlist has no init segment to point to.
    EXPECT_EQ(media.find("EXT-X-MAP"), std::string::npos);
    EXPECT_NE(media.find("#EXTINF:2.000000,\nseg_3.vtt\n#EXT-X-ENDLIST\n"), std::string::npos) << media;
    const std::string master = ReadText(title + "/index.m3u8");
    EXPECT_TRUE(std::regex_search(master, std::regex("#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subtitles\",.*"
                                                     "LANGUAGE=\"eng\",URI=\"subtitles/index.m3u8\"")))
        << master;
    EXPECT_NE(master.find(",SUBTITLES=\"subtitles\"\nvideo/index.m3u8"), std::string::npos) << master;
}

// Refused jobs: one error line, their status, and nothing left behind.
TEST_F(MarkpackTitle, RefusesWhatCannotBePackagedWithOneLineAndItsStatus)
{
    const Clips& clips = SharedClips();
    // Variant pairs named as markwelder names them, from different jobs.
    const std::string mixed = FreshDir("mixed");
    fs::create_directories(mixed);
    // The copies get a common stem with _0 and _1, so they pass the check of the names and reach
    // the comparison of the contents. Under their own names they would be refused earlier, with
    // status 2.
    fs::copy_file(clips.variant("short90", 0), mixed + "/other_0.mp4");
    fs::copy_file(clips.variant("other90", 1), mixed + "/other_1.mp4");
    fs::copy_file(clips.variant("short90", 0), mixed + "/sizes_0.mp4");
    fs::copy_file(clips.variant("short180", 1), mixed + "/sizes_1.mp4");
    // Two names of one file, a copy of _0 as _1, and a _1 file with one byte
    // of its first (lead-in) frame flipped: each would pack a title that
    // cannot be traced or that tells a b-viewer its variant.
    fs::copy_file(clips.variant("long90", 0), mixed + "/link_0.mp4");
    fs::create_hard_link(mixed + "/link_0.mp4", mixed + "/link_1.mp4");
    fs::copy_file(clips.variant("long90", 0), mixed + "/symlink_0.mp4");
    // The target is relative to the directory of the link, so it resolves to the _0 file beside
    // it.
    fs::create_symlink("symlink_0.mp4", mixed + "/symlink_1.mp4");
    // Two separate files with equal contents. Unlike the links above they are not one file, so
    // only a comparison of the marked segments can tell that they carry the same symbol; hence
    // status 8 instead of 5.
    fs::copy_file(clips.variant("long90", 0), mixed + "/copy_0.mp4");
    fs::copy_file(clips.variant("long90", 0), mixed + "/copy_1.mp4");
    fs::copy_file(clips.variant("long90", 0), mixed + "/flipped_0.mp4");
    fs::copy_file(clips.variant("long90", 1), mixed + "/flipped_1.mp4");
    {
        const int64_t at = FirstVideoPacketOffset(mixed + "/flipped_1.mp4");
        ASSERT_GT(at, 0);
        // Opening for both reading and writing keeps the contents; opening for writing alone would
        // empty the file.
        std::fstream file(mixed + "/flipped_1.mp4", std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(at + 20);
        const char byte = static_cast<char>(file.get() ^ 0x01);
        // Reading the byte moved the position on by one, and a file stream needs a seek between a
        // read and a write. The XOR with 1 is certain to change the byte, and the size of the file
        // stays the same. The stream closes at the end of this block, before markpack reads the
        // file.
        file.seekp(at + 20);
        file.put(byte);
    }
    const std::string occupied = FreshDir("occupied");
    fs::create_directories(occupied);
    std::ofstream(occupied + "/keep.txt") << "mine\n";

    // The statuses group the reasons: 2 for the command line, 3 for the output, 4 for an input
    // that cannot be read, 5 for files that are not a pair, 6 for renditions that do not fit
    // together, 8 for marks that are missing or in the wrong place. The message is a part of the
    // expected error line.
    const struct {
        const char* name;
        std::vector<std::string> args;  // "@" stands for a fresh output directory
        int status;
        const char* message;
    } rows[] = {
        {"no arguments", {}, 2, "usage: markpack"},
        {"a variant without its pair", {"@", clips.variant("short90", 0)}, 2, "usage: markpack"},
        {"unknown option",
         {"--fast", "@", clips.variant("short90", 0), clips.variant("short90", 1)},
         2,
         "unknown option"},
        {"swapped variants", {"@", clips.variant("short90", 1), clips.variant("short90", 0)}, 2, "NAME_0"},
        {"session function 3",
         {"--session-function", "3", "@", clips.variant("short90", 0), clips.variant("short90", 1)},
         2,
         "wants 1 or 2"},
        {"65 colluders",
         {"--session-function", "2", "--colluders", "65", "@", clips.variant("short90", 0),
          clips.variant("short90", 1)},
         2,
         "wants 1 to 64"},
        {"colluders for the unbiased function",
         {"--colluders", "3", "@", clips.variant("short90", 0), clips.variant("short90", 1)},
         2,
         "--session-function 2"},
        {"existing non-empty output",
         {occupied, clips.variant("short90", 0), clips.variant("short90", 1)},
         3,
         "not empty"},
        {"output is a file",
         {clips.variant("long90", 0), clips.variant("short90", 0), clips.variant("short90", 1)},
         3,
         "not a directory"},
        {"missing input",
         {"@", clips.dir + "/missing_0.mp4", clips.dir + "/missing_1.mp4"},
         4,
         "cannot read input"},
        {"URL as input",
         {"@", "http://127.0.0.1:9/x_0.mp4", "http://127.0.0.1:9/x_1.mp4"},
         4,
         "cannot read input"},
        {"variants from different inputs",
         {"@", mixed + "/other_0.mp4", mixed + "/other_1.mp4"},
         5,
         "differ"},
        {"variants with different init segments",
         {"@", mixed + "/sizes_0.mp4", mixed + "/sizes_1.mp4"},
         5,
         "init segments"},
        {"renditions of different lengths",
         {"@", clips.variant("long90", 0), clips.variant("long90", 1), clips.variant("short180", 0),
          clips.variant("short180", 1)},
         6,
         "numbers of segments"},
        {"renditions whose boundaries do not line up",
         {"@", clips.variant("short90", 0), clips.variant("short90", 1), clips.variant("short72at25", 0),
          clips.variant("short72at25", 1)},
         6,
         "do not line up"},
        {"two names of one file", {"@", mixed + "/link_0.mp4", mixed + "/link_1.mp4"}, 5, "one file"},
        {"a link to the other variant",
         {"@", mixed + "/symlink_0.mp4", mixed + "/symlink_1.mp4"},
         5,
         "one file"},
        {"a copy of _0 as _1", {"@", mixed + "/copy_0.mp4", mixed + "/copy_1.mp4"}, 8, "do not differ"},
        {"a flipped byte in a lead-in frame of _1",
         {"@", mixed + "/flipped_0.mp4", mixed + "/flipped_1.mp4"},
         8,
         "lead-in segments"},
        {"two renditions of one height",
         {"@", clips.variant("short90", 0), clips.variant("short90", 1), clips.variant("other90", 0),
          clips.variant("other90", 1)},
         6,
         "same picture height"},
    };
    for (const auto& row : rows) {
        // Each row gets a new name that does not exist yet, so the check at the end of the loop
        // sees only what this job left behind.
        const std::string out = FreshDir("refused");
        std::vector<std::string> args;
        for (const std::string& arg : row.args) {
            args.push_back(arg == "@" ? out : arg);
        }
        const RunResult run = RunMarkpack(args);
        EXPECT_EQ(run.status, row.status) << row.name << "\n" << run.err;
        EXPECT_EQ(run.err.rfind("!!! ERROR !!! ", 0), 0U) << row.name << "\n" << run.err;
        // Together with the prefix check this demands a single error line: a second message, or a
        // line from one of the libraries, would add another newline.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << row.name << "\n" << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << row.name << "\n" << run.err;
        EXPECT_FALSE(fs::exists(out)) << row.name;
    }
    // No private folder of a refused job is left.
    EXPECT_EQ(PrivateFoldersIn(ScratchDir()), std::vector<std::string>{});
    // The occupied directory and the inputs are as they were.
    EXPECT_EQ(ReadText(occupied + "/keep.txt"), "mine\n");
    // Counts the entries: keep.txt has to be the only one, so nothing was added beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(occupied), fs::directory_iterator()), 1);
    // One row gives this very clip as the output directory. That it still decodes shows that it
    // was not replaced, which matters because the other tests share it.
    EXPECT_GT(CountDecodedFrames(clips.variant("long90", 0)), 0);
}

TEST_F(MarkpackTitle, NamesThatLookLikeProtocolsArePlainFiles)
{
    // Run in a directory of its own, where "pipe:..." and "file:..." are
    // the names of files: FFmpeg would read standard input for the first.
    const std::string dir = FreshDir("names");
    fs::create_directories(dir);
    fs::copy_file(SharedClips().variant("short90", 0), dir + "/pipe:clip_0.mp4");
    fs::copy_file(SharedClips().variant("short90", 1), dir + "/pipe:clip_1.mp4");
    // The names are passed relative to the working directory on purpose. With a directory in front
    // they would no longer begin with "pipe:" or "file:" and the test would prove nothing.
    const RunResult run =
        RunProgram(MARKPACK_PATH, {"file:title", "pipe:clip_0.mp4", "pipe:clip_1.mp4"}, "", dir);
    EXPECT_EQ(run.status, 0) << run.err;
    // Segment 3 is the last of the four, so finding it shows that the inputs were read to the end.
    EXPECT_TRUE(fs::is_regular_file(dir + "/file:title/video/a/seg_3.m4s"));
    EXPECT_TRUE(fs::is_regular_file(dir + "/file:title/index.m3u8"));
}

TEST_F(MarkpackTitle, AnExistingEmptyDirectoryIsFilledAndAFailureEmptiesItAgain)
{
    const Clips& clips = SharedClips();
    const std::string empty = FreshDir("empty");
    fs::create_directories(empty);
    RunResult run = RunMarkpack({empty, clips.variant("short90", 0), clips.variant("short90", 1)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_regular_file(empty + "/index.m3u8"));
    // A job that fails after its first rendition was written leaves the
    // directory empty, not half-filled.
    const std::string again = FreshDir("again");
    fs::create_directories(again);
    // The first pair is fine by itself, and the conflict appears only with the second, whose
    // segments last 2.4 seconds instead of 2.
    run = RunMarkpack({again, clips.variant("short90", 0), clips.variant("short90", 1),
                       clips.variant("short72at25", 0), clips.variant("short72at25", 1)});
    EXPECT_EQ(run.status, 6) << run.err;
    // The directory was there before the job, so it has to stay. A directory that did not exist
    // before must not be left by a failed job, which the test of the refusals checks.
    EXPECT_TRUE(fs::is_directory(again));
    EXPECT_TRUE(fs::is_empty(again));
}

// Segment N is frames 60N .. 60N+59 from the title's first frame, wherever
// its time line starts: the names, the sidecars, the wmpi box and the
// manifests all count from 0.
TEST_F(MarkpackTitle, SegmentsAreCountedFromTheTitlesFirstFrame)
{
    const Clips& clips = OddClips();
    // The suite's set-up checks only the shared clips, so a test that uses these has to check them
    // itself.
    ASSERT_FALSE(clips.dir.empty());
    for (const char* name : {"late", "offset"}) {
        const std::string out = FreshDir(name);
        const RunResult run = RunMarkpack({"--wmpi", out, clips.variant(name, 0), clips.variant(name, 1)});
        ASSERT_EQ(run.status, 0) << name << "\n" << run.err;
        for (uint64_t n = 0; n < 4; ++n) {
            const std::vector<uint8_t> sidecar = ReadFile(out + "/video/WMPaceInfo/" + SegmentName(n));
            // The sidecar byte by byte: 0xA4 opens a map of four pairs, then key 1 with value 1,
            // key 6 with the segment number, and keys 7 and 8 with 0xF5, which is true. CBOR
            // stores a number below 24 in a single byte, so this form holds for these four
            // segments.
            EXPECT_EQ(sidecar, (std::vector<uint8_t>{0xA4, 0x01, 0x01, 0x06, static_cast<uint8_t>(n), 0x07,
                                                     0xF5, 0x08, 0xF5}))
                << name << " " << n;
            const std::vector<uint8_t> b = ReadFile(out + "/video/b/" + SegmentName(n));
            // Guards the fixed indexes below, so that a short or missing file stops the test
            // instead of being read past its end.
            ASSERT_GT(b.size(), 40U);
            // The wmpi box after styp: position N in 15 bits after a set bit.
            EXPECT_EQ(b[34], 0x80) << name << " " << n;
            EXPECT_EQ(b[35], n) << name << " " << n;
        }
        EXPECT_FALSE(fs::exists(out + "/video/a/" + SegmentName(4))) << name;
        EXPECT_NE(ReadText(out + "/video/index.m3u8").find("#EXT-X-MEDIA-SEQUENCE:0\n"), std::string::npos);
        EXPECT_NE(ReadText(out + "/manifest.mpd").find("startNumber=\"0\""), std::string::npos);
        // The DASH timeline names the decode times the fragments carry.
        const std::string dash = ReadText(out + "/manifest.mpd");
        // The matches point into the searched text, so the manifest is kept in a named string that
        // outlives them.
        std::smatch match;
        ASSERT_TRUE(std::regex_search(dash, match, std::regex("presentationTimeOffset=\"([0-9]+)\"")));
        EXPECT_EQ(std::stoll(match[1]), Tfdt(ReadFile(out + "/video/a/" + SegmentName(0)))) << name;
        ASSERT_TRUE(std::regex_search(dash, match, std::regex("<S t=\"([0-9]+)\"")));
        // The first timeline entry and the offset above both equal the decode time of segment 0. A
        // player subtracts the offset, so playback starts at 0 although the time line of the clip
        // does not.
        EXPECT_EQ(std::stoll(match[1]), Tfdt(ReadFile(out + "/video/a/" + SegmentName(0)))) << name;
        EXPECT_LT(Tfdt(ReadFile(out + "/audio/" + SegmentName(1))), 3 * 48000) << name;
    }
}

// Of two audio tracks the first, tagged eng, is packaged and the second, tagged fre, is left out.
// The job still succeeds, so the warning is the only sign of it.
TEST_F(MarkpackTitle, TracksLeftOutAreNamedInAWarning)
{
    const Clips& clips = OddClips();
    ASSERT_FALSE(clips.dir.empty());
    const std::string out = FreshDir("twoaudio");
    const RunResult run = RunMarkpack({out, clips.variant("twoaudio", 0), clips.variant("twoaudio", 1)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(
        std::regex_search(run.err, std::regex("!!! WARNNING !!! markpack: audio stream [0-9]+ \\(aac, "
                                              "fre\\) of .*twoaudio_0.mp4 is left out")))
        << run.err;
    // The track that was packaged must not be named as left out.
    EXPECT_EQ(run.err.find("eng"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_regular_file(out + "/audio/seg_0.m4s"));
}

// A job writes into a private folder beside OUT_DIR and renames it into
// place: jobs racing into one OUT_DIR leave one whole title, and a file
// someone else puts into an empty OUT_DIR during a job survives it.
TEST_F(MarkpackTitle, JobsRacingIntoOneOutputLeaveOneWholeTitle)
{
    const Clips& clips = SharedClips();
    const std::string dir = FreshDir("race");
    // The jobs need the parent directory for their private folders. Using a directory of its own
    // also lets the check for leftovers look at this test alone.
    fs::create_directories(dir);
    const std::string out = dir + "/title";
    std::ostringstream command;
    // Each job runs in a background subshell and writes its error text and exit status to files
    // with its own number. The plain wait returns 0 whatever the jobs returned, so the status of
    // the whole command says nothing about them.
    command << "cd " << ShellQuote(dir) << " && for i in 1 2 3; do ("
            << ProgramCommand(MARKPACK_PATH, {out, clips.variant("long90", 0), clips.variant("long90", 1)})
            << " 2>err-$i; echo $? >status-$i) & done; wait";
    ASSERT_EQ(RunCommand(command.str()).status, 0);
    std::multiset<std::string> statuses;
    for (const char* i : {"1", "2", "3"}) {
        statuses.insert(ReadText(dir + "/status-" + i));
    }
    // Which job wins is open, so the statuses are compared without regard to order: one success,
    // and two refusals with the status for an output that is already taken.
    EXPECT_EQ(statuses, (std::multiset<std::string>{"0\n", "3\n", "3\n"}));
    for (uint64_t n = 0; n < kLongSegments; ++n) {
        EXPECT_TRUE(fs::is_regular_file(out + "/video/a/" + SegmentName(n))) << n;
        EXPECT_TRUE(fs::is_regular_file(out + "/video/b/" + SegmentName(n))) << n;
    }
    EXPECT_TRUE(fs::is_regular_file(out + "/manifest.mpd"));
    EXPECT_EQ(PrivateFoldersIn(dir), std::vector<std::string>{});

    // Someone writes into the empty OUT_DIR while the job runs (as soon as
    // its private folder is there, watched for as long as the job runs; the
    // job is held while they write, so a loaded machine cannot let it finish
    // first): the job fails, their file stays.
    const std::string shared = dir + "/shared";
    fs::create_directories(shared);
    std::ostringstream race;
    // kill -0 sends no signal and only asks whether the job still runs, so the loop also ends if
    // the job finishes early. The job is started in this same shell because wait can only return
    // the exit status of a child. The final echo makes the whole command succeed, and the result
    // of the job is read from status-shared.
    race << "cd " << ShellQuote(dir) << " && { "
         << ProgramCommand(MARKPACK_PATH, {"shared", clips.variant("long90", 0), clips.variant("long90", 1)})
         << " 2>err-shared & job=$!; "
         << "while kill -0 $job 2>/dev/null; do "
         << "ls -a | grep -q '^\\.shared\\.markpack-' && { kill -STOP $job; break; }; "
         << "sleep 0.01; done; "
         << "echo theirs >shared/theirs.txt; kill -CONT $job 2>/dev/null; wait $job; echo $? >status-shared; "
            "}";
    ASSERT_EQ(RunCommand(race.str()).status, 0);
    // The same status as for an output that was not empty from the start.
    EXPECT_EQ(ReadText(dir + "/status-shared"), "3\n") << ReadText(dir + "/err-shared");
    EXPECT_EQ(ReadText(shared + "/theirs.txt"), "theirs\n");
    // Their file has to be the only entry: the job must not have moved any part of its title in
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1);
    EXPECT_EQ(PrivateFoldersIn(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace quor::test
