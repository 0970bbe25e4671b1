// Colluders against the biased code at film scale, segment by segment: for
// c = 2, 3 and 4 colluders and each attack, the share of colluders named,
// the innocent sessions named (there must be none), and the share of
// innocent sessions above the one-candidate thresholds of 1e-2, 1e-3 and
// 1e-4 beside those bounds.
//
//   collusion_simulation [--sessions N] [--segments N] [--trials N]
//                        [--undecided X] [--wrong X] [--threads N]
//                        [--title-colluders C]
//
// Defaults: 10^6 sessions, 2,400 payload segments (a two-hour film),
// 3 trials, readings with 5% of the segments undecided and 0.5% wrong (a
// CRF 23 copy read all 64 of its payload segments right: the rest is a
// margin; a CRF 28 copy, half undecided and none wrong, is
// --undecided 0.5 --wrong 0), 4 threads, a code built for c = 4 (markpack's
// default --colluders). The colluders are scored by the
// identification's own scoring; innocent sessions are drawn from the
// biases, as the session function makes them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/CollusionSimulation.h"

namespace {

using quor::test::Attack;
using quor::test::AttackName;
using quor::test::CollusionOutcome;
using quor::test::CollusionSettings;
using quor::test::SimulateCollusion;

bool Number(const char* text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv)
{
    CollusionSettings base;
    base.sessions = 1000000;
    base.undecided = 0.05;
    base.wrong = 0.005;
    base.realInnocents = false;
    int trials = 3;
    for (int k = 1; k < argc; ++k) {
        double value = 0;
        if (k + 1 >= argc || !Number(argv[k + 1], value) || value < 0) {
            std::fprintf(stderr,
                         "usage: %s [--sessions N] [--segments N] [--trials N] [--undecided X] "
                         "[--wrong X] [--threads N] [--title-colluders C]\n",
                         argv[0]);
            return 2;
        }
        const std::string name = argv[k++];
        if (name == "--sessions") {
            base.sessions = static_cast<uint64_t>(value);
        } else if (name == "--segments") {
            base.segments = static_cast<size_t>(value);
        } else if (name == "--trials") {
            trials = static_cast<int>(value);
        } else if (name == "--undecided") {
            base.undecided = value;
        } else if (name == "--wrong") {
            base.wrong = value;
        } else if (name == "--threads") {
            base.threads = static_cast<int>(value);
        } else if (name == "--title-colluders") {
            if (value < 1 || value > 64) {
                std::fprintf(stderr, "--title-colluders: from 1 to 64\n");
                return 2;
            }
            base.titleColluders = static_cast<int>(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            return 2;
        }
    }
    std::printf(
        "%zu payload segments, %llu sessions, %d trials, %.0f%% undecided, %.1f%% wrong, eps %g, "
        "code built for c = %d\n",
        base.segments, static_cast<unsigned long long>(base.sessions), trials, 100 * base.undecided,
        100 * base.wrong, base.eps, base.titleColluders);
    std::printf("%2s %-13s %6s %9s %9s %9s %9s %9s  %-27s\n", "c", "attack", "named", "min/trial", "innocent",
                "threshold", "colluder", "innocent", "FP share / bound at");
    std::printf("%2s %-13s %6s %9s %9s %9s %9s %9s  %-27s\n", "", "", "share", "named", "named", "(mean)",
                "score", "best", "1e-2     1e-3     1e-4");
    const Attack attacks[] = {Attack::Interleaving, Attack::Majority, Attack::Minority, Attack::Random,
                              Attack::Averaging};
    bool allNamed = true;
    uint64_t innocentsNamed = 0;
    for (const int c : {2, 3, 4}) {
        for (const Attack attack : attacks) {
            double named = 0;
            int fewest = c;
            uint64_t innocents = 0;
            double threshold = 0;
            double colluderScore = 0;
            double bestInnocent = -1e300;
            std::vector<double> shares(3, 0);
            for (int trial = 0; trial < trials; ++trial) {
                CollusionSettings settings = base;
                settings.colluders = c;
                settings.attack = attack;
                settings.seed = 1000003ull * static_cast<uint64_t>(c) +
                                7919ull * static_cast<uint64_t>(attack) + static_cast<uint64_t>(trial);
                const CollusionOutcome outcome = SimulateCollusion(settings);
                named += static_cast<double>(outcome.colludersNamed) / c;
                fewest = std::min(fewest, outcome.colludersNamed);
                innocents += outcome.innocentsNamed;
                threshold += outcome.threshold / trials;
                for (const double score : outcome.colluderScores) {
                    colluderScore += score / (c * trials);
                }
                bestInnocent = std::max(bestInnocent, outcome.bestInnocent);
                for (size_t k = 0; k < shares.size() && k < outcome.checkShares.size(); ++k) {
                    shares[k] += outcome.checkShares[k] / trials;
                }
            }
            allNamed = allNamed && fewest >= 1;
            innocentsNamed += innocents;
            std::printf("%2d %-13s %5.0f%% %9d %9llu %9.1f %9.1f %9.1f  %.5f  %.6f  %.7f\n", c,
                        AttackName(attack), 100 * named / trials, fewest,
                        static_cast<unsigned long long>(innocents), threshold, colluderScore, bestInnocent,
                        shares[0], shares[1], shares[2]);
            std::fflush(stdout);
        }
    }
    std::printf("at least one colluder named in every trial: %s; innocent sessions named: %llu\n",
                allNamed ? "yes" : "NO", static_cast<unsigned long long>(innocentsNamed));
    return allNamed && innocentsNamed == 0 ? 0 : 1;
}
