// marktoken: issues and verifies the session tokens that the edge accepts.
#include <getopt.h>

#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "HexKey.h"
#include "Token.h"
#include "markwel/Messages.h"

namespace {

using quor::TokenCheck;
using quor::TokenClaims;
using quor::TokenKey;

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;    // bad command line
constexpr int kExitKey = 2;      // token key file missing or not 64 hexadecimal digits
constexpr int kExitRefused = 3;  // verify: the token is not valid
constexpr int kExitFailure = 4;  // the token could not be built

// One hour in seconds. kUsage gives the same figure as text, so the two change together.
constexpr uint64_t kDefaultTtl = 3600;

// Goes to standard output when help is asked for and to standard error after a usage error. Its
// limits and defaults are written out by hand and have to be kept in step with parse_options.
const char kUsage[] =
    "usage: marktoken issue --key FILE --session ID [--operator N] [--key-version N] [--ttl SECONDS]\n"
    "                       [--segment-duration TICKS/TIMESCALE] [--pattern-length N]\n"
    "       marktoken verify --key FILE [--key-version N] TOKEN\n"
    "       marktoken -h | --help\n"
    "  issue   prints a token for the session ID (1-64 of A-Z a-z 0-9 . _ ~ -) on standard output;\n"
    "          key version 1, operator 0 and a lifetime of 3600 s unless given\n"
    "  verify  checks the token's MAC, layout, claims, key version (1 unless given) and expiry,\n"
    "          and prints its claims\n"
    "Options may come before or after the token; each may be given once. A token that starts\n"
    "with '-' follows \"--\".\n"
    "exit status: 0 done, 1 bad command line, 2 bad key file, 3 token refused, 4 internal failure\n";

// Hands `status` back so that a caller can report and leave in a single return statement. Standard
// output stays free for the token or the claims.
int fail(int status, const std::string& message)
{
    std::fprintf(stderr, "%s marktoken: %s\n", quor::kErrorMarker, message.c_str());
    return status;
}

int usage_error(const std::string& message)
{
    fail(kExitUsage, message);
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

// Reads plain decimal digits into `value`, at most `limit`; signs, spaces and empty text are
// refused, leading zeros pass. `value` is written only on success. `limit` must be at least 9, or
// `limit - digit` below would wrap around.
bool parse_number(std::string_view text, uint64_t limit, uint64_t& value)
{
    // UINT64_MAX has 20 digits, so longer text is either too large or padded with zeros.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so that result * 10 + digit can neither pass the limit nor
        // overflow. With limit 65535 and result 6553, a digit 5 gives (65535 - 5) / 10 = 6553 and
        // passes, while a digit 6 gives 6552 and is refused.
        if (result > (limit - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

struct Options {
    std::string command;
    std::string keyFile;
    std::string token;
    // For issue, the claims to put in the token; issue() fills in issuedAt and expires later. For
    // verify, only keyVersion is used, as the version the token is checked against.
    TokenClaims claims;
    uint64_t ttl = kDefaultTtl;
    bool hasSession = false;
    std::vector<std::string> operands;  // in their order on the command line
};

// parse_options' result when the help was asked for: printed, exit 0.
constexpr int kHelpShown = -1;

// Fills `options` and returns kExitOk, kHelpShown or kExitUsage, having printed the text that
// belongs to the last two. The command must be the first word, since it decides which options are
// allowed. The key file is only named here, not opened.
int parse_options(int argc, char** argv, Options& options)
{
    // getopt_long returns 1 for an operand ("-" in the option string).
    enum {
        kOperand = 1,
        kHelp = 'h',
        // Long options start above the character codes, so none can be mistaken for 'h', '?' or an
        // operand, and c >= kKey picks out exactly the options that may be given once.
        kKey = 256,
        kSession,
        kOperator,
        kKeyVersion,
        kTtl,
        kSegmentDuration,
        kPatternLength
    };
    static const option longOptions[] = {
        {"help", no_argument, nullptr, kHelp},
        {"key", required_argument, nullptr, kKey},
        {"session", required_argument, nullptr, kSession},
        {"operator", required_argument, nullptr, kOperator},
        {"key-version", required_argument, nullptr, kKeyVersion},
        {"ttl", required_argument, nullptr, kTtl},
        {"segment-duration", required_argument, nullptr, kSegmentDuration},
        {"pattern-length", required_argument, nullptr, kPatternLength},
        {nullptr, 0, nullptr, 0},
    };
    if (argc < 2) {
        return usage_error("no command given");
    }
    options.command = argv[1];
    if (options.command == "-h" || options.command == "--help") {
        std::fputs(kUsage, stdout);
        return kHelpShown;
    }
    const bool issue = options.command == "issue";
    if (!issue && options.command != "verify") {
        return usage_error("unknown command " + options.command);
    }
    // Options are read wherever they stand (GNU getopt moves the operands
    // behind them); "--" ends them.
    optind = 2;
    opterr = 0;
    int c = 0;
    std::vector<int> seen;
    while ((c = getopt_long(argc, argv, "-h", longOptions, nullptr)) != -1) {
        if (c == kOperand) {
            options.operands.emplace_back(optarg);
            continue;
        }
        // optarg is null for an option without a value, and a std::string must not be built from
        // null.
        const std::string value = optarg ? optarg : "";
        if (c == kHelp) {
            std::fputs(kUsage, stdout);
            return kHelpShown;
        }
        if (c >= kKey) {
            if (std::find(seen.begin(), seen.end(), c) != seen.end()) {
                const option* o = longOptions;
                // The search needs no end test: c was returned from this table, so an entry with
                // that value exists.
                while (o->val != c) {
                    ++o;
                }
                return usage_error(std::string("--") + o->name + " given twice");
            }
            seen.push_back(c);
        }
        // Has to come before the verify check below, or a mistyped option would be reported as one
        // that verify does not take.
        if (c == '?' || c == ':') {
            return usage_error("unknown or incomplete option " + std::string(argv[optind - 1]) +
                               " (a token that starts with '-' goes after \"--\")");
        }
        if (!issue && c != kKey && c != kKeyVersion) {
            return usage_error("verify takes only --key, --key-version and the token");
        }
        uint64_t number = 0;
        switch (c) {
            case kKey:
                options.keyFile = value;
                break;
            case kSession:
                if (!quor::SessionSequence::isValidSessionId(value)) {
                    return usage_error("the session id must be 1 to 64 characters of A-Z a-z 0-9 . _ ~ -");
                }
                options.claims.sessionId = value;
                options.hasSession = true;
                break;
            case kOperator:
                if (!parse_number(value, UINT32_MAX, options.claims.operatorId)) {
                    return usage_error("--operator needs a number from 0 to 4294967295");
                }
                break;
            case kKeyVersion:
                if (!parse_number(value, UINT32_MAX, options.claims.keyVersion)) {
                    return usage_error("--key-version needs a number from 0 to 4294967295");
                }
                break;
            case kTtl:
                // The limit is ten years of 365 days, which also keeps issuedAt + ttl far from
                // overflow. Zero parses as a number and so needs its own test.
                if (!parse_number(value, 10ull * 365 * 86400, options.ttl) || options.ttl == 0) {
                    return usage_error("--ttl needs a number of seconds from 1 to 315360000");
                }
                break;
            case kSegmentDuration: {
                const size_t slash = value.find('/');
                uint64_t ticks = 0;
                uint64_t timescale = 0;
                // The slash test must come first: with npos, slash + 1 wraps to 0 and the whole
                // text would be read as the timescale. A second slash is refused by parse_number,
                // as it is not a digit. For example, 48048/24000 gives ticks 48048 and timescale
                // 24000.
                if (slash == std::string::npos ||
                    !parse_number(std::string_view(value).substr(0, slash), UINT32_MAX, ticks) ||
                    !parse_number(std::string_view(value).substr(slash + 1), UINT32_MAX, timescale) ||
                    ticks == 0 || timescale == 0) {
                    return usage_error("--segment-duration needs TICKS/TIMESCALE, both from 1 to 4294967295");
                }
                options.claims.segmentDuration = std::make_pair(ticks, timescale);
                break;
            }
            case kPatternLength:
                if (!parse_number(value, 0xFFFF, number)) {
                    return usage_error("--pattern-length needs a number from 0 to 65535");
                }
                options.claims.patternLength = number;
                break;
            default:
                return usage_error("unknown or incomplete option " + std::string(argv[optind - 1]) +
                                   " (a token that starts with '-' goes after \"--\")");
        }
    }
    if (options.keyFile.empty()) {
        return usage_error("--key FILE is required");
    }
    if (issue) {
        if (!options.hasSession) {
            return usage_error("--session ID is required");
        }
        // Words after "--" are not returned by getopt_long; they start at optind and join the
        // operands already collected, so that issue refuses them too.
        for (int k = optind; k < argc; ++k) {
            options.operands.emplace_back(argv[k]);
        }
        if (!options.operands.empty()) {
            return usage_error("issue takes no operands");
        }
    } else {
        for (int k = optind; k < argc; ++k) {
            options.operands.emplace_back(argv[k]);
        }
        if (options.operands.size() != 1) {
            return usage_error("verify takes exactly one token");
        }
        options.token = options.operands.front();
    }
    return kExitOk;
}

uint64_t now_seconds()
{
    // std::time reports failure as -1, which would become a huge number if cast to unsigned; it
    // gives 0 instead.
    const time_t now = std::time(nullptr);
    return now > 0 ? static_cast<uint64_t>(now) : 0;
}

int issue(Options& options, const TokenKey& key)
{
    // Both times come from a single clock reading, so the lifetime is exactly ttl seconds.
    options.claims.issuedAt = now_seconds();
    options.claims.expires = options.claims.issuedAt + options.ttl;
    const std::string token = quor::issue_token(options.claims, key);
    if (token.empty()) {
        return fail(kExitFailure, "cannot build the token");
    }
    std::printf("%s\n", token.c_str());
    return kExitOk;
}

int verify(const Options& options, const TokenKey& key)
{
    // Receives what the token says, kept apart from options.claims, which holds what the caller
    // expects. Nothing of it is printed unless the check returns Valid.
    TokenClaims claims;
    const TokenCheck check =
        quor::verify_token(options.token, key, options.claims.keyVersion, now_seconds(), claims);
    if (check != TokenCheck::Valid) {
        return fail(kExitRefused, quor::token_check_text(check));
    }
    std::printf(
        "session %s\noperator %llu\nkey-version %llu\nversion %llu\nvendor %s\nissued-at %llu\nexpires "
        "%llu\n",
        claims.sessionId.c_str(), static_cast<unsigned long long>(claims.operatorId),
        static_cast<unsigned long long>(claims.keyVersion), static_cast<unsigned long long>(claims.version),
        claims.vendor.c_str(), static_cast<unsigned long long>(claims.issuedAt),
        static_cast<unsigned long long>(claims.expires));
    if (claims.patternLength) {
        std::printf("pattern-length %llu\n", static_cast<unsigned long long>(*claims.patternLength));
    }
    if (claims.segmentDuration) {
        std::printf("segment-duration %llu/%llu\n",
                    static_cast<unsigned long long>(claims.segmentDuration->first),
                    static_cast<unsigned long long>(claims.segmentDuration->second));
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const int status = parse_options(argc, argv, options); status != kExitOk) {
        return status == kHelpShown ? kExitOk : status;
    }
    quor::cli::TokenKey key;  // wiped when it goes
    std::string error;
    if (!key.load(options.keyFile, error)) {
        return fail(kExitKey, error);
    }
    // parse_options lets only two commands through, so whatever is not issue is verify. The
    // command's work ends before `key` is destroyed, so the bytes stay valid throughout.
    return options.command == "issue" ? issue(options, key.bytes()) : verify(options, key.bytes());
}
