// The layer the programs share: strict decimals and the two 64-hex-digit
// keys read from key files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>

#include "Decimal.h"
#include "HexKey.h"
#include "KeyFile.h"

namespace quor::cli {
namespace {

// Two keys of different kinds are different types: a token key cannot be
// handed to what wants the session key.
static_assert(!std::is_convertible_v<SessionKey&, TokenKey&>);
// Convertibility is tested in one direction at a time, so the reverse needs an assertion of its
// own. A mix-up then stops the build instead of failing at run time.
static_assert(!std::is_convertible_v<TokenKey&, SessionKey&>);
// Passing a SessionKey by value does not compile either; code that needs the key has to take a
// reference.
static_assert(!std::is_copy_constructible_v<SessionKey>);

TEST(Decimal, WholeTextDigitsOnlyAndInRange)
{
    struct Row {
        const char* text;
        uint64_t limit;
        LeadingZeros zeros;
        bool ok;
        uint64_t value;
    };
    // The limit is inclusive: 10 passes with limit 10, and 11 does not. With limit UINT64_MAX,
    // overflow has to be noticed while digits are added: 99999999999999999999 would wrap to
    // 7766279631452241919, which no later comparison could refuse. The long row of zeros has more
    // digits than UINT64_MAX yet means 1, so length alone is no sign of overflow. A lone "0" is
    // not a leading zero.
    const Row rows[] = {
        {"0", 10, LeadingZeros::Refused, true, 0},
        {"10", 10, LeadingZeros::Refused, true, 10},
        {"11", 10, LeadingZeros::Refused, false, 0},
        {"18446744073709551615", UINT64_MAX, LeadingZeros::Refused, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, LeadingZeros::Refused, false, 0},
        {"99999999999999999999", UINT64_MAX, LeadingZeros::Refused, false, 0},
        {"007", 10, LeadingZeros::Refused, false, 0},
        {"007", 10, LeadingZeros::Allowed, true, 7},
        {"0000000000000000000000001", 10, LeadingZeros::Allowed, true, 1},
        {"", 10, LeadingZeros::Allowed, false, 0},
        {"+1", 10, LeadingZeros::Allowed, false, 0},
        {"-1", 10, LeadingZeros::Allowed, false, 0},
        {" 1", 10, LeadingZeros::Allowed, false, 0},
        {"1 ", 10, LeadingZeros::Allowed, false, 0},
        {"12abc", 100, LeadingZeros::Allowed, false, 0},
        {"1e3", 10000, LeadingZeros::Allowed, false, 0},
        {"5", 3, LeadingZeros::Allowed, false, 0},
    };
    for (const Row& row : rows) {
        // No row expects 42, so the check below catches both a success that stores nothing and a
        // refusal that overwrites the caller's value.
        uint64_t value = 42;
        EXPECT_EQ(ParseDecimal(row.text, row.limit, value, row.zeros), row.ok) << row.text;
        EXPECT_EQ(value, row.ok ? row.value : 42u) << row.text;
    }
}

class KeyFiles : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's
        // directory, which TearDown deletes whole.
        m_dir = std::filesystem::path(testing::TempDir()) / ("cli-keys-" + std::to_string(getpid()));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string write(const std::string& name, const std::string& content)
    {
        const std::string path = (m_dir / name).string();
        // The temporary stream is destroyed at the end of this statement, so the content is
        // flushed and closed before a test loads the path.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::filesystem::path m_dir;
};

// The same 16 bytes twice, first with lower-case and then with upper-case letters, so one load
// covers both. Digits 18 and 19 give byte 9, 0x99; the last two give byte 31, 0xff.
constexpr const char* kHex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

TEST_F(KeyFiles, BothKindsReadTheSameTextAndNameTheirOwnFile)
{
    const std::string good = write("good", std::string("\n  ") + kHex + "\n");
    SessionKey session;
    TokenKey token;
    std::string error;
    ASSERT_TRUE(session.load(good, error)) << error;
    ASSERT_TRUE(token.load(good, error)) << error;
    EXPECT_EQ(session.bytes()[0], 0x00);
    EXPECT_EQ(session.bytes()[9], 0x99);
    EXPECT_EQ(session.bytes()[31], 0xff);
    EXPECT_EQ(session.bytes(), token.bytes());

    const std::string fifo = (m_dir / "fifo").string();
    // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here: a
    // loader that opened it that way would hang the test, not fail it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        const char* name;
        std::string path;
        std::string reason;  // after "session key file" / "token key file"
    };
    // Each text breaks one rule only. The split and non-digit rows keep the right number of digits
    // or characters, and the big one is a valid key followed by blanks: 64 + (4096 - 63) = 4097
    // bytes.
    const Row rows[] = {
        {"63 digits", write("short", std::string(kHex).substr(1)),
         " does not hold exactly 64 hexadecimal digits"},
        {"65 digits", write("long", std::string(kHex) + "0"), " does not hold exactly 64 hexadecimal digits"},
        {"digits split", write("split", std::string(kHex).substr(0, 32) + " " + std::string(kHex).substr(32)),
         " does not hold exactly 64 hexadecimal digits"},
        {"a non-digit", write("nondigit", std::string(kHex).substr(0, 5) + "g" + std::string(kHex).substr(6)),
         " does not hold exactly 64 hexadecimal digits"},
        {"one byte over the limit", write("big", std::string(kHex) + std::string(kMaxKeyFileSize - 63, ' ')),
         " is larger than 4096 bytes"},
        {"a directory", m_dir.string(), " is not a regular file"},
        {"a FIFO without a writer", fifo, " is not a regular file"},
        {"an endless device", "/dev/zero", " is not a regular file"},
    };
    for (const Row& row : rows) {
        SessionKey refusedSession;
        TokenKey refusedToken;
        // Without clearing, a load that set no message could pass on the text left by the previous
        // one.
        error.clear();
        EXPECT_FALSE(refusedSession.load(row.path, error)) << row.name;
        EXPECT_EQ(error, "session key file" + row.reason) << row.name;
        error.clear();
        EXPECT_FALSE(refusedToken.load(row.path, error)) << row.name;
        EXPECT_EQ(error, "token key file" + row.reason) << row.name;
    }
    // 64 digits and 4032 newlines make exactly 4096 bytes, the largest size accepted.
    const std::string fits = write("fits", std::string(kHex) + std::string(kMaxKeyFileSize - 64, '\n'));
    EXPECT_TRUE(session.load(fits, error)) << "at the limit: " << error;
    EXPECT_FALSE(session.load((m_dir / "missing").string(), error));
    EXPECT_EQ(error, "cannot open session key file: No such file or directory");
}

TEST_F(KeyFiles, ARefusedKeyLeavesTheKeyItHad)
{
    TokenKey key;
    std::string error;
    ASSERT_TRUE(key.load(write("good", kHex), error)) << error;
    // The bytes are copied out before the second load, so the comparison shows a refused file
    // changing nothing in a key that already holds a value.
    const TokenKey::Bytes before = key.bytes();
    EXPECT_FALSE(key.load(write("bad", "xyz"), error));
    EXPECT_EQ(key.bytes(), before);
}

}  // namespace
}  // namespace quor::cli
