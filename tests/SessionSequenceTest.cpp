// The session function against known answers computed by an independent
// HMAC implementation, and its key file and session id rules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "markwel/SessionSequence.h"

namespace {

using quor::SessionSequence;
namespace fs = std::filesystem;

// Uses EXPECT because a gtest ASSERT can only return from a void function; a bad key is reported
// and the test goes on.
SessionSequence::Key KeyFromHex(const std::string& hex)
{
    SessionSequence::Key key{};
    EXPECT_TRUE(SessionSequence::parseKey(hex, key)) << hex;
    return key;
}

std::string ReadVectors()
{
    // The path is built from the source directory, so the working directory does not matter. A
    // file that cannot be opened gives an empty text, which the callers notice by their count of
    // vectors.
    std::ifstream in(std::string(MARKWEL_SOURCE_DIR) + "/tests/data/session-vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SessionSequence, KnownAnswers)
{
    const std::string text = ReadVectors();
    // The vectors are matched as text, not parsed as JSON: field order, spacing and lower-case key
    // digits must be exactly as here. An entry written differently is skipped silently, and only
    // the count of 198 below reveals it.
    static const std::regex vector(
        R"re(\{"key": "([0-9a-f]{64})", "sessionId": "([^"]+)", "segment": ([0-9]+), "bit": ([01])\})re");
    int count = 0;
    // The iterator refers to the text and the regex without copying them, so both must outlive the
    // loop.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), vector); it != std::sregex_iterator();
         ++it) {
        const auto& m = *it;
        const SessionSequence sequence(KeyFromHex(m[1].str()));
        const uint64_t segment = std::stoull(m[3].str());
        EXPECT_EQ(sequence.bit(m[2].str(), segment), std::stoi(m[4].str()))
            << "session " << m[2].str() << " segment " << segment;
        ++count;
    }
    EXPECT_EQ(count, 198);

    static const std::regex run(
        R"re(\{"key": "([0-9a-f]{64})", "sessionId": "([^"]+)", "first": 0, "bits": "([01]+)"\})re");
    std::smatch m;
    // Fatal, because the groups of m are used straight after. The run starts at segment 0, so
    // bits[n] is the answer for segment n.
    ASSERT_TRUE(std::regex_search(text, m, run));
    const SessionSequence sequence(KeyFromHex(m[1].str()));
    const std::string bits = m[3].str();
    std::string got;
    // Across a block boundary, bit by bit and through the block interface.
    const auto block0 = sequence.block(m[2].str(), 0);
    const auto block1 = sequence.block(m[2].str(), 1);
    for (uint64_t n = 0; n < bits.size(); ++n) {
        got += static_cast<char>('0' + sequence.bit(m[2].str(), n));
        // A block holds 256 segments: segment 255 is the last of block 0 and segment 256 the first
        // of block 1. bitOfBlock() takes the full segment number, not the offset in the block.
        // With two blocks fetched, the run may hold at most 512 bits.
        EXPECT_EQ(SessionSequence::bitOfBlock(n < 256 ? block0 : block1, n), bits[n] - '0') << n;
    }
    EXPECT_EQ(got, bits);
}

TEST(SessionSequence, SessionIds)
{
    struct Row {
        std::string id;
        bool valid;
    };
    // The lengths 64 and 65 sit on either side of the limit. The last id is built with an explicit
    // length of 3, since a plain literal would stop at the NUL and leave the valid id "a".
    const Row rows[] = {
        {"0", true},
        {"viewer-1", true},
        {"A.b_c~d-E", true},
        {std::string(64, 'x'), true},
        {"", false},
        {std::string(65, 'x'), false},
        {"a b", false},
        {"a/b", false},
        {"a%2f", false},
        {"a\nb", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0b", 3), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SessionSequence::isValidSessionId(row.id), row.valid) << row.id;
    }
}

class SessionKeyFile : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run at the same time out of each other's
        // directory.
        m_dir = fs::temp_directory_path() / ("session-key-" + std::to_string(getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string write(const std::string& name, const std::string& content)
    {
        const fs::path path = m_dir / name;
        // The stream is a temporary that is destroyed at the end of the statement, so the content
        // is flushed and the file closed before the path is returned. Binary mode writes the line
        // ends as given.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    fs::path m_dir;
};

TEST_F(SessionKeyFile, AcceptsOnlyARegularSmallFileOfSixtyFourHexDigits)
{
    // Byte i of this key has the value i. The digits are in upper case in the first half and in
    // lower case in the second, so key[10] from 0A and key[31] from 1f check both. The space and
    // line ends around them must be ignored.
    const std::string hex = "000102030405060708090A0B0C0D0E0F101112131415161718191a1b1c1d1e1f";
    SessionSequence::Key key{};
    std::string error;
    ASSERT_TRUE(
        SessionSequence::loadKeyFile(write("good", std::string("\n ").append(hex).append("\n")), key, error))
        << error;
    EXPECT_EQ(key[0], 0);
    EXPECT_EQ(key[10], 10);
    EXPECT_EQ(key[31], 31);

    struct Row {
        std::string name;
        std::string content;
        std::string reason;
    };
    // Each row breaks one rule. The bad digit replaces the first one, so the length is still 64;
    // the inner space leaves all 64 digits in place; and the big file would be a good key after
    // trimming, so only its size can refuse it.
    const Row rows[] = {
        {"short", hex.substr(0, 62), "64 hexadecimal digits"},
        {"long", hex + "00", "64 hexadecimal digits"},
        {"not-hex", std::string("g").append(hex, 1), "64 hexadecimal digits"},
        {"inner-space", hex.substr(0, 32).append(" ").append(hex, 32), "64 hexadecimal digits"},
        {"empty", "", "64 hexadecimal digits"},
        {"big", std::string(5000, ' ').append(hex), "larger than 4096"},
    };
    for (const Row& row : rows) {
        error.clear();
        EXPECT_FALSE(SessionSequence::loadKeyFile(write(row.name, row.content), key, error)) << row.name;
        EXPECT_NE(error.find(row.reason), std::string::npos) << row.name << ": " << error;
        // The message may end up in a log, so it must not quote the file's content; 0102 occurs
        // near the start of the key in every non-empty row.
        EXPECT_EQ(error.find("0102"), std::string::npos) << "key text in the message";
    }

    error.clear();
    EXPECT_FALSE(SessionSequence::loadKeyFile((m_dir / "missing").string(), key, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(SessionSequence::loadKeyFile(m_dir.string(), key, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    error.clear();
    // A device that never ends: it has to be refused for its type, before any attempt to read it
    // whole.
    EXPECT_FALSE(SessionSequence::loadKeyFile("/dev/zero", key, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    // Opening a FIFO for reading normally waits until a writer appears, and there is none here, so
    // a plain open would hang the test.
    const std::string fifo = (m_dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    error.clear();
    EXPECT_FALSE(SessionSequence::loadKeyFile(fifo, key, error));  // must not block
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

std::string ReadVectorsV2()
{
    std::ifstream in(std::string(MARKWEL_SOURCE_DIR) + "/tests/data/session-vectors-v2.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<int> Numbers(const std::string& list)
{
    std::vector<int> numbers;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        // The list is split at commas only; std::stoi skips the blank that follows each of them,
        // so "54, 32768" gives 54 and 32768.
        numbers.push_back(std::stoi(item));
    }
    return numbers;
}

TEST(BiasedSessionSequence, KnownAnswers)
{
    // The answers of an independent implementation (tests/data/
    // session_vectors_v2.py, which the test suite also runs against them).
    const std::string text = ReadVectorsV2();
    static const std::regex vector(
        R"re(\{"key": "([0-9a-f]{64})", "colluders": ([0-9]+), "sessionId": "([^"]+)", "segment": ([0-9]+), "bias": ([0-9]+), "bit": ([01])\})re");
    int count = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), vector); it != std::sregex_iterator();
         ++it) {
        const auto& m = *it;
        const quor::BiasedSessionSequence sequence(KeyFromHex(m[1].str()), std::stoi(m[2].str()));
        const uint64_t segment = std::stoull(m[4].str());
        EXPECT_EQ(sequence.biasLevel(segment), std::stoul(m[5].str())) << "segment " << segment;
        EXPECT_EQ(sequence.bit(m[3].str(), segment), std::stoi(m[6].str()))
            << "session " << m[3].str() << " segment " << segment;
        ++count;
    }
    // Guards against vectors that the pattern skipped, as in the first known-answer test.
    EXPECT_EQ(count, 132);

    static const std::regex run(
        R"re(\{"key": "([0-9a-f]{64})", "colluders": ([0-9]+), "sessionId": "([^"]+)", "first": 0, "biases": \[([0-9, ]+)\], "bits": "([01]+)"\})re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, run));
    const quor::BiasedSessionSequence sequence(KeyFromHex(m[1].str()), std::stoi(m[2].str()));
    const auto biases = Numbers(m[4].str());
    const std::string bits = m[5].str();
    // Fatal, since the loop indexes both lists by the same segment number.
    ASSERT_EQ(biases.size(), bits.size());
    // Across block boundaries (16 segments a digest), through both interfaces.
    for (uint64_t n = 0; n < bits.size(); ++n) {
        EXPECT_EQ(sequence.biasLevel(n), static_cast<uint32_t>(biases[n])) << n;
        // The bias is the level divided by 65536, a power of two, so the quotient is exact in a
        // double.
        EXPECT_DOUBLE_EQ(sequence.bias(n), biases[n] / 65536.0);
        // Segment 17 lies in block 17 / 16 = 1; valueOfBlock() is still given the full number 17.
        // The bit is 1 when the value drawn is below the segment's level, so a level of 32768
        // makes both bits equally likely.
        const auto block = sequence.block(m[3].str(), n / 16);
        const int fromBlock =
            quor::BiasedSessionSequence::valueOfBlock(block, n) < sequence.biasLevel(n) ? 1 : 0;
        EXPECT_EQ(fromBlock, bits[n] - '0') << n;
        EXPECT_EQ(sequence.bit(m[3].str(), n), bits[n] - '0') << n;
    }
}

TEST(BiasedSessionSequence, BiasesFollowTheTruncatedArcsineLawAndBitsTheirBias)
{
    const quor::BiasedSessionSequence sequence(
        KeyFromHex("00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0"), 4);
    const double t = quor::BiasedSessionSequence::cutoff(4);
    EXPECT_DOUBLE_EQ(t, 1.0 / 1200);
    // Kolmogorov-Smirnov against F(p) = (asin(sqrt p) - asin(sqrt t)) /
    // (pi / 2 - 2 asin(sqrt t)); the levels are quantised to 1/65536.
    constexpr int kCount = 20000;
    std::vector<double> biases;
    for (int n = 0; n < kCount; ++n) {
        const double p = sequence.bias(static_cast<uint64_t>(n));
        // t * 65536 is about 54.6, so rounding down can give level 54, slightly below t itself.
        // The bounds allow for that step at both ends.
        ASSERT_GE(p, std::floor(t * 65536) / 65536) << n;
        ASSERT_LE(p, 1 - std::floor(t * 65536) / 65536) << n;
        biases.push_back(p);
    }
    // The distance needs the biases in order. Sorting also makes biases[kCount / 10] the tenth
    // percentile, about 0.032 under the arcsine law but about 0.101 under a uniform one.
    std::sort(biases.begin(), biases.end());
    const double low = std::asin(std::sqrt(t));
    double distance = 0;
    for (int k = 0; k < kCount; ++k) {
        // Maps a bias to its expected share of smaller ones; p = 0.5 gives exactly one half. The
        // observed share jumps from k / kCount to (k + 1) / kCount at each point, so both sides of
        // the jump are compared.
        const double f = (std::asin(std::sqrt(biases[k])) - low) / (M_PI / 2 - 2 * low);
        distance = std::max({distance, std::fabs(f - static_cast<double>(k) / kCount),
                             std::fabs(f - static_cast<double>(k + 1) / kCount)});
    }
    // The limit is 1.63 / 141.4, about 0.0115. The key is fixed, so the outcome is the same on
    // every run.
    EXPECT_LT(distance, 1.63 / std::sqrt(kCount)) << "KS distance (1% level)";
    // A uniform law on [t, 1 - t] is far from it.
    EXPECT_GT(std::fabs(biases[kCount / 10] - (t + 0.1 * (1 - 2 * t))), 0.05);

    // Across sessions the bit of one segment is 1 with probability p_N.
    for (const uint64_t segment : {3u, 40u, 1001u}) {
        const double p = sequence.bias(segment);
        int ones = 0;
        constexpr int kSessions = 20000;
        for (int k = 0; k < kSessions; ++k) {
            // The key and segment stay fixed and only the session id changes, so the bits vary
            // while the bias p does not.
            ones += sequence.bit(std::to_string(1000000 + k), segment);
        }
        // Allows five standard deviations of a binomial count: at p = 0.5 that is 10000 ones, give
        // or take about 355. The extra 1 keeps some room when p is close to 0 or 1.
        EXPECT_NEAR(ones, p * kSessions, 5 * std::sqrt(kSessions * p * (1 - p)) + 1) << "segment " << segment;
    }
}

}  // namespace
