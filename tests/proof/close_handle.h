#ifndef EXEXTRA_PROOF_CLOSE_HANDLE_H
#define EXEXTRA_PROOF_CLOSE_HANDLE_H

#include <windows.h>

// Closes `handle` unless it holds `none`, and leaves `none` in it.
inline void close_handle(HANDLE& handle, HANDLE none = nullptr)
{
    if (handle != none) {
        (void)CloseHandle(handle);
        handle = none;
    }
}

#endif
