// What the edge tests need from the library and from an independent token
// builder:
//   edge_helper bits SESSION_KEYFILE COUNT SESSION...
//       prints "SESSION BITS" per session: the session function's bits for
//       segments 0 .. COUNT-1 (0 = variant a, 1 = b);
//   edge_helper token TOKEN_KEYFILE SESSION KIND
//       prints a token of KIND: valid, untagged (no CWT tag), expired,
//       alg-es256 (a valid MAC under another algorithm's header),
//       key-version-2, version-2, bad-session, no-exp, trailing-byte,
//       indefinite (the COSE array with an indefinite length);
//   edge_helper crafted TOKEN_KEYFILE
//       prints the crafted-token table, "NAME OUTCOME TOKEN" a line, for key
//       version 1 under the key of TOKEN_KEYFILE.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "CraftedTokens.h"
#include "TestToken.h"
#include "markwel/SessionSequence.h"

namespace {

int fail(const std::string& message)
{
    std::fprintf(stderr, "!!! ERROR !!! edge_helper: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if ((argc < 4 && command != "crafted") ||
        (command != "bits" && command != "token" && command != "crafted") ||
        (command == "crafted" && argc != 3)) {
        return fail(
            "usage: edge_helper bits SESSION_KEYFILE COUNT SESSION... | token TOKEN_KEYFILE SESSION KIND | "
            "crafted "
            "TOKEN_KEYFILE");
    }
    quor::SessionSequence::Key key{};
    std::string error;
    if (!quor::SessionSequence::loadKeyFile(argv[2], key, error)) {
        return fail(error);
    }
    if (command == "crafted") {
        const quor::test::Bytes keyBytes(key.begin(), key.end());
        for (const auto& row :
             quor::test::crafted_tokens(keyBytes, static_cast<uint64_t>(std::time(nullptr)))) {
            std::printf("%s %s %s\n", row.name.c_str(), row.outcome.c_str(), row.token.c_str());
        }
        return 0;
    }
    if (command == "bits") {
        const quor::SessionSequence sequence(key);
        const unsigned long count = std::strtoul(argv[3], nullptr, 10);
        for (int i = 4; i < argc; ++i) {
            if (!quor::SessionSequence::isValidSessionId(argv[i])) {
                return fail("bad session id");
            }
            std::string bits;
            for (unsigned long n = 0; n < count; ++n) {
                bits += static_cast<char>('0' + sequence.bit(argv[i], n));
            }
            std::printf("%s %s\n", argv[i], bits.c_str());
        }
        return 0;
    }
    if (argc != 5) {
        return fail("token needs TOKEN_KEYFILE SESSION KIND");
    }
    const quor::test::Bytes keyBytes(key.begin(), key.end());
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    quor::test::TestClaims claims;
    claims.sessionId = argv[3];
    claims.iat = now;
    claims.exp = now + 600;
    quor::test::TestTokenLayout layout;
    const std::string kind = argv[4];
    if (kind == "untagged") {
        layout.cwtTag = false;
    } else if (kind == "expired") {
        claims.iat = now - 600;
        claims.exp = now - 1;
    } else if (kind == "alg-es256") {
        layout.alg = -7;
    } else if (kind == "key-version-2") {
        claims.keyVersion = 2;
    } else if (kind == "version-2") {
        claims.version = 2;
    } else if (kind == "bad-session") {
        claims.sessionId = "a b";
    } else if (kind == "no-exp") {
        claims.exp.reset();
    } else if (kind != "valid" && kind != "trailing-byte" && kind != "indefinite") {
        return fail("unknown token kind");
    }
    quor::test::Bytes bytes = quor::test::build_token_bytes(claims, keyBytes, layout);
    if (kind == "trailing-byte") {
        bytes.push_back(0);
    } else if (kind == "indefinite") {
        bytes[3] = 0x9f;  // after d8 3d d1: an indefinite array, closed by a break
        bytes.push_back(0xff);
    }
    std::printf("%s\n", quor::test::base64url(bytes).c_str());
    return 0;
}
