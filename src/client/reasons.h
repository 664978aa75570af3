#ifndef EXEXTRA_CLIENT_REASONS_H
#define EXEXTRA_CLIENT_REASONS_H

#include <windows.h>

// Why a request answered false, as the caller's last error (exextra.h).

// A failed launch, from the error of the step that failed.
DWORD reason_of_failed_launch(DWORD error);

// The reason a worker gave in its reply's command: one exextra.h lists as a
// worker's, marked as the wire says; anything else is no reason at all.
DWORD reason_of_refusal(DWORD command);

// A worker that ended during the request, from its exit code.
DWORD reason_of_ending(DWORD exit_code);

#endif
