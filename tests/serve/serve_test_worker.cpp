// A worker built on the serve loop whose work does what the first string
// says: a decimal number is answered as it is; "inheritable" answers 100 plus
// the number of its five handles that a child of it would inherit;
// "error-mode" answers the process's error mode; "fail:N[:M]" fails with the
// reason N (then M), "fail-then-succeed:N" gives the reason N and answers 1,
// "fail-on-thread:N" gives it from another thread; the rest go wrong on
// demand (see `misbehave`). Built three times: in the three-argument form, with
// SERVE_WITH_PROGRESS in the extended form with a stall limit of
// STALL_LIMIT_MILLISECONDS, and with SERVE_WITH_TEST_CLOCK too, where the
// loop's clock and its watch's wait are the test's (see `finish_past_limit`).
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "serve.h"
#include "serve_test_worker.h"

#if defined(SERVE_WITH_TEST_CLOCK)
#include "import_patch.h"
#endif

// Calls the pure virtual work() from the base's constructor, where the
// object is still a Base. Outside the anonymous namespace, so that the
// optimiser cannot know every override and drop the call.
struct PureCallBase;
__attribute__((noipa)) void call_work(PureCallBase* object);
struct PureCallBase {
    PureCallBase() { call_work(this); }
    virtual ~PureCallBase() = default;
    virtual void work() = 0;
};
struct PureCallDerived : PureCallBase {
    void work() override {}
};
void call_work(PureCallBase* object)
{
    object->work();
}

namespace {

WorkerHandles started_with;

DWORD count_inheritable()
{
    HANDLE const all[] = {started_with.host_process, started_with.stop_event, started_with.request_read,
                          started_with.reply_write, started_with.block_mapping};
    DWORD count = 100;
    for (HANDLE handle : all) {
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags) || (flags & HANDLE_FLAG_INHERIT) != 0) {
            ++count;
        }
    }
    return count;
}

__attribute__((noinline)) unsigned recurse(unsigned depth)
{
    char volatile frame[4096];
    frame[0] = static_cast<char>(depth);
    // Never true before the stack ends.
    return depth == 0xFFFFFFFFu ? 0 : recurse(depth + 1) + frame[0];
}

// The runtime cases take ucrtbase.dll, loaded before the loop starts, as a
// worker built against it would: Wine's msvcrt.dll, like old systems', calls
// no handler for either.
FARPROC runtime_function(char const* name)
{
    HMODULE const runtime = GetModuleHandleW(L"ucrtbase.dll");
    return runtime == nullptr ? nullptr : GetProcAddress(runtime, name);
}

// Answers 0 only when the runtime lacks what the case needs.
DWORD misbehave(char const* what, ServeProgress* progress)
{
    if (std::strcmp(what, "access-violation") == 0) {
        *static_cast<int volatile*>(nullptr) = 1;
    } else if (std::strcmp(what, "stack-overflow") == 0) {
        return recurse(0);
    } else if (std::strcmp(what, "divide-by-zero") == 0) {
        int volatile one = 1;
        int volatile zero = 0;
        return static_cast<DWORD>(one / zero);
    } else if (std::strcmp(what, "throw") == 0) {
        throw std::runtime_error("escapes the work");
    } else if (std::strcmp(what, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(what, "pure-call") == 0) {
        PureCallDerived derived;
    } else if (std::strcmp(what, "runtime-pure-call") == 0) {
        // What code built by Microsoft's compiler calls for a pure virtual call.
        if (auto const pure_call = reinterpret_cast<void(__cdecl*)()>(
                reinterpret_cast<void*>(runtime_function("_purecall")))) {
            pure_call();
        }
        return 0;
    } else if (std::strcmp(what, "invalid-parameter") == 0) {
        using CopyFunction = int(__cdecl*)(char*, size_t, char const*);
        if (auto const copy = reinterpret_cast<CopyFunction>(
                reinterpret_cast<void*>(runtime_function("strcpy_s")))) {
            return static_cast<DWORD>(copy(nullptr, 0, nullptr));
        }
        return 0;
    } else if (std::strcmp(what, "hang") == 0) {
        Sleep(INFINITE);
    } else if (std::strncmp(what, "sleep:", 6) == 0) {
        Sleep(std::strtoul(what + 6, nullptr, 10));
        return 1;
    } else if (std::strncmp(what, "report:", 7) == 0) {
        // report:EVERY:FOR, in milliseconds.
        char* rest = nullptr;
        DWORD const every = std::strtoul(what + 7, &rest, 10);
        DWORD const total = std::strtoul(rest + 1, nullptr, 10);
        for (DWORD slept = 0; slept < total; slept += every) {
            Sleep(every);
            if (progress != nullptr) {
                progress->report();
            }
        }
        return 1;
    }
    return 0;
}

#if defined(SERVE_WITH_TEST_CLOCK)
// The loop's clock runs `clock_offset` ahead of the system's, and the next
// wake of the watch for the end of the work says "timed out" once
// `lie_to_watch` is set: the one order of events in which the watch finds
// the limit passed although the work has just returned.
LONG volatile clock_offset = 0;
LONG volatile lie_to_watch = 0;
DWORD serving_thread = 0;
decltype(&GetTickCount) real_tick_count = nullptr;
decltype(&WaitForMultipleObjects) real_wait = nullptr;

DWORD WINAPI test_tick_count()
{
    return real_tick_count() + static_cast<DWORD>(clock_offset);
}

// Only the watch waits on several objects from a thread other than the
// serving one, and only while work runs.
LONG volatile watch_waits = 0;

DWORD WINAPI test_wait(DWORD count, HANDLE const* handles, BOOL all, DWORD milliseconds)
{
    if (GetCurrentThreadId() == serving_thread) {
        return real_wait(count, handles, all, milliseconds);
    }
    (void)InterlockedExchange(&watch_waits, 1);
    DWORD const woken = real_wait(count, handles, all, milliseconds);
    (void)InterlockedExchange(&watch_waits, 0);
    // The watch's third handle is raised when the work begins or ends.
    if (woken == WAIT_OBJECT_0 + 2 && InterlockedExchange(&lie_to_watch, 0) != 0) {
        return WAIT_TIMEOUT;
    }
    return woken;
}

// Work whose clock passes the stall limit without a report, and which
// returns before the watch looks.
DWORD finish_past_limit()
{
    // Once the watch waits on the running work, the next wake is for its end.
    while (InterlockedCompareExchange(&watch_waits, 0, 0) == 0) {
        Sleep(1);
    }
    (void)InterlockedExchangeAdd(&clock_offset, static_cast<LONG>(2 * STALL_LIMIT_MILLISECONDS));
    (void)InterlockedExchange(&lie_to_watch, 1);
    return 1;
}
#endif

DWORD WINAPI fail_from_thread(void* reason)
{
    return fail_request(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(reason)));
}

