// marktoken against tokens taken apart and forged with libcbor and OpenSSL
// directly: the issued layout and MAC, the round trip, and every refusal.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CraftedTokens.h"
#include "TestToken.h"

namespace {

namespace fs = std::filesystem;
using namespace quor::test;

// 64 hex digits, a 32-byte key. The other key differs in its first digit alone, so the two are
// told apart just by a check that uses the first byte.
const std::string kKeyHex = "8f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
const std::string kOtherKeyHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";

// `status` is marktoken's exit code: 0 on success, 1 for a bad command line, 2 for an unusable key
// file and 3 for a refused token. It is -1 if the process did not exit normally.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Quotes a word for the shell. Inside single quotes nothing is special but the quote itself, so
// that one closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string Quote(const std::string& word)
{
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tests share one directory with three key files, and a run overwrites `out` and `err` there.
// Runs must therefore follow one another within a process; the process id in the directory name
// keeps parallel test processes apart.
class Marktoken : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = fs::temp_directory_path() / ("marktoken-test-" + std::to_string(getpid()));
        fs::create_directories(s_dir);
        // The blanks before the key and the newline after it are part of the test: the key file
        // has to load with them.
        std::ofstream(s_dir / "token.key") << "  " << kKeyHex << "\n";
        std::ofstream(s_dir / "other.key") << kOtherKeyHex << "\n";
        // One byte short, 31 instead of 32, for the key file that must be refused.
        std::ofstream(s_dir / "short.key") << kKeyHex.substr(2) << "\n";
    }
    static void TearDownTestSuite() { fs::remove_all(s_dir); }

    // Runs the real program through the shell with both outputs sent to files, then reads them
    // back. Arguments are quoted one by one, so spaces and shell characters reach marktoken
    // unchanged.
    static Result RunMarktoken(const std::vector<std::string>& args)
    {
        std::string command = Quote(MARKTOKEN_PATH);
        for (const auto& a : args) {
            command.append(" ").append(Quote(a));
        }
        command.append(" >").append(Quote(s_dir / "out")).append(" 2>").append(Quote(s_dir / "err"));
        Result run;
        const int raw = std::system(command.c_str());
        // system() returns a wait status; the exit code has to be taken out of it and has a
        // meaning only after a normal exit.
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        run.out = Slurp(s_dir / "out");
        run.err = Slurp(s_dir / "err");
        // No run ever shows a key.
        EXPECT_EQ(run.out.find(kKeyHex), std::string::npos);
        EXPECT_EQ(run.err.find(kKeyHex), std::string::npos);
        return run;
    }
    static std::string Key(const char* name) { return (s_dir / name).string(); }
    // Options in `extra` follow the required ones. A failed run is reported but does not stop the
    // test, so the result can be empty; a caller that would then check nothing has to test for
    // that first.
    static std::string Issue(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"issue", "--key", Key("token.key"), "--session", "viewer-7"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result run = RunMarktoken(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out.substr(0, run.out.find('\n'));
    }
    // The token is passed as a plain operand, without "--", so one that began with a dash would be
    // taken for an option and give status 1, not 3. Issued tokens begin with 0xd8, which encodes
    // as '2'.
    static Result Verify(const std::string& token, const char* key = "token.key")
    {
        return RunMarktoken({"verify", "--key", Key(key), token});
    }

    static fs::path s_dir;
};
fs::path Marktoken::s_dir;

uint64_t Now()
{
    return static_cast<uint64_t>(std::time(nullptr));
}

TEST_F(Marktoken, IssuesTheDocumentedLayoutWithAnIndependentlyCheckedMac)
{
    const std::string token = Issue({"--operator", "42", "--key-version", "1", "--ttl", "600",
                                     "--segment-duration", "60/25", "--pattern-length", "512"});
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const DecodedToken decoded = decode_token(token);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.protectedBytes, (Bytes{0xa1, 0x01, 0x05}));  // { 1: 5 } HMAC 256/256
    EXPECT_EQ(decoded.unprotectedSize, 0u);
    // Deterministic: integer keys in ascending order.
    EXPECT_EQ(decoded.claimKeys, (std::vector<uint64_t>{4, 6, 300, 301, 302, 303, 305, 306, 307}));
    // The tag is recomputed from the decoded bytes by the test's own MAC code, so a mistake that
    // issue and verify have in common would still show.
    EXPECT_EQ(decoded.tag, mac0_tag(decoded.protectedBytes, decoded.payload, key_from_hex(kKeyHex)));

    const Result run = Verify(token);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* line : {"session viewer-7\n", "operator 42\n", "key-version 1\n", "version 1\n",
                             "vendor markwel\n", "pattern-length 512\n", "segment-duration 60/25\n"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
    }
    // A token made by the independent builder with the same claims verifies
    // too, but only with its CWT tag: one token has one text.
    TestClaims claims;
    claims.exp = Now() + 60;
    claims.iat = Now();
    claims.sessionId = "viewer-7";
    // {5, true} is algorithm 5 with the CWT tag; the next line drops the tag and changes nothing
    // else.
    EXPECT_EQ(Verify(build_token(claims, key_from_hex(kKeyHex), {5, true})).status, 0);
    EXPECT_EQ(Verify(build_token(claims, key_from_hex(kKeyHex), {5, false})).status, 3);
}

