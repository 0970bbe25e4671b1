// Entry function of markdetect: reads a suspect copy, tells which output
// each payload segment came from and, given the session key and candidates,
// which viewing sessions the copy was delivered to.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Candidates.h"
#include "DecodePlan.h"
#include "DetectOptions.h"
#include "Failure.h"
#include "FfmpegHandles.h"
#include "HexKey.h"
#include "HtmlReport.h"
#include "KeyFile.h"
#include "LumaPlane.h"
#include "Report.h"
#include "VideoInput.h"
#include "markwel/Identification.h"
#include "markwel/Log.h"
#include "markwel/MarkReader.h"
#include "markwel/Messages.h"
#include "markwel/Schedule.h"
#include "markwel/SessionSequence.h"

namespace quor {
namespace {

// Reads the title's session function file: a small regular file, read as
// safely as a key file, holding one of the texts markpack writes.
bool load_session_function(const std::string& path, SessionFunction& function, std::string& error)
{
    cli::SecretText text;
    int errorNumber = 0;
    switch (cli::ReadKeyFile(path, text, errorNumber)) {
        case cli::KeyFileError::None:
            return ParseSessionFunction(text.view(), function, error);
        case cli::KeyFileError::CannotOpen:
            error = "cannot open session function file: " + std::string(std::strerror(errorNumber));
            return false;
        case cli::KeyFileError::CannotRead:
            error = "cannot read session function file: " + std::string(std::strerror(errorNumber));
            return false;
        case cli::KeyFileError::NotRegular:
        case cli::KeyFileError::TooLarge:
            break;
    }
    error = "session function file is not a regular file of at most 4096 bytes";
    return false;
}

// A segment is at least one second at the usual rates.
constexpr double kSegmentFrames = schedule::kSegmentFrames;
constexpr double kFastestUsualRate = 60;
// The fast read: on pictures of 720p and more, where decoding is most of the
// cost, the first fifth of each group of pictures, and every fourth group
// whole (about 40% of the frames where groups are as long as segments).
constexpr int64_t kFastReadPixels = 1280 * 720;
constexpr double kFastReadShare = 0.2;
constexpr int kFastReadWholeEvery = 4;
// Of a stream with B-frames of 1080p and more, the reader takes the frames
// of the fast read at least a 24th of a segment apart (2.5 frames of the
// source, two fifths of the frames at most): the groups of such copies are
// usually many segments long and decoded all but their tail, about two
// thirds of the frames, many more than a segment of such large pictures
// needs to be decided. (Copies of 720p re-encoded at CRF 23 leave segments
// undecided so, and are read from every frame decoded.)
constexpr double kFastReadFramesPerSegment = 24;
constexpr int64_t kFastReadSpacedPixels = 1920 * 1080;
// ... except within half a segment of a span of frames the fast read leaves
// out (the tail of a group): a segment that holds such a span keeps at most
// 40% of its frames, all near it, and thinning those too leaves it fewer
// than the 8 frames it needs (x264's groups of 250 frames at CRF 23 gave
// segments of 6 frames so, which sent the whole copy to a second read).
constexpr double kFastReadDenseNearLeftOut = 0.5;
constexpr double kCommonRate = 30;  // a copy without a frame rate

int fail(DetectStatus status, const std::string& message)
{
    return cli::PrintFailure({exit_code(status), message});
}

// Sets `reader` up (MarkReader::init: its patterns) on a thread of its own,
// so that the decoders start on the first frames meanwhile; on the calling
// thread when no thread can be started. The future's result is init's.
std::future<bool> set_up_beside(MarkReader& reader)
{
    try {
        return std::async(std::launch::async, [&reader] { return reader.init(); });
    } catch (const std::system_error&) {
        std::promise<bool> done;
        done.set_value(reader.init());
        return done.get_future();
    }
}

// The progress line: frames read, copy time reached, frames per second.
class ProgressLine {
public:
    explicit ProgressLine(bool enabled) : m_enabled(enabled), m_start(Clock::now()), m_last(m_start) {}
    void update(int64_t frames, double pts, bool last = false)
    {
        if (!m_enabled) {
            return;
        }
        const auto now = Clock::now();
        if (!last && now - m_last < std::chrono::seconds(1)) {
            return;
        }
        m_last = now;
        const double elapsed = std::chrono::duration<double>(now - m_start).count();
        fprintf(stderr, "\rread %lld frames, copy time %.1f s, %.0f frames/s, %.0f s elapsed%s",
                static_cast<long long>(frames), pts,
                elapsed > 0 ? static_cast<double>(frames) / elapsed : 0.0, elapsed, last ? "\n" : "");
        fflush(stderr);
    }

