#ifndef EXEXTRA_WORKER_FAILURE_H
#define EXEXTRA_WORKER_FAILURE_H

#include <windows.h>

#include <exextra.h>

#include "serve.h"

// Why a request fails, said where it is known best: the deepest code that
// knows gives the reason, and the first reason of a request stands
// (fail_request). Each returns false, so that a step ends with
// `return failed(EXEXTRA_ERROR_DAMAGED);`.
inline bool failed(DWORD reason)
{
    (void)fail_request(reason);
    return false;
}

// The reason for a system call's `error` in opening the source.
DWORD reason_of_source_error(DWORD error);
// ... in opening, making or finding something where the output goes.
DWORD reason_of_destination_error(DWORD error);
// ... in writing, flushing or renaming the output.
DWORD reason_of_write_error(DWORD error);

// One line about a failure for a developer's debugger ("Brindlecot: "
// `what` `detail`), never to a file or a console; from fixed storage and
// without the C runtime's formatting, since it runs on failure paths, out
// of memory among them. A long detail is cut.
void tell_debugger(char const* what, char const* detail);
void tell_debugger(wchar_t const* what, wchar_t const* detail);

#endif
