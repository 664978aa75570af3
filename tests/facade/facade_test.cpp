// The facade as a host sees it, through the shipped exextra.dll.
#include <gtest/gtest.h>

#include "exextra.h"
#include "import_patch.h"
#include "probe.h"

namespace {

int handle_calls = 0;
decltype(&SetEvent) real_set_event;
decltype(&CloseHandle) real_close;
decltype(&WaitForSingleObject) real_wait;
decltype(&TerminateProcess) real_terminate;

BOOL WINAPI counting_set_event(HANDLE event)
{
    ++handle_calls;
    return real_set_event(event);
}

BOOL WINAPI counting_close(HANDLE handle)
{
    ++handle_calls;
    return real_close(handle);
}

DWORD WINAPI counting_wait(HANDLE handle, DWORD milliseconds)
{
    ++handle_calls;
    return real_wait(handle, milliseconds);
}

BOOL WINAPI counting_terminate(HANDLE process, UINT exit_code)
{
    ++handle_calls;
    return real_terminate(process, exit_code);
}

} // namespace

TEST(Terminate, OnAFreshFacadeTwiceDoesNothing)
{
    ExExtra facade;
    // Patched after the facade is constructed, so nothing its constructor calls is counted.
    ImportPatch set_event(exextra_module(), "KERNEL32.dll", "SetEvent",
                          reinterpret_cast<void const*>(&counting_set_event));
    ImportPatch close(exextra_module(), "KERNEL32.dll", "CloseHandle",
                      reinterpret_cast<void const*>(&counting_close));
    ImportPatch wait(exextra_module(), "KERNEL32.dll", "WaitForSingleObject",
                     reinterpret_cast<void const*>(&counting_wait));
    ImportPatch terminate(exextra_module(), "KERNEL32.dll", "TerminateProcess",
                          reinterpret_cast<void const*>(&counting_terminate));
    real_set_event = set_event.original<decltype(&SetEvent)>();
    real_close = close.original<decltype(&CloseHandle)>();
    real_wait = wait.original<decltype(&WaitForSingleObject)>();
    real_terminate = terminate.original<decltype(&TerminateProcess)>();

    // The largest 32-bit time-out and then zero: neither may lead to a wait, and the second call
    // checks that the first left nothing behind to act on.
    facade.Terminate(4294967295u);
    facade.Terminate(0);

    EXPECT_EQ(handle_calls, 0);
}

TEST(Threads, TheLibraryStartsNone)
{
    // A null slot means the library does not import the function by name. A function looked up at
    // run time would not show here; the thread count below is a separate check.
    for (char const* function : {"CreateThread", "CreateRemoteThread", "QueueUserWorkItem",
                                 "CreateTimerQueueTimer", "RegisterWaitForSingleObject"}) {
        EXPECT_EQ(find_import_slot(exextra_module(), "KERNEL32.dll", function), nullptr) << function;
    }
    for (char const* function : {"_beginthread", "_beginthreadex"}) {
        EXPECT_EQ(find_import_slot(exextra_module(), "msvcrt.dll", function), nullptr) << function;
    }

    long const before = count_process_threads();
    // The count is -1 when no snapshot can be taken. Without this check two failed counts would
    // compare equal and the test would pass.
    ASSERT_GT(before, 0);
    ExExtra first;
    ExExtra second;
    first.Terminate(0);
    second.Terminate(1000);
    EXPECT_EQ(count_process_threads(), before);
}

// Both need a process that has not linked the library: a probe loads it.
TEST(Library, LoadAndUnloadWithoutAFacadeCreateCloseAndStartNothing)
{
    // run_program reports ~0u when the probe cannot start, so a missing probe fails here too.
    ProgramResult const result = run_program(L"library_probe.exe load");
    EXPECT_EQ(result.exit_code, 0u) << result.output;
}

TEST(Library, UnloadClosesTheHostProcessHandleBeforeDeletingTheSpawnLock)
{
    // The probe returns 1 when the order is wrong and 70 to 73 when it could not set the check up;
    // its printed findings tell which.
    ProgramResult const result = run_program(L"library_probe.exe unload-order");
    EXPECT_EQ(result.exit_code, 0u) << result.output;
}
