#include "reasons.h"

#include "exextra.h"
#include "exextra_wire.h"

namespace {

// The reasons a worker may give, as exextra.h lists them.
DWORD const WORKER_REASONS[] = {
    ERROR_FILE_NOT_FOUND,         ERROR_PATH_NOT_FOUND,           ERROR_ACCESS_DENIED,
    ERROR_SHARING_VIOLATION,      EXEXTRA_ERROR_NOT_A_DISK_FILE,  ERROR_FILE_EXISTS,
    ERROR_INVALID_NAME,           EXEXTRA_ERROR_UNKNOWN_FORMAT,   EXEXTRA_ERROR_NEEDS_FOLDER,
    EXEXTRA_ERROR_DAMAGED,        EXEXTRA_ERROR_UNSAFE_NAME,      EXEXTRA_ERROR_UNDECODABLE_NAME,
    EXEXTRA_ERROR_SPECIAL_ENTRY,  EXEXTRA_ERROR_DUPLICATE_ENTRY,  EXEXTRA_ERROR_ENCRYPTED,
    EXEXTRA_ERROR_UNSUPPORTED_METHOD, EXEXTRA_ERROR_ARCHIVE_LIMIT, ERROR_DISK_FULL,
    ERROR_NOT_ENOUGH_MEMORY,      ERROR_READ_FAULT,               ERROR_WRITE_FAULT,
};

// exextra's own codes keep their low 16 bits on the wire, the system's all
// 16 of theirs: the two ranges do not meet.
DWORD const OWN_CODE_BITS = 0x20000000;
DWORD const OWN_CODE_LOWEST = 0xE000;

} // namespace

DWORD reason_of_failed_launch(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EXEXTRA_ERROR_WORKER_NOT_FOUND
                                                                          : EXEXTRA_ERROR_WORKER_NOT_STARTED;
}

DWORD reason_of_refusal(DWORD command)
{
    if ((command & REPLY_REASON_MARK_MASK) != REPLY_REASON_MARK) {
        return EXEXTRA_ERROR_WORKER_REFUSED;
    }
    DWORD const low = command & ~REPLY_REASON_MARK_MASK;
    DWORD const reason = low >= OWN_CODE_LOWEST ? OWN_CODE_BITS | low : low;
    for (DWORD known : WORKER_REASONS) {
        if (known == reason) {
            return reason;
        }
    }
    return EXEXTRA_ERROR_WORKER_REFUSED;
}

DWORD reason_of_ending(DWORD exit_code)
{
    switch (exit_code) {
    case WORKER_EXIT_CODE_STOPPED:
        return EXEXTRA_ERROR_WORKER_STOPPED;
    case WORKER_EXIT_CODE_STALLED:
        return ERROR_TIMEOUT;
    case WORKER_EXIT_CODE_CRASHED:
    case WORKER_EXIT_CODE_TERMINATE_CALLED:
    case WORKER_EXIT_CODE_ABORT_CALLED:
    case WORKER_EXIT_CODE_PURE_CALL:
    case WORKER_EXIT_CODE_INVALID_PARAMETER:
        return EXEXTRA_ERROR_WORKER_CRASHED;
    default:
        break;
    }
    // The system's own ends of a process that failed: an exception no
    // filter took (an access violation's code), the heap's and the stack
    // cookie's fail-fast codes; all are NTSTATUS errors.
    return (exit_code & 0xC0000000) == 0xC0000000 ? EXEXTRA_ERROR_WORKER_CRASHED : EXEXTRA_ERROR_WORKER_ENDED;
}