// The crafted-token table the edge runs too: every token gets its answer.
TEST_F(Marktoken, AnswersTheCraftedTokenTable)
{
    // Ties the table's outcome words to the part of marktoken's message that tells the refusals
    // apart.
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"malformed", "malformed token"},
        {"wrong-alg", "algorithm is not HMAC 256/256"},
        {"unknown-key-version", "unknown key version"},
        {"bad-mac", "MAC does not match"},
        {"bad-claims", "claims are"},
        {"expired", "has expired"},
    };
    const std::vector<CraftedToken> rows = crafted_tokens(key_from_hex(kKeyHex), Now());
    // Guards against a table that has shrunk: with few or no rows the loop below would pass
    // without testing much.
    EXPECT_GE(rows.size(), 70u);
    for (const CraftedToken& row : rows) {
        const Result run = Verify(row.token);
        if (row.outcome == "valid") {
            EXPECT_EQ(run.status, 0) << row.name << ": " << run.err;
            EXPECT_NE(run.out.find("session viewer-7\n"), std::string::npos) << row.name;
            continue;
        }
        EXPECT_EQ(run.status, 3) << row.name << " should be " << row.outcome << ": " << run.out;
        std::string wanted;
        for (const auto& [outcome, text] : messages) {
            if (outcome == row.outcome) {
                wanted = text;
            }
        }
        // An outcome without a message ends the test here, because searching for an empty string
        // succeeds in any text and would hide the gap.
        ASSERT_FALSE(wanted.empty()) << row.outcome;
        EXPECT_NE(run.err.find(wanted), std::string::npos)
            << row.name << " should be " << row.outcome << ": " << run.err;
    }
}

// One marktoken run per byte of the token, with that byte's lowest bit flipped. The position
// decides which check refuses it, so the test compares the status and the error mark but not the
// reason.
TEST_F(Marktoken, RefusesEveryAlteredByte)
{
    const Bytes bytes = from_base64url(Issue());
    // Without bytes the loop would pass having tested nothing.
    ASSERT_FALSE(bytes.empty());
    for (size_t i = 0; i < bytes.size(); ++i) {
        Bytes altered = bytes;
        altered[i] ^= 0x01;
        // Encoding the altered bytes afresh keeps the text canonical, so the refusal is due to the
        // bytes and not to the base64.
        const Result run = Verify(base64url(altered));
        EXPECT_EQ(run.status, 3) << "byte " << i;
        EXPECT_NE(run.err.find("!!! ERROR !!!"), std::string::npos);
    }
}

TEST_F(Marktoken, RefusesForgedExpiredAndMalformedTokens)
{
    const Bytes key = key_from_hex(kKeyHex);
    TestClaims valid;
    valid.exp = Now() + 600;
    valid.iat = Now();
    valid.sessionId = "s1";
    // A case changes its own copy of the claims and gets a fresh MAC under the right key, so the
    // changed claim is what causes the refusal.
    const auto with = [&](auto change) {
        TestClaims c = valid;
        change(c);
        return build_token(c, key);
    };
    const std::string good = build_token(valid, key);
    const Bytes goodBytes = from_base64url(good);
    struct Row {
        const char* name;
        std::string token;
        const char* reason;
    };
    // The first rows change the key, the algorithm or the claims; the later ones spoil the
    // finished text or bytes. The untagged row drops three bytes, d8 3d d1, and so starts at the
    // array head.
    const std::vector<Row> rows = {
        {"other key", build_token(valid, key_from_hex(kOtherKeyHex)), "MAC"},
        {"expired", with([](TestClaims& c) { c.exp = Now() - 1; }), "expired"},
        {"alg HMAC 256/64", build_token(valid, key, {4, true}), "algorithm"},
        {"alg ES256", build_token(valid, key, {-7, true}), "algorithm"},
        {"unknown key version", with([](TestClaims& c) { c.keyVersion = 2; }), "key version"},
        {"no key version", with([](TestClaims& c) { c.keyVersion.reset(); }), "key version"},
        {"no exp", with([](TestClaims& c) { c.exp.reset(); }), "claims"},
        {"no session", with([](TestClaims& c) { c.sessionId.reset(); }), "claims"},
        {"session id with a space", with([](TestClaims& c) { c.sessionId = "a b"; }), "claims"},
        {"version 2", with([](TestClaims& c) { c.version = 2; }), "claims"},
        {"padding", good + "=", "malformed"},
        {"standard alphabet", good + "+/", "malformed"},
        {"dot", "a.b", "malformed"},
        {"impossible length", good.substr(0, good.size() - (good.size() % 4 == 2 ? 1 : 2)) + "A",
         "malformed"},
        {"truncated", base64url(Bytes(goodBytes.begin(), goodBytes.end() - 5)), "malformed"},
        {"trailing byte", base64url([&] {
             Bytes b = goodBytes;
             b.push_back(0);
             return b;
         }()),
         "malformed"},
        {"not CBOR", base64url({0xff, 0xff, 0xff, 0xff}), "malformed"},
        {"untagged array", base64url(Bytes(goodBytes.begin() + 3, goodBytes.end())), "malformed"},
        {"indefinite array", base64url([&] {
             Bytes b = goodBytes;
             // Byte 3 is the array head, after d8 3d d1. 0x9f makes the array open-ended, so a
             // 0xff break has to close it.
             b[3] = 0x9f;
             b.push_back(0xff);
             return b;
         }()),
         "malformed"},
    };
    for (const Row& row : rows) {
        const Result run = Verify(row.token);
        EXPECT_EQ(run.status, 3) << row.name;
        EXPECT_NE(run.err.find(row.reason), std::string::npos) << row.name << ": " << run.err;
        // The first newline is the last character, so the message is one line. With an empty `err`
        // both sides would be npos; the reason check above catches that.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << row.name << ": one line";
    }
}

