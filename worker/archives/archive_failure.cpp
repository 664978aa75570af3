/*
 * Turns a libarchive failure into one of the worker's error codes. The reader's message goes to
 * the debugger, then is matched together with its errno in a fixed order: memory, encryption,
 * unsupported method, and damage for what is left.
 */
#include "archives/archive_failure.h"

#include <cerrno>
#include <cstring>

#include "request/failure.h"

namespace {

bool says(char const* message, char const* words)
{
    return message != nullptr && std::strstr(message, words) != nullptr;
}

// libarchive tells its kinds of failure apart by its messages only; these
// are its readers' own words.
DWORD reason_of(int error, char const* message)
{
    if (error == ENOMEM) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The first letter is left out so that either case matches: "ncrypt" is found in "Encrypted"
    // and in "encrypted".
    if (says(message, "ncrypt") || says(message, "assphrase") || says(message, "ecryption")) {
        return EXEXTRA_ERROR_ENCRYPTED;
    }
    bool const refused = says(message, "nsupported") || says(message, "not supported") || says(message, "Unknown")
                         || says(message, "No support") || says(message, "without");
    bool const method = says(message, "ompression") || says(message, "codec") || says(message, "filter")
                        || says(message, "BCJ") || says(message, "dictionary");
    // Both kinds of word are needed: "Unsupported compression" gives the method error, "Unknown"
    // alone counts as damage.
    return refused && method ? EXEXTRA_ERROR_UNSUPPORTED_METHOD : EXEXTRA_ERROR_DAMAGED;
}

} // namespace

bool failed_in_archive(archive* reader)
{
    if (reader == nullptr) {
        return failed(ERROR_NOT_ENOUGH_MEMORY);
    }
    char const* const message = archive_error_string(reader);
    tell_debugger("libarchive: ", message);
    return failed(reason_of(archive_errno(reader), message));
}
