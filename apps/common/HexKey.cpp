// Reading the token key and the session key.
#include "HexKey.h"

#include <cstring>

#include <openssl/crypto.h>

#include "KeyFile.h"
#include "markwel/SessionSequence.h"

namespace quor::cli {

// Fills a key either from text or from a key file. Loading reads the file into a buffer that wipes
// itself, then passes its text to the same parse step that direct callers use. Both kinds of key
// share all of this code and differ only in their type and in the file name shown in messages.
static_assert(kHexKeySize == SessionSequence::kKeySize);

template <class Kind>
void HexKey<Kind>::Wipe(uint8_t* bytes, size_t size)
{
    // Unlike a plain memset before an object's end, this call is not optimised away.
    OPENSSL_cleanse(bytes, size);
}

template <class Kind>
bool HexKey<Kind>::parse(std::string_view text)
{
    // The text form of both keys is the session key's (one parser).
    SessionSequence::Key parsed{};
    const bool ok = SessionSequence::parseKey(text, parsed);
    if (ok) {
        m_bytes = parsed;
    }
    // Runs whether or not parsing succeeded, so this local copy never outlives the call.
    OPENSSL_cleanse(parsed.data(), parsed.size());
    return ok;
}

template <class Kind>
bool HexKey<Kind>::load(const std::string& path, std::string& error)
{
    const std::string file = Kind::kFileName;
    SecretText text;
    int errorNumber = 0;
    switch (ReadKeyFile(path, text, errorNumber)) {
        case KeyFileError::None:
            break;
        case KeyFileError::CannotOpen:
            error = "cannot open " + file + ": " + std::strerror(errorNumber);
            return false;
        case KeyFileError::NotRegular:
            error = file + " is not a regular file";
            return false;
        case KeyFileError::TooLarge:
            error = file + " is larger than " + std::to_string(kMaxKeyFileSize) + " bytes";
            return false;
        case KeyFileError::CannotRead:
            error = "cannot read " + file + ": " + std::strerror(errorNumber);
            return false;
    }
    if (!parse(text.view())) {
        error = file + " does not hold exactly 64 hexadecimal digits";
        return false;
    }
    return true;
}

// The member definitions are not in the header, so both kinds are instantiated here.
template class HexKey<SessionKeyKind>;
template class HexKey<TokenKeyKind>;

}  // namespace quor::cli