    // Scoring: candidates scored, their rate and the time left at that rate.
    void scoring(uint64_t scored, uint64_t candidates)
    {
        if (!m_enabled) {
            return;
        }
        const auto now = Clock::now();
        const bool last = scored == candidates;
        if (m_scoreStart == Clock::time_point{}) {
            m_scoreStart = now;
        } else if (!last && now - m_last < std::chrono::seconds(1)) {
            return;
        }
        m_last = now;
        const double elapsed = std::chrono::duration<double>(now - m_scoreStart).count();
        const double rate = elapsed > 0 ? static_cast<double>(scored) / elapsed : 0;
        fprintf(
            stderr, "\rscored %llu of %llu candidates (%.1f%%), %.0f candidates/s",
            static_cast<unsigned long long>(scored), static_cast<unsigned long long>(candidates),
            candidates > 0 ? 100.0 * static_cast<double>(scored) / static_cast<double>(candidates) : 100.0,
            rate);
        if (last) {
            fprintf(stderr, ", %.0f s\n", elapsed);
        } else if (rate > 0) {
            fprintf(stderr, ", about %.0f s left   ", static_cast<double>(candidates - scored) / rate);
        } else {
            fprintf(stderr, "   ");
        }
        fflush(stderr);
    }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point m_scoreStart{};
    bool m_enabled;
    Clock::time_point m_start;
    Clock::time_point m_last;
};

// Library errors and warnings go to standard error as they are; its notices
// (engine details) are not for the user of this program.
void forward_library_message(void* /*opaque*/, LogLevel level, const char* text)
{
    if (level != LogLevel::Notice) {
        fputs(text, stderr);
    }
}

// Decodes the copy and reads its mark into `report` (its copy and reading
// fields). `fast`: on pictures of at least kFastReadPixels, decode only part
// of each group of pictures (`sampled` then says so, and `times` holds the
// copy times of the frames read). Returns -1 when read,
// otherwise the exit status (the message printed).
int read_copy(const DetectOptions& options, const ReaderSettings& settings, bool fast, ProgressLine& progress,
              DetectReport& report, bool& sampled, std::vector<double>& times)
{
    times.clear();
    // Held by a pointer: released beside the reader's last work (its
    // decoders' memory is much to give back).
    auto held = std::make_unique<VideoInput>();
    VideoInput& input = *held;
    std::string error;
    DecoderChoice decoder;
    decoder.normal.threads = options.threads;
    if (fast) {
        // No loop filter and no frame that nothing refers to: the reader
        // sums many frames, and the fast read is checked by its decisions.
        decoder.large = decoder.normal;
        decoder.large.skipLoopFilter = AVDISCARD_ALL;
        decoder.large.skipFrame = AVDISCARD_NONREF;
        decoder.largePixels = kFastReadPixels;
    }
    const DetectStatus opened = input.open(options.suspectPath, error, decoder);
    if (opened != DetectStatus::Ok) {
        return error.empty() ? exit_code(opened) : fail(opened, error);
    }

    report = DetectReport{};
    report.suspect = options.suspectPath;
    report.video = input.summary();
    sampled = input.large();

    // The reader measures the copy's own rate from the steps between the
    // frames it is given; of a fast read it is given some of them, and the
    // container's rate says it instead.
    ReaderSettings readerSettings = settings;
    if (sampled && report.video.frameRate > 0 && report.video.frameRate < 1000) {
        readerSettings.copyFrameRate = report.video.frameRate;
    }
    MarkReader reader(readerSettings);
    double spacing = 0;  // of the frames the reader takes, in seconds (0: every frame)
    double dense = 0;    // frames this near a span left out are all taken (seconds)
    if (sampled) {
        const double rate = options.sourceFrameRate > 0  ? options.sourceFrameRate
                            : report.video.frameRate > 0 ? report.video.frameRate
                                                         : kCommonRate;
        // B-frames that nothing refers to are not decoded either (about half
        // of the frames of a usual encoding with B-frames): twice the share
        // keeps the 8 frames a segment needs to be read.
        input.sampleGroups(input.reorders() ? 2 * kFastReadShare : kFastReadShare, kSegmentFrames / rate,
                           kFastReadWholeEvery);
        if (input.reorders() &&
            static_cast<int64_t>(report.video.width) * report.video.height >= kFastReadSpacedPixels) {
            spacing = kSegmentFrames / rate / kFastReadFramesPerSegment;
            dense = kFastReadDenseNearLeftOut * kSegmentFrames / rate;
        }
        // Without the frames nothing refers to, the frames of one group
        // depend on each other in a chain that a decoder's threads cannot
        // share: groups are decoded side by side instead.
        input.decodeGroupsAtOnce(options.threads > 0 ? options.threads
                                                     : static_cast<int>(std::thread::hardware_concurrency()));
    }
    // The reader is set up while the first frames are decoded; it is ready
    // before it takes a frame, and a set-up that failed is told first,
    // before anything the decoding met.
    std::future<bool> setUp = set_up_beside(reader);
    bool readerReady = false;
    const auto ready = [&] {
        if (setUp.valid()) {
            readerReady = setUp.get();
        }
        return readerReady;
    };
    const auto notSetUp = [] { return fail(DetectStatus::NotVideo, "the mark reader could not be set up"); };
    FrameSpacing taken(spacing);
    LumaConverter converter;
    FramePtr frame = MakeFrame();
    double pts = 0;
    double previousPts = 0;
    double period = 0;  // the shortest step between two frames seen
    for (;;) {
        const int got = input.next(frame.get(), pts);
        if (got < 0 && !ready()) {
            return notSetUp();
        }
        if (got < 0) {
            // The reason first, then the progress line it ends.
            if (!input.failure().empty()) {
                fail(DetectStatus::DecodeError, input.failure());
            }
            progress.update(report.frames, previousPts, true);
            return exit_code(DetectStatus::DecodeError);
        }
        if (got == 0) {
            break;
        }
        const bool read = taken.take(pts, dense > 0 && input.secondsToLeftOut() < dense);
        if (read) {
            if (!ready()) {
                return notSetUp();
            }
            LumaView luma;
            if (!converter.convert(*frame, luma, error)) {
                return fail(DetectStatus::DecodeError, error);
            }
            // The decoded plane itself where the reader can keep it, not a
            // copy of the part it reads.
            std::shared_ptr<const uint8_t> plane = share_plane(*frame, luma);
            const bool added =
                plane ? reader.addFrame(std::move(plane), luma.width, luma.height, luma.stride, pts)
                      : reader.addFrame(luma.data, luma.width, luma.height, luma.stride, pts);
            if (!added) {
                return fail(DetectStatus::DecodeError,
                            "a decoded frame could not be read at " + std::to_string(pts) + " s");
            }
        }
        if (report.frames == 0) {
            report.firstPts = pts;
            report.lastPts = pts;
        } else if (pts > previousPts && (period == 0 || pts - previousPts < period)) {
            period = pts - previousPts;
        }
        previousPts = pts;
        report.lastPts = std::max(report.lastPts, pts);
        ++report.frames;
        if (sampled && read) {
            times.push_back(pts);
        }
        progress.update(report.frames, pts);
    }
    progress.update(report.frames, report.lastPts, true);
    if (!ready()) {
        return notSetUp();
    }

    // Too short: less than one segment of the source at any usual rate.
    const double rate = options.sourceFrameRate > 0 ? options.sourceFrameRate : kFastestUsualRate;
    const double duration = report.frames == 0 ? 0 : report.lastPts - report.firstPts + period;
    if (report.frames < 2 || duration < kSegmentFrames / rate - 1e-6) {
        return fail(DetectStatus::NotVideo, "too short for any segment: " + std::to_string(report.frames) +
                                                " frames in " + options.suspectPath);
    }

    // The input goes (its decoders' threads end, its frames' memory is
    // freed) while the reader finishes; on this thread when no thread can
    // be started.
    {
        std::jthread releasing;
        try {
            releasing = std::jthread([&held, &frame] {
                frame.reset();
                held.reset();
            });
        } catch (const std::system_error&) {
            frame.reset();
            held.reset();
        }
        report.reading = reader.finish();
    }
    return -1;
}

int run(int argc, char** argv)
{
    SetLogCallback(forward_library_message, nullptr);
    DetectOptions options;
    const DetectOutcome outcome = parse_detect_command_line(argc, argv, options);
    if (!outcome.run) {
        return outcome.message.empty() ? exit_code(outcome.status) : fail(outcome.status, outcome.message);
    }

    struct stat info {};
    if (access(options.suspectPath.c_str(), R_OK) != 0 || stat(options.suspectPath.c_str(), &info) != 0) {
        return fail(DetectStatus::Unreadable,
                    "can't read suspect file: " + options.suspectPath + ": " + std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return fail(DetectStatus::Unreadable, "suspect is a directory: " + options.suspectPath);
    }
    // The report's name is checked and the suspect hashed before any decoding.
    ReportFacts facts;
    if (!options.reportPath.empty()) {
        DetectStatus status = DetectStatus::Ok;
        std::string error;
        if (!prepare_report(options, facts, status, error)) {
            return fail(status, error);
        }
    }

    // Identification inputs first, so that a bad key or list costs no decoding.
    std::unique_ptr<SessionSequence> sequence;
    std::unique_ptr<BiasedSessionSequence> biased;  // the title's session function is version 2
    CandidateSet candidates;
    if (options.identifies()) {
        std::string error;
        SessionFunction function;
        if (!options.sessionFunctionPath.empty() &&
            !load_session_function(options.sessionFunctionPath, function, error)) {
            return fail(DetectStatus::BadKey, error + ": " + options.sessionFunctionPath);
        }
        {
            cli::SessionKey key;  // wiped when it goes; the sequence keeps its own copy
            if (!key.load(options.sessionKeyPath, error)) {
                return fail(DetectStatus::BadKey, error + ": " + options.sessionKeyPath);
            }
            facts.sessionKeyFingerprint =
                KeyFingerprint(key.bytes().data(), key.bytes().size(), kSessionKeyLabel);
            if (function.version == 2) {
                biased = std::make_unique<BiasedSessionSequence>(key.bytes(), function.colluders);
            } else {
                sequence = std::make_unique<SessionSequence>(key.bytes());
            }
        }
        if (options.candidateRange) {
            candidates = CandidateSet::fromRange(options.rangeFirst, options.rangeLast);
        } else {
            std::vector<std::string> ids;
            if (!read_candidates_file(options.candidatesPath, ids, error)) {
                return fail(DetectStatus::BadCandidates, error);
            }
            candidates = CandidateSet::fromIds(std::move(ids));
        }
    }

    ReaderSettings settings;
    settings.seed0 = options.seed0;
    settings.seed1 = options.seed1;
    settings.sourceFrameRate = options.sourceFrameRate;
    settings.offsetKnown = options.offsetKnown;
    settings.offsetSeconds = options.offsetSeconds;
    // A copy without a sync is placed by the identification itself, which
    // scores it at every segment of the film (either session function).
    settings.readWithoutSync = (sequence != nullptr || biased != nullptr) && !options.offsetKnown;
    settings.threads = options.threads;
    facts.decisionThreshold = settings.decisionThreshold;

    // A fast read of part of the frames first where decoding is what costs
    // (large pictures); the copy is read again from every frame when the
    // fast read leaves a segment undecided (but a sliver at the copy's edge
    // that no read decides) or the alignment open (an offset
    // found, not given, must be pinned to 1.5 frames of the copy, as a read
    // of every frame pins it, and the rate found must not be the near twin
    // of the copy's own).
    ProgressLine progress(options.progress);
    DetectReport report;
    std::string error;
    bool sampled = false;
    std::vector<double> times;
    const int status = read_copy(options, settings, !options.fullDecode, progress, report, sampled, times);
    if (status >= 0) {
        return status;
    }
    const double period = report.video.frameRate > 0 ? 1 / report.video.frameRate : 1 / kCommonRate;
    const ReadResult& fast = report.reading;
    const bool pinned =
        options.offsetKnown || alignment_pinned(times, fast.offsetSeconds, fast.sourceFrameRate,
                                                1.5 * period * fast.speed, fast.speed);
    const CopyFrames copyFrames{report.firstPts, report.lastPts, report.video.frameRate};
    if (sampled && (needs_full_read(fast, copyFrames) || !pinned ||
                    near_rate_disputed(fast.sourceFrameRate, fast.speed, report.video.frameRate))) {
        if (const int again = read_copy(options, settings, false, progress, report, sampled, times);
            again >= 0) {
            return again;
        }
        facts.decoding =
            "every frame, after a read of part of the frames left a segment undecided or the alignment open";
    } else {
        if (sampled) {
            drop_undecidable_slivers(report.reading, copyFrames);
        }
        facts.decoding = sampled
                             ? "part of the frames (every segment decided that a read of every frame decides)"
                             : "every frame";
    }
    if (sequence || biased) {
        std::vector<SegmentEvidence> evidence;
        for (const SegmentReading& segment : report.reading.segments) {
            if (segment.index < 0) {
                continue;
            }
            // A mixture holds both symbols: evidence for neither. The
            // agreement score weighs a segment by its weight; the biased
            // score takes the llr and weighs it by tanh(|llr| / 2) itself.
            const double value =
                segment.symbol == kSymbolBoth ? 0.0 : (biased ? segment.llr : segment.weight);
            evidence.push_back({static_cast<uint64_t>(segment.index), value});
        }
        IdentificationSettings identification;
        identification.eps = options.eps;
        identification.threads = options.threads;
        identification.progress = [&progress](uint64_t scored, uint64_t total) {
            progress.scoring(scored, total);
        };
        // A copy that fits as well whole cycles later is scored at each, one
        // read without the sync at every segment of the film; a given offset
        // places it absolutely.
        if (!options.offsetKnown) {
            report.placements =
                report.reading.relativeIndices
                    ? segment_placements(report.reading, report.lastPts, options.sourceDurationSeconds)
                    : cycle_placements(report.reading, report.lastPts, options.sourceDurationSeconds);
        }
        // Every segment offset of the film is many placements: the packed
        // search scores them (the same result as the plain one, faster).
        const auto identify = [&](const IdentificationSettings& with) {
            const bool packed = report.reading.relativeIndices;
            if (biased) {
                const Identification scoring(*biased, with);
                return packed ? scoring.identifyPacked(evidence, candidates, report.placements)
                              : scoring.identify(evidence, candidates, report.placements);
            }
            const Identification scoring(*sequence, with);
            return packed ? scoring.identifyPacked(evidence, candidates, report.placements)
                          : scoring.identify(evidence, candidates, report.placements);
        };
        report.identification = identify(identification);
        report.identified = true;
        if (!options.reportPath.empty() && !report.identification.accused.empty()) {
            // The page lists the five best besides those named, scored as
            // those were, at every placement.
            identification.top = report.identification.accused.size() + 5;
            identification.progress = nullptr;
            facts.ranked = identify(identification).best;
        }
    }

    if (options.json) {
        const std::string text =
            report_json(report).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        fprintf(stdout, "%s\n", text.c_str());
        print_summary(report, stderr);
    } else {
        print_summary(report, stdout);
    }
    if (!options.reportPath.empty()) {
        if (!write_report_file(options.reportPath, html_report(report, facts), error)) {
            return fail(DetectStatus::ReportUnwritable, error);
        }
        fprintf(stderr, "report: %s\n", options.reportPath.c_str());
    }
    return exit_code(DetectStatus::Ok);
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv)
{
    return quor::run(argc, argv);
}
