#ifndef EXEXTRA_WORKER_TEMPORARY_NAME_H
#define EXEXTRA_WORKER_TEMPORARY_NAME_H

#include <windows.h>

// The name of a temporary file or folder that a worker makes beside its
// destination, "~PPPPPPPP-TTTTTTTTTTTTTTTT-RRRRRRRR.tmp": the worker's
// process id, its process's start time and 32 random bits, in upper-case
// hexadecimal. Nobody can plant a name before the worker picks it, and a
// later worker can tell whether the one that made it still runs.
DWORD const TEMPORARY_NAME_LENGTH = 39;

// Writes a new name and its terminating zero to `name`; false when the
// system gives no random bits.
bool make_temporary_name(wchar_t* name);

// Whether `name` has the form above, and if so, whether the worker that made
// it may still be running: a process of that id that started at that time
// and has not ended, or one that cannot be asked.
bool is_temporary_name(wchar_t const* name);
bool temporary_owner_may_run(wchar_t const* name);

#endif
