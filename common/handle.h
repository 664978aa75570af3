#ifndef EXEXTRA_COMMON_HANDLE_H
#define EXEXTRA_COMMON_HANDLE_H

#include <windows.h>

// Closes `handle` unless it holds `none`, and leaves `none` in it, so that a
// field never keeps a closed handle. The result of the close is not needed:
// nothing can be done about a handle that will not close.
inline void close_handle(HANDLE& handle, HANDLE none)
{
    if (handle != none) {
        (void)CloseHandle(handle);
        handle = none;
    }
}

#endif