DWORD give_reasons(char const* what)
{
    if (std::strncmp(what, "fail:", 5) == 0) {
        char* rest = nullptr;
        DWORD const reason = std::strtoul(what + 5, &rest, 10);
        DWORD const value = fail_request(reason);
        if (*rest == ':') {
            (void)fail_request(std::strtoul(rest + 1, nullptr, 10));
        }
        return value;
    }
    if (std::strncmp(what, "fail-then-succeed:", 18) == 0) {
        (void)fail_request(std::strtoul(what + 18, nullptr, 10));
        return 1;
    }
    DWORD const reason = std::strtoul(what + 15, nullptr, 10);
    HANDLE const thread = CreateThread(nullptr, 0, fail_from_thread,
                                       reinterpret_cast<void*>(static_cast<ULONG_PTR>(reason)), 0, nullptr);
    if (thread != nullptr) {
        (void)WaitForSingleObject(thread, INFINITE);
        (void)CloseHandle(thread);
    }
    return 0;
}

DWORD answer(char const* first, ServeProgress* progress)
{
    if (std::strncmp(first, "fail", 4) == 0) {
        return give_reasons(first);
    }
    if (std::strcmp(first, "inheritable") == 0) {
        return count_inheritable();
    }
    if (std::strcmp(first, "error-mode") == 0) {
        return GetErrorMode();
    }
#if defined(SERVE_WITH_TEST_CLOCK)
    if (std::strcmp(first, "finish-past-limit") == 0) {
        return finish_past_limit();
    }
#endif
    if (first[0] >= '0' && first[0] <= '9') {
        return static_cast<DWORD>(std::strtoul(first, nullptr, 10));
    }
    return misbehave(first, progress);
}

#if defined(SERVE_WITH_PROGRESS)
DWORD work(char const* first, char const*, ServeProgress& progress, void*)
{
    return answer(first, &progress);
}
#else
DWORD work(char const* first, char const*, void*)
{
    return answer(first, nullptr);
}
#endif

} // namespace

int main(int argc, char** argv)
{
    if (!parse_worker_command_line(argc, argv, started_with)) {
        return WORKER_EXIT_BAD_COMMAND_LINE;
    }
    (void)LoadLibraryW(L"ucrtbase.dll");
#if defined(SERVE_WITH_TEST_CLOCK)
    serving_thread = GetCurrentThreadId();
    HMODULE const self = GetModuleHandleW(nullptr);
    ImportPatch clock(self, "kernel32.dll", "GetTickCount", reinterpret_cast<void const*>(&test_tick_count));
    ImportPatch wait(self, "kernel32.dll", "WaitForMultipleObjects", reinterpret_cast<void const*>(&test_wait));
    real_tick_count = clock.original<decltype(&GetTickCount)>();
    real_wait = wait.original<decltype(&WaitForMultipleObjects)>();
    if (!clock.applied() || !wait.applied()) {
        return 98;
    }
#endif
#if defined(SERVE_WITH_PROGRESS)
    ServeOptions options;
    options.stall_limit_milliseconds = STALL_LIMIT_MILLISECONDS;
    return serve_requests(started_with, work, nullptr, options);
#else
    return serve_requests(started_with, work, nullptr);
#endif
}
