// End to end on a real one-node Slurm cluster (scripts/slurm-local.sh): a
// 2040-frame clip marked in chunks of 600 frames through
// scripts/slurm-mark.sh, against one markwelder job of the whole clip. The
// joined outputs must keep every A/B property of a one-job pair, carry the
// input's audio packet for packet, the one job's metadata and chapters, and
// read back with markdetect as the one job's outputs do. One chunk job is
// cancelled before it runs, and must be retried; a chunk that fails twice
// must leave nothing joined. Without a cluster the tests are skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/packet.h>
}

#include "support/ToolTestSupport.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kFrames = 2040;  // chunks 0-599, 600-1199, 1200-1799 and 1800-2039
constexpr int kGop = 60;

const std::string kScripts = std::string(MARKWEL_SOURCE_DIR) + "/scripts";

// The clip (AAC audio, chapters, container and stream metadata) and the
// one-job reference outputs.
const std::string& Media()
{
    static const std::string dir = SharedMediaDir("slurm-media", [](const std::string& d) {
        std::ofstream(d + "/chapters.txt")
            << ";FFMETADATA1\ntitle=Chunked film\n"
               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=30000\ntitle=One\n"
               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=30000\nEND=68000\ntitle=Two\n";
        const bool made = Ffmpeg(
            "-f lavfi -i testsrc2=size=320x180:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -i " +
            ShellQuote(d + "/chapters.txt") +
            " -map 0:v -map 1:a -map_metadata 2 -map_chapters 2 -frames:v " + std::to_string(kFrames) +
            " -t 68 -c:v libx264 -preset ultrafast -crf 12 -pix_fmt yuv420p -c:a aac"
            " -metadata:s:v:0 handler_name=PictureHandler -metadata:s:a:0 handler_name=SoundTrack " +
            ShellQuote(d + "/film.mp4"));
        if (made) {
            SaveRun(d, RunMarkwelder({d + "/film.mp4", d + "/one/film.mp4"}));
        }
        return made;
    });
    return dir;
}

// Starts the local cluster in a folder and on ports of this test process,
// and stops it again.
class SlurmMark : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Media().empty());
        const RunResult one = LoadRun(Media());
        ASSERT_EQ(one.status, 0) << one.err;
        // The chunk jobs inherit the environment, the leak checker's
        // suppressions of a sanitizer build included.
        m_cluster =
            "LSAN_OPTIONS=suppressions=" + ShellQuote(MARKWEL_LSAN_SUPPRESSIONS) +
            " MARKWEL_SLURM_DIR=" + ShellQuote(ScratchDir() + "/slurm") +
            // Below 32768, where Linux starts the ports it gives
            // connections' local ends; each case of the program
            // on ports of its own.
            " MARKWEL_SLURM_PORT=" + std::to_string(20000 + 2 * ((getpid() + 3001 * s_cases++) % 6000));
        const RunResult start =
            RunCommand(m_cluster + " " + ShellQuote(kScripts + "/slurm-local.sh") + " start");
        if (start.status != 0 || start.out.rfind("SLURM_CONF=", 0) != 0) {
            // Skipped only where Slurm is not there (and could not be
            // installed); a cluster that fails to start where it is, is a
            // failure.
            if (RunCommand("command -v slurmctld && command -v slurmd && command -v munged").status != 0) {
                GTEST_SKIP() << "Slurm cannot be started on this machine:\n" << start.err;
            }
            FAIL() << "the local cluster did not start:\n" << start.err;
        }
        m_started = true;
        const std::string conf = start.out.substr(0, start.out.find('\n'));
        m_cluster.append(" ").append(conf);
    }
    void TearDown() override
    {
        if (m_started) {
            const RunResult stop =
                RunCommand(m_cluster + " " + ShellQuote(kScripts + "/slurm-local.sh") + " stop");
            EXPECT_EQ(stop.status, 0) << stop.err;
        }
    }
    // A shell command line with the cluster's settings in front.
    std::string WithCluster(const std::string& command) const { return m_cluster + " " + command; }

    static std::string One(int symbol) { return Media() + "/one/film_" + std::to_string(symbol) + ".mp4"; }

    std::string m_cluster;
    bool m_started = false;
    static inline int s_cases = 0;  // clusters this program has started
};

RunResult RunMarkdetect(const std::string& suspect)
{
    return RunCommand("env LSAN_OPTIONS=suppressions=" + ShellQuote(MARKWEL_LSAN_SUPPRESSIONS) + " " +
                      ShellQuote(MARKDETECT_PATH) + " --json --source-fps 30 " + ShellQuote(suspect));
}

