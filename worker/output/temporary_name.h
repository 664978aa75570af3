#ifndef EXEXTRA_WORKER_TEMPORARY_NAME_H
#define EXEXTRA_WORKER_TEMPORARY_NAME_H

#include <windows.h>

// The name of a temporary file or folder that a worker makes beside its
// destination, "~PPPPPPPP-TTTTTTTTTTTTTTTT-MMMMMMMMMMMMMMMM-RRRRRRRR.tmp": the
// worker's process id, its process's start time, its machine and 32 random
// bits, in upper-case hexadecimal. Nobody can plant a name before the worker
// picks it, and a later worker on the same machine can tell whether the one
// that made it still runs; process ids mean nothing on another machine.
//
// The machine is a 64-bit hash of its installation's identity (the
// MachineGuid that Windows keeps) and its fully qualified name; 0 where
// neither can be read, and then nothing such a worker or any other leaves
// is ever taken for a dead worker's.
DWORD const TEMPORARY_NAME_LENGTH = 56;

// Writes a new name and its terminating zero to `name`; false when the
// system gives no random bits.
bool make_temporary_name(wchar_t* name);

// Whether `name` has the form above, and if so, whether the worker that made
// it is provably gone: it ran on this machine, and no process of that id
// that started at that time still runs. One that cannot be asked may run.
bool is_temporary_name(wchar_t const* name);
bool temporary_owner_is_gone(wchar_t const* name);

#endif
