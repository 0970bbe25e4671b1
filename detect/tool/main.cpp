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
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "Candidates.h"
#include "DetectOptions.h"
#include "FfmpegHandles.h"
#include "HtmlReport.h"
#include "LumaPlane.h"
#include "Report.h"
#include "VideoInput.h"
#include "markwel/Identification.h"
#include "markwel/Log.h"
#include "markwel/MarkReader.h"
#include "markwel/Messages.h"
#include "markwel/SessionSequence.h"

namespace quor {
namespace {

// A segment is 60 source frames: at least one second at the usual rates.
constexpr double kSegmentFrames = 60;
constexpr double kFastestUsualRate = 60;

int fail(DetectStatus status, const std::string& message)
{
    fprintf(stderr, "%s %s\n", kErrorMarker, message.c_str());
    return exit_code(status);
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
                static_cast<long long>(frames), pts, elapsed > 0 ? static_cast<double>(frames) / elapsed : 0.0,
                elapsed, last ? "\n" : "");
        fflush(stderr);
    }

private:
    using Clock = std::chrono::steady_clock;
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

int run(int argc, char** argv)
{
    SetLogCallback(forward_library_message, nullptr);
    DetectOptions options;
    const DetectOutcome outcome = parse_detect_command_line(argc, argv, options);
    if (!outcome.run) {
        return exit_code(outcome.status);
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
    CandidateSet candidates;
    if (options.identifies()) {
        SessionSequence::Key key{};
        std::string error;
        if (!SessionSequence::loadKeyFile(options.sessionKeyPath, key, error)) {
            return fail(DetectStatus::BadKey, error + ": " + options.sessionKeyPath);
        }
        sequence = std::make_unique<SessionSequence>(key);
        facts.sessionKeyFingerprint = KeyFingerprint(key.data(), key.size(), kSessionKeyLabel);
        OPENSSL_cleanse(key.data(), key.size());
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

    VideoInput input;
    std::string error;
    const DetectStatus opened = input.open(options.suspectPath, error);
    if (opened != DetectStatus::Ok) {
        return error.empty() ? exit_code(opened) : fail(opened, error);
    }

    ReaderSettings settings;
    settings.seed0 = options.seed0;
    settings.seed1 = options.seed1;
    settings.sourceFrameRate = options.sourceFrameRate;
    settings.offsetKnown = options.offsetKnown;
    settings.offsetSeconds = options.offsetSeconds;
    settings.threads = options.threads;
    facts.decisionThreshold = settings.decisionThreshold;
    MarkReader reader(settings);
    if (!reader.init()) {
        return fail(DetectStatus::NotVideo, "the mark reader could not be set up");
    }

    DetectReport report;
    report.suspect = options.suspectPath;
    report.video = input.summary();
    LumaConverter converter;
    ProgressLine progress(options.progress);
    FramePtr frame = MakeFrame();
    double pts = 0;
    double previousPts = 0;
    double period = 0;  // the shortest step between two frames seen
    for (;;) {
        const int got = input.next(frame.get(), pts);
        if (got < 0) {
            progress.update(report.frames, previousPts, true);
            return exit_code(DetectStatus::DecodeError);
        }
        if (got == 0) {
            break;
        }
        LumaView luma;
        if (!converter.convert(*frame, luma, error)) {
            return fail(DetectStatus::DecodeError, error);
        }
        if (!reader.addFrame(luma.data, luma.width, luma.height, luma.stride, pts)) {
            return fail(DetectStatus::DecodeError, "a decoded frame could not be read at " + std::to_string(pts) + " s");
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
        progress.update(report.frames, pts);
    }
    progress.update(report.frames, report.lastPts, true);

    // Too short: less than one segment of the source at any usual rate.
    const double rate = options.sourceFrameRate > 0 ? options.sourceFrameRate : kFastestUsualRate;
    const double duration = report.frames == 0 ? 0 : report.lastPts - report.firstPts + period;
    if (report.frames < 2 || duration < kSegmentFrames / rate - 1e-6) {
        return fail(DetectStatus::NotVideo, "too short for any segment: " + std::to_string(report.frames) +
                                                " frames in " + options.suspectPath);
    }

    report.reading = reader.finish();
    if (sequence) {
        std::vector<SegmentEvidence> evidence;
        for (const SegmentReading& segment : report.reading.segments) {
            if (segment.index < 0) {
                continue;
            }
            evidence.push_back({static_cast<uint64_t>(segment.index), segment.llr});
        }
        IdentificationSettings identification;
        identification.eps = options.eps;
        identification.threads = options.threads;
        report.identification = Identification(*sequence, identification).identify(evidence, candidates);
        report.identified = true;
        if (!options.reportPath.empty() && !report.identification.accused.empty()) {
            // The page lists the five best besides those named.
            identification.top = report.identification.accused.size() + 5;
            facts.ranked = Identification(*sequence, identification).identify(evidence, candidates).best;
        }
    }

    if (options.json) {
        const std::string text = report_json(report).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
