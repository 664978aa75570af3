/*
 * Formats an error code as one line of text from two independent lookups: a table here gives the
 * constant's name, and Windows gives the message. Either may find nothing, and a fixed phrase then
 * takes its place, so the line always has all three parts.
 */
#include "reason_text.h"

#include <cstdio>

#include <exextra.h>

namespace {

struct Named {
    DWORD code;
    char const* name;
};

// The # operator takes the argument unexpanded, so the name stays "ERROR_SUCCESS" while the code
// beside it becomes the number.
#define NAMED(code) {code, #code}
Named const NAMES[] = {
    NAMED(ERROR_SUCCESS),
    NAMED(ERROR_FILE_NOT_FOUND),
    NAMED(ERROR_PATH_NOT_FOUND),
    NAMED(ERROR_ACCESS_DENIED),
    NAMED(ERROR_SHARING_VIOLATION),
    NAMED(ERROR_FILE_EXISTS),
    NAMED(ERROR_INVALID_NAME),
    NAMED(ERROR_INVALID_PARAMETER),
    NAMED(ERROR_DISK_FULL),
    NAMED(ERROR_NOT_ENOUGH_MEMORY),
    NAMED(ERROR_READ_FAULT),
    NAMED(ERROR_WRITE_FAULT),
    NAMED(ERROR_TIMEOUT),
    NAMED(ERROR_BROKEN_PIPE),
    NAMED(ERROR_NO_DATA),
    NAMED(EXEXTRA_ERROR_WORKER_NOT_FOUND),
    NAMED(EXEXTRA_ERROR_WORKER_NOT_STARTED),
    NAMED(EXEXTRA_ERROR_WORKER_CRASHED),
    NAMED(EXEXTRA_ERROR_WORKER_STOPPED),
    NAMED(EXEXTRA_ERROR_WORKER_ENDED),
    NAMED(EXEXTRA_ERROR_BAD_REPLY),
    NAMED(EXEXTRA_ERROR_WORKER_REFUSED),
    NAMED(EXEXTRA_ERROR_NOT_A_DISK_FILE),
    NAMED(EXEXTRA_ERROR_UNKNOWN_FORMAT),
    NAMED(EXEXTRA_ERROR_NEEDS_FOLDER),
    NAMED(EXEXTRA_ERROR_DAMAGED),
    NAMED(EXEXTRA_ERROR_UNSAFE_NAME),
    NAMED(EXEXTRA_ERROR_UNDECODABLE_NAME),
    NAMED(EXEXTRA_ERROR_SPECIAL_ENTRY),
    NAMED(EXEXTRA_ERROR_DUPLICATE_ENTRY),
    NAMED(EXEXTRA_ERROR_ENCRYPTED),
    NAMED(EXEXTRA_ERROR_UNSUPPORTED_METHOD),
    NAMED(EXEXTRA_ERROR_ARCHIVE_LIMIT),
};
#undef NAMED

} // namespace

void describe_reason(DWORD reason, char* text, size_t size)
{
    char const* name = "an unknown code";
    for (Named const& named : NAMES) {
        if (named.code == reason) {
            name = named.name;
        }
    }
    // exextra's own codes from its DLL, the system's from the system.
    char message[512] = {};
    // With both flags the module's table is searched before the system's. Inserts are ignored
    // because no arguments are passed. A length of 0 means failure, such as a message too long for
    // the buffer.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM
                                      | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  GetModuleHandleW(L"exextra.dll"), reason, 0, message, sizeof message, nullptr);
    // System messages usually end in a line break, which would split the caller's line.
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r' || message[length - 1] == ' ')) {
        message[--length] = '\0';
    }
    (void)std::snprintf(text, size, "0x%08lX %s: %s", reason, name, length > 0 ? message : "no text");
}
