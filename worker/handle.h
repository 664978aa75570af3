#ifndef EXEXTRA_WORKER_HANDLE_H
#define EXEXTRA_WORKER_HANDLE_H

#include <windows.h>

// Closes `handle` unless it holds `none`, and leaves `none` in it. The
// worker's own copy, so that it needs nothing from the library's insides.
inline void close_handle(HANDLE& handle, HANDLE none)
{
    if (handle != none) {
        (void)CloseHandle(handle);
        handle = none;
    }
}

#endif
