/*
 * Reduces Windows error codes to the few reasons a request can report, and writes one-line notes
 * to the debugger. The three reason functions differ by stage, because opening a source, placing
 * an output and writing it group the codes differently; the destination one hands what it does not
 * list to the write one. Both tell_debugger overloads build their line in a fixed stack buffer
 * through tell.
 */
#include "request/failure.h"

namespace {

size_t const DEBUG_LINE_UNITS = 512;

// Puts `text` after the `used` units of `line`, as much as fits before
// the zero that ends it.
template <typename Char>
size_t append(Char (&line)[DEBUG_LINE_UNITS], size_t used, Char const* text)
{
    // One unit is kept for the zero, so `used` stops at 511. A null text adds nothing.
    for (; text != nullptr && *text != 0 && used + 1 < DEBUG_LINE_UNITS; ++text) {
        line[used++] = *text;
    }
    line[used] = 0;
    return used;
}

// The two overloads let tell reach the narrow or the wide call by its character type.
void output(char const* line)
{
    OutputDebugStringA(line);
}

void output(wchar_t const* line)
{
    OutputDebugStringW(line);
}

template <typename Char>
void tell(Char const* prefix, Char const* what, Char const* detail)
{
    Char line[DEBUG_LINE_UNITS];
    size_t used = append(line, append(line, append(line, 0, prefix), what), detail);
    // A cut line gives its last unit to the line's end.
    if (used == DEBUG_LINE_UNITS - 1) {
        // At 511 the newline would take the last unit and the zero would fall outside; stepping
        // back puts them at 510 and 511.
        --used;
    }
    line[used++] = '\n';
    line[used] = 0;
    output(line);
}

} // namespace

void tell_debugger(char const* what, char const* detail)
{
    tell("Brindlecot: ", what, detail);
}

void tell_debugger(wchar_t const* what, wchar_t const* detail)
{
    tell(L"Brindlecot: ", what, detail);
}

DWORD reason_of_source_error(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_NOT_ENOUGH_MEMORY:
        return error;
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ERROR_PATH_NOT_FOUND;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return ERROR_INVALID_NAME;
    default:
        return ERROR_READ_FAULT;
    }
}

DWORD reason_of_destination_error(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ERROR_PATH_NOT_FOUND;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return ERROR_FILE_EXISTS;
    // A file held open elsewhere is reported as refused access here, while reason_of_source_error
    // keeps the two apart.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return ERROR_ACCESS_DENIED;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return ERROR_INVALID_NAME;
    default:
        // Full disks and lack of memory get their reasons there; a code that is listed in neither
        // becomes ERROR_WRITE_FAULT.
        return reason_of_write_error(error);
    }
}

DWORD reason_of_write_error(DWORD error)
{
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ERROR_DISK_FULL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return ERROR_FILE_EXISTS;
    case ERROR_ACCESS_DENIED:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_WRITE_FAULT;
    }
}
