// A worker built on the serve loop whose work does what the first string
// says: a decimal number is answered as it is; "inheritable" answers 100 plus
// the number of its five handles that a child of it would inherit; the rest
// go wrong on demand (see `misbehave`). Built twice: in the three-argument
// form, and with SERVE_WITH_PROGRESS in the extended form with a stall limit
// of STALL_LIMIT_MILLISECONDS.
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "serve.h"
#include "serve_test_worker.h"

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

DWORD answer(char const* first, ServeProgress* progress)
{
    if (std::strcmp(first, "inheritable") == 0) {
        return count_inheritable();
    }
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
#if defined(SERVE_WITH_PROGRESS)
    ServeOptions options;
    options.stall_limit_milliseconds = STALL_LIMIT_MILLISECONDS;
    return serve_requests(started_with, work, nullptr, options);
#else
    return serve_requests(started_with, work, nullptr);
#endif
}
