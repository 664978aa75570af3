#ifndef EXEXTRA_COMMON_PIPE_H
#define EXEXTRA_COMMON_PIPE_H

#include <windows.h>

// Reads exactly `size` bytes. A pipe may hand a message over in pieces, and
// its writer may send one message in several writes; false when the pipe
// fails on the way.
inline bool read_whole(HANDLE pipe, void* data, DWORD size)
{
    auto* bytes = static_cast<unsigned char*>(data);
    DWORD done = 0;
    while (done < size) {
        DWORD read = 0;
        if (!ReadFile(pipe, bytes + done, size - done, &read, nullptr)) {
            return false;
        }
        done += read;
    }
    return true;
}

#endif
