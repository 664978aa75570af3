#include "host_process.h"

#include <cstdlib>
#include <new>

#include "handle.h"

HostProcessHandle::HostProcessHandle() : host_process(nullptr)
{
    // A failed duplication leaves null, which each launch passes on as it is.
    (void)DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(),
                          &host_process, SYNCHRONIZE, TRUE, 0);
}

HostProcessHandle::~HostProcessHandle()
{
    close_handle(host_process, nullptr);
}

namespace {

enum : LONG { NOT_CREATED, CREATING, CREATED };

// Static storage: the object must not depend on the heap, and its release is
// registered by hand at creation rather than at load.
alignas(HostProcessHandle) unsigned char storage[sizeof(HostProcessHandle)];
HostProcessHandle* instance = nullptr;
LONG volatile state = NOT_CREATED;

void release_host_process_handle()
{
    instance->~HostProcessHandle();
}

} // namespace

void create_host_process_handle()
{
    if (InterlockedCompareExchange(&state, CREATING, NOT_CREATED) == NOT_CREATED) {
        instance = new (storage) HostProcessHandle();
        // Should registration fail, the handle just lives until the process ends.
        (void)std::atexit(release_host_process_handle);
        (void)InterlockedExchange(&state, CREATED);
        return;
    }
    // Another thread is creating it: a duplication takes microseconds.
    while (InterlockedCompareExchange(&state, CREATED, CREATED) != CREATED) {
        Sleep(1);
    }
}

HANDLE host_process()
{
    return instance != nullptr ? instance->host_process : nullptr;
}