// index -> symbol (-1: undecided) of every payload segment markdetect reads.
std::map<int64_t, int> ReadSegments(const std::string& suspect)
{
    const RunResult run = RunMarkdetect(suspect);
    EXPECT_EQ(run.status, 0) << run.err;
    const json report = json::parse(run.out, nullptr, false);
    std::map<int64_t, int> segments;
    if (report.is_discarded()) {
        ADD_FAILURE() << run.out;
        return segments;
    }
    for (const auto& segment : report["segments"]) {
        segments[segment["index"].get<int64_t>()] =
            segment["symbol"].is_null() ? -1 : segment["symbol"].get<int>();
    }
    return segments;
}

// The A/B properties of a pair of outputs: every frame, key frames every
// 60, equal time stamps, flags and sizes pair by pair, the time stamps of
// `reference` (a one-job output), equal file sizes and bytes that differ
// only inside the media data.
void ExpectPair(const std::string& out0, const std::string& out1, const std::string& reference)
{
    const auto video0 = PacketsOfType(ReadPackets(out0), AVMEDIA_TYPE_VIDEO);
    const auto video1 = PacketsOfType(ReadPackets(out1), AVMEDIA_TYPE_VIDEO);
    const auto expected = PacketsOfType(ReadPackets(reference), AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(video0.size(), static_cast<size_t>(kFrames));
    ASSERT_EQ(video1.size(), static_cast<size_t>(kFrames));
    ASSERT_EQ(expected.size(), static_cast<size_t>(kFrames));
    for (size_t k = 0; k < video0.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        ASSERT_EQ(video0[k].pts, video1[k].pts);
        ASSERT_EQ(video0[k].dts, video1[k].dts);
        ASSERT_EQ(video0[k].flags, video1[k].flags);
        ASSERT_EQ(video0[k].data.size(), video1[k].data.size());
        ASSERT_EQ(av_rescale_q(video0[k].pts, video0[k].timeBase, expected[k].timeBase), expected[k].pts);
        ASSERT_EQ(video0[k].duration, expected[k].duration);
        ASSERT_EQ((video0[k].flags & AV_PKT_FLAG_KEY) != 0, k % kGop == 0);
        if (k < 1200) {
            ASSERT_EQ(video0[k].data, video1[k].data) << "the lead-in, sync and header are alike";
        }
    }
    EXPECT_EQ(CountDecodedFrames(out0), kFrames);
    EXPECT_EQ(CountDecodedFrames(out1), kFrames);

    const auto file0 = ReadFile(out0);
    const auto file1 = ReadFile(out1);
    ASSERT_EQ(file0.size(), file1.size());
    uint64_t mdatBegin = 0;
    uint64_t mdatEnd = 0;
    for (const Box& box : TopLevelBoxes(file0)) {
        if (box.type == "mdat") {
            mdatBegin = box.offset + 8;
            mdatEnd = box.offset + box.size;
        }
    }
    ASSERT_LT(mdatBegin, mdatEnd);
    size_t differing = 0;
    for (size_t k = 0; k < file0.size(); ++k) {
        if (file0[k] != file1[k]) {
            ++differing;
            ASSERT_TRUE(k >= mdatBegin && k < mdatEnd) << "byte " << k << " differs outside the media data";
        }
    }
    EXPECT_GT(differing, 0u) << "the payload frames carry different marks";
}

TEST_F(SlurmMark, ChunkedJobWithACancelledChunkEqualsOneJob)
{
    const std::string out = ScratchDir() + "/chunked";
    fs::create_directories(out);
    // One chunk job at a time, so that chunk 3 is still waiting when it is
    // cancelled.
    const std::string script = R"(set -u
MARKWEL_CHUNK_JOBS=1 MARKWEL_CHUNK_CPUS=1 MARKWEL_POLL_SECONDS=0.2 MARKWELDER=@program@ \
  @driver@ @input@ @output@ 600 >@out@/driver.out 2>@out@/driver.err &
driver=$!
id=""
for _ in $(seq 1200); do
  id=$(squeue -h -r -n markwel-chunk -t PD -o %i 2>/dev/null | grep '_3$' | head -n 1)
  [ -n "$id" ] && break
  sleep 0.05
done
[ -n "$id" ] && scancel "$id"
wait $driver
status=$?
[ -n "$id" ] || { echo "chunk 3 was never seen waiting" >&2; exit 99; }
exit $status
)";
    std::string command = script;
    const std::pair<std::string, std::string> fills[] = {
        {"@program@", ShellQuote(MARKWELDER_PATH)},
        {"@driver@", ShellQuote(kScripts + "/slurm-mark.sh")},
        {"@input@", ShellQuote(Media() + "/film.mp4")},
        {"@output@", ShellQuote(out + "/film.mp4")},
        {"@out@", ShellQuote(out)},
    };
    for (const auto& [key, value] : fills) {
        for (size_t at = command.find(key); at != std::string::npos;
             at = command.find(key, at + value.size())) {
            command.replace(at, key.size(), value);
        }
    }
    const RunResult run = RunCommand(WithCluster("bash -c " + ShellQuote(command)));
    const auto text = [](const std::string& path) {
        const auto bytes = ReadFile(path);
        return std::string(bytes.begin(), bytes.end());
    };
    const std::string err = text(out + "/driver.err");
    ASSERT_EQ(run.status, 0) << run.err << err;
    EXPECT_EQ(text(out + "/driver.out"), out + "/film_0.mp4\n" + out + "/film_1.mp4\n");
    EXPECT_NE(err.find("slurm-mark: 2040 frames in 4 chunks of 600"), std::string::npos) << err;
    EXPECT_NE(err.find("slurm-mark: chunk(s) 3 failed, submitting them once more\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("slurm-mark: 4 of 4 chunks done\n"), std::string::npos) << err;

    const std::string chunked0 = out + "/film_0.mp4";
    const std::string chunked1 = out + "/film_1.mp4";
    ExpectPair(chunked0, chunked1, One(0));

    // Audio: the input's packets, once each, at their own times.
    const auto inputAudio = PacketsOfType(ReadPackets(Media() + "/film.mp4"), AVMEDIA_TYPE_AUDIO);
    ASSERT_FALSE(inputAudio.empty());
    for (const std::string& output : {chunked0, chunked1}) {
        const auto audio = PacketsOfType(ReadPackets(output), AVMEDIA_TYPE_AUDIO);
        ASSERT_EQ(audio.size(), inputAudio.size()) << output;
        for (size_t k = 0; k < audio.size(); ++k) {
            ASSERT_EQ(audio[k].data, inputAudio[k].data) << output << " audio " << k;
            ASSERT_EQ(av_rescale_q(audio[k].pts, audio[k].timeBase, inputAudio[k].timeBase),
                      inputAudio[k].pts)
                << output << " audio " << k;
        }
    }

    // Streams, metadata and chapters as the one job writes them; one
    // creation time for both.
    const std::string entries =
        "stream=index,codec_type,time_base:stream_tags=handler_name:format_tags=title:chapter=start,end:"
        "chapter_tags";
    const auto one = FfprobeEntries(entries, One(0));
    ASSERT_EQ(one.at("chapters.chapter.1.tags.title"), "Two");
    for (const std::string& output : {chunked0, chunked1}) {
        EXPECT_EQ(FfprobeEntries(entries, output), one) << output;
    }
    const std::string created = "format_tags=creation_time";
    EXPECT_EQ(FfprobeEntries(created, chunked0), FfprobeEntries(created, chunked1));

    // The same segments with the same symbols as the one job's outputs.
    for (int symbol = 0; symbol < 2; ++symbol) {
        SCOPED_TRACE("symbol " + std::to_string(symbol));
        const auto expected = ReadSegments(One(symbol));
        ASSERT_GE(expected.size(), 10u) << "payload segments 20 .. 33";
        for (const auto& [index, read] : expected) {
            EXPECT_EQ(read, symbol) << "one job, segment " << index;
        }
        EXPECT_EQ(ReadSegments(out + "/film_" + std::to_string(symbol) + ".mp4"), expected);
    }
    EXPECT_FALSE(fs::exists(out + "/film.chunks/chunk_0000_0.nut"))
        << "chunk outputs are removed after the join";
}

// markwelder is found on PATH; this one refuses chunk 1 every time.
TEST_F(SlurmMark, ChunkThatFailsTwiceIsNamedAndNothingIsJoined)
{
    const std::string out = ScratchDir() + "/failing";
    const std::string bin = out + "/bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/markwelder")
        << "#!/bin/sh\ncase \" $* \" in *\" 600:600 \"*) echo \"refused\" >&2; exit 53;; "
           "esac\nexec "
        << ShellQuote(MARKWELDER_PATH) << " \"$@\"\n";
    fs::permissions(bin + "/markwelder", fs::perms::owner_all);
    const RunResult run = RunCommand(
        WithCluster("PATH=" + ShellQuote(bin) + ":\"$PATH\" MARKWEL_CHUNK_CPUS=1 MARKWEL_POLL_SECONDS=0.2 " +
                    ShellQuote(kScripts + "/slurm-mark.sh") + " " + ShellQuote(Media() + "/film.mp4") + " " +
                    ShellQuote(out + "/film.mp4") + " 600"));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("slurm-mark: chunk(s) 1 failed, submitting them once more\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("!!! ERROR !!! slurm-mark: chunk 1 (frames 600-1199) failed twice, see " + out +
                           "/film.chunks/chunk_1.log; nothing was joined\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(out + "/film_0.mp4"));
    EXPECT_FALSE(fs::exists(out + "/film_1.mp4"));
    const auto log = ReadFile(out + "/film.chunks/chunk_1.log");
    EXPECT_NE(std::string(log.begin(), log.end()).find("refused"), std::string::npos);
}

}  // namespace
}  // namespace quor::test
