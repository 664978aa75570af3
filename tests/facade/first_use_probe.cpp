// Checks, in a process of its own, how the first facades create the
// host-process handle. One argument names the check:
//   shared              several facades share one handle, duplicated once;
//   failed-duplication  a failed duplication is not tried again;
//   concurrent          two threads constructing the first facades at once
//                       duplicate once, and both find the handle complete.
// Exit code 0 when the check holds; findings go to standard output.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "exextra.h"
#include "import_patch.h"
#include "process/host_process.h"

namespace {

LONG volatile duplications = 0;
bool fail_duplication = false;
DWORD duplication_delay = 0;

BOOL WINAPI counting_duplicate_handle(HANDLE source_process, HANDLE source, HANDLE target_process,
                                      LPHANDLE target, DWORD access, BOOL inherit, DWORD options)
{
    (void)InterlockedIncrement(&duplications);
    Sleep(duplication_delay);
    if (fail_duplication) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return DuplicateHandle(source_process, source, target_process, target, access, inherit, options);
}

// Facades are never destroyed; each gets storage of its own.
ExExtra* construct_facade()
{
    return new ExExtra();
}

int check_shared()
{
    if (host_process() != nullptr) {
        std::printf("host_process exists before the first facade\n");
        return 1;
    }
    construct_facade();
    HANDLE const first = host_process();
    for (int index = 0; index < 3; ++index) {
        construct_facade()->Terminate(0);
    }
    std::printf("duplications %ld, host_process %p then %p\n", duplications, first, host_process());
    return duplications == 1 && first != nullptr && host_process() == first ? 0 : 1;
}

int check_failed_duplication()
{
    fail_duplication = true;
    for (int index = 0; index < 3; ++index) {
        construct_facade();
    }
    std::printf("duplications %ld, host_process %p\n", duplications, host_process());
    return duplications == 1 && host_process() == nullptr ? 0 : 1;
}

HANDLE volatile start = nullptr;

DWORD WINAPI construct_on_signal(void* seen)
{
    (void)WaitForSingleObject(start, INFINITE);
    construct_facade();
    *static_cast<HANDLE*>(seen) = host_process();
    return 0;
}

int check_concurrent()
{
    // A slow duplication holds the first thread inside the creation while
    // the second arrives.
    duplication_delay = 300;
    start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE seen[2] = {};
    HANDLE threads[2] = {};
    for (int index = 0; index < 2; ++index) {
        threads[index] = CreateThread(nullptr, 0, construct_on_signal, &seen[index], 0, nullptr);
        if (threads[index] == nullptr) {
            std::printf("no thread\n");
            return 2;
        }
    }
    (void)SetEvent(start);
    (void)WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    std::printf("duplications %ld, threads saw %p and %p, host_process %p\n", duplications, seen[0],
                seen[1], host_process());
    return duplications == 1 && seen[0] != nullptr && seen[0] == seen[1] && seen[0] == host_process()
        ? 0
        : 1;
}

} // namespace

int main(int argc, char** argv)
{
    ImportPatch patch(whitebox_module(), "KERNEL32.dll", "DuplicateHandle",
                      reinterpret_cast<void const*>(&counting_duplicate_handle));
    char const* const check = argc > 1 ? argv[1] : "";
    if (std::strcmp(check, "shared") == 0) {
        return check_shared();
    }
    if (std::strcmp(check, "failed-duplication") == 0) {
        return check_failed_duplication();
    }
    if (std::strcmp(check, "concurrent") == 0) {
        return check_concurrent();
    }
    std::printf("usage: first_use_probe shared|failed-duplication|concurrent\n");
    return 64;
}
