#ifndef EXEXTRA_PROCESS_HOST_PROCESS_H
#define EXEXTRA_PROCESS_HOST_PROCESS_H

#include <windows.h>

// The one inheritable, wait-only handle to the host process that every worker
// is given, so that it can end when the host ends.
class HostProcessHandle {
public:
    HostProcessHandle();
    ~HostProcessHandle();

    HostProcessHandle(HostProcessHandle const&) = delete;
    HostProcessHandle& operator=(HostProcessHandle const&) = delete;

    HANDLE host_process;
};

// Creates the HostProcessHandle on the first call in the process, whatever the
// outcome of its duplication, and registers its release for unload. Concurrent
// first calls create it once; every call returns only once it is complete.
void create_host_process_handle();

// Null until created, and also when the duplication failed.
HANDLE host_process();

#endif