TEST_F(Marktoken, RefusesBadCommandLinesAndKeyFiles)
{
    const std::string key = Key("token.key");
    struct Row {
        std::vector<std::string> args;
        int status;
    };
    // Status 1 is for mistakes on the command line itself, 2 for a key file that is missing, too
    // short or a directory. Several rows sit just past a limit: 65 characters for a session, 65536
    // for the pattern length, 0 for the ttl.
    const std::vector<Row> rows = {
        {{}, 1},
        {{"sign", "--key", key}, 1},
        {{"issue", "--key", key}, 1},
        {{"issue", "--session", "s"}, 1},
        {{"issue", "--key", key, "--session", "a/b"}, 1},
        {{"issue", "--key", key, "--session", std::string(65, 'x')}, 1},
        {{"issue", "--key", key, "--session", "s", "--ttl", "0"}, 1},
        {{"issue", "--key", key, "--session", "s", "--ttl", "-5"}, 1},
        {{"issue", "--key", key, "--session", "s", "--pattern-length", "65536"}, 1},
        {{"issue", "--key", key, "--session", "s", "--segment-duration", "60"}, 1},
        {{"issue", "--key", key, "--session", "s", "--segment-duration", "60/0"}, 1},
        {{"issue", "--key", key, "--session", "s", "--operator", "99999999999"}, 1},
        {{"issue", "--key", key, "--session", "s", "extra"}, 1},
        {{"verify", "--key", key}, 1},
        {{"verify", "--key", key, "--session", "s", "token"}, 1},
        {{"verify", "--key", key, "--key", key, "token"}, 1},
        {{"verify", "token", "--key", key, "--key-version", "1", "--key-version", "2"}, 1},
        {{"issue", "--key", key, "--session", "a", "--session", "b"}, 1},
        {{"issue", "--key", key, "--session", "s", "--ttl", "5", "--ttl", "6"}, 1},
        {{"verify", "--key", key, "-abc"}, 1},
        {{"verify", "--key", key, "token", "other"}, 1},
        {{"--key", key, "issue"}, 1},
        {{"issue", "--key", Key("missing.key"), "--session", "s"}, 2},
        {{"issue", "--key", Key("short.key"), "--session", "s"}, 2},
        {{"issue", "--key", s_dir.string(), "--session", "s"}, 2},
    };
    for (const Row& row : rows) {
        const Result run = RunMarktoken(row.args);
        std::string joined;
        for (const auto& a : row.args) {
            joined += a + " ";
        }
        EXPECT_EQ(run.status, row.status) << joined;
        // Nothing may reach stdout on failure, so a script cannot take an error for a token.
        EXPECT_TRUE(run.out.empty()) << joined;
        EXPECT_EQ(run.err.rfind("!!! ERROR !!!", 0), 0u) << joined << ": " << run.err;
    }
    // A repeated option says which one.
    EXPECT_NE(RunMarktoken({"issue", "--key", key, "--session", "a", "--session", "b"})
                  .err.find("--session given twice"),
              std::string::npos);
}

TEST_F(Marktoken, HelpAndOptionsAfterTheToken)
{
    // Help wins over the other arguments: `verify -h token` names no key and still exits with 0.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"--help"}, {"issue", "--help"}, {"verify", "-h", "token"}}) {
        const Result run = RunMarktoken(args);
        EXPECT_EQ(run.status, 0) << args.back();
        EXPECT_EQ(run.out.rfind("usage: marktoken", 0), 0u) << run.out;
        EXPECT_TRUE(run.err.empty()) << run.err;
    }
    const std::string token = Issue();
    // The token may stand before its options, or after "--", which ends them.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"verify", token, "--key", Key("token.key")},
          {"verify", "--key", Key("token.key"), "--", token},
          {"verify", token, "--key-version", "1", "--key", Key("token.key")}}) {
        const Result run = RunMarktoken(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.rfind("session viewer-7\n", 0), 0u) << run.out;
    }
    // Options after the operand are read, so a wrong key after the token counts.
    EXPECT_EQ(RunMarktoken({"verify", token, "--key", Key("other.key")}).status, 3);
}

}  // namespace
