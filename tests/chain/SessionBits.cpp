// Prints a session's A/B bits for segments 0 .. COUNT-1 as one line of '0'
// and '1', from the library's session function, so that the chain test
// checks what the edge served against the one definition of the sequence.
//
//   chain_session_bits SESSION_KEY_FILE SESSION_ID COUNT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "markwel/Messages.h"
#include "markwel/SessionSequence.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "%s usage: %s SESSION_KEY_FILE SESSION_ID COUNT\n", quor::kErrorMarker, argv[0]);
        return 2;
    }
    quor::SessionSequence::Key key{};
    std::string error;
    if (!quor::SessionSequence::loadKeyFile(argv[1], key, error)) {
        fprintf(stderr, "%s %s: %s\n", quor::kErrorMarker, error.c_str(), argv[1]);
        return 2;
    }
    const std::string session = argv[2];
    char* end = nullptr;
    const unsigned long long count = std::strtoull(argv[3], &end, 10);
    if (!quor::SessionSequence::isValidSessionId(session) || *argv[3] == '\0' || *end != '\0' || count > 1000000) {
        fprintf(stderr, "%s bad session id or count\n", quor::kErrorMarker);
        return 2;
    }
    const quor::SessionSequence sequence(key);
    std::string bits;
    for (unsigned long long n = 0; n < count; ++n) {
        bits += static_cast<char>('0' + sequence.bit(session, n));
    }
    printf("%s\n", bits.c_str());
    return 0;
}
