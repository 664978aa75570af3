#include "fences.h"

#include <windows.h>

#include <csignal>
#include <cstdint>
#include <exception>

#include "serve.h"
#include "system_function.h"

// Each handler runs where something went badly wrong, perhaps on a thread
// whose stack has overflowed or whose heap lock is held: it calls nothing
// but TerminateProcess.

namespace exextra_serve_internal {

namespace {

using PureCallHandler = void(__cdecl*)();
using InvalidParameterHandler = void(__cdecl*)(wchar_t const*, wchar_t const*, wchar_t const*, unsigned, uintptr_t);
using SetPureCallHandlerFunction = PureCallHandler(__cdecl*)(PureCallHandler);
using SetInvalidParameterHandlerFunction = InvalidParameterHandler(__cdecl*)(InvalidParameterHandler);
using SetAbortBehaviorFunction = unsigned(__cdecl*)(unsigned, unsigned);
using SetThreadStackGuaranteeFunction = BOOL(WINAPI*)(PULONG);

// The message abort() writes, and the fault report it may ask for.
unsigned const ABORT_MESSAGE_AND_REPORT = 0x1 | 0x2;
// Room for the handlers when the stack has overflowed.
ULONG const STACK_GUARANTEE_BYTES = 64 * 1024;

LONG WINAPI end_on_unhandled_exception(EXCEPTION_POINTERS*)
{
    end_worker_now(WORKER_EXIT_CRASHED);
}

void end_on_terminate()
{
    end_worker_now(WORKER_EXIT_TERMINATE_CALLED);
}

void __cdecl end_on_abort(int)
{
    end_worker_now(WORKER_EXIT_ABORT_CALLED);
}

void __cdecl end_on_pure_call()
{
    end_worker_now(WORKER_EXIT_PURE_CALL);
}

void __cdecl end_on_invalid_parameter(wchar_t const*, wchar_t const*, wchar_t const*, unsigned, uintptr_t)
{
    end_worker_now(WORKER_EXIT_INVALID_PARAMETER);
}

// Whichever C runtime DLL the worker was linked against: msvcrt.dll for
// MinGW's default, ucrtbase.dll for a newer one.
void fence_runtime(HMODULE runtime)
{
    if (auto const set_pure_call = find_system_function<SetPureCallHandlerFunction>(runtime, "_set_purecall_handler")) {
        (void)set_pure_call(&end_on_pure_call);
    }
    if (auto const set_invalid_parameter =
            find_system_function<SetInvalidParameterHandlerFunction>(runtime, "_set_invalid_parameter_handler")) {
        (void)set_invalid_parameter(&end_on_invalid_parameter);
    }
    if (auto const set_abort_behavior = find_system_function<SetAbortBehaviorFunction>(runtime, "_set_abort_behavior")) {
        (void)set_abort_behavior(0, ABORT_MESSAGE_AND_REPORT);
    }
}

} // namespace

void end_worker_now(int exit_code)
{
    for (;;) {
        (void)TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exit_code));
    }
}

void install_fences()
{
    // Critical-error and fault dialogs wait for a person; nobody is there.
    (void)SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // The last chance of every thread, before the system's report or debugger.
    (void)SetUnhandledExceptionFilter(&end_on_unhandled_exception);
    (void)std::set_terminate(&end_on_terminate);
    (void)std::signal(SIGABRT, &end_on_abort);
    fence_runtime(GetModuleHandleW(L"msvcrt.dll"));
    fence_runtime(GetModuleHandleW(L"ucrtbase.dll"));
#if defined(_MSC_VER)
    // A runtime linked in statically has no DLL to look in.
    (void)_set_purecall_handler(&end_on_pure_call);
    (void)_set_invalid_parameter_handler(&end_on_invalid_parameter);
#endif
    // Vista and later: the serving thread keeps room for the filter after a
    // stack overflow. Without it the filter still runs in what is left.
    if (auto const guarantee = find_system_function<SetThreadStackGuaranteeFunction>(
            GetModuleHandleW(L"kernel32"), "SetThreadStackGuarantee")) {
        ULONG size = STACK_GUARANTEE_BYTES;
        (void)guarantee(&size);
    }
}

} // namespace exextra_serve_internal
