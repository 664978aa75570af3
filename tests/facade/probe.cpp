#include "probe.h"

#include <tlhelp32.h>

long count_process_threads()
{
    HANDLE const snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    long count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) {
            ++count;
        }
    }
    (void)CloseHandle(snapshot);
    return count;
}

namespace {

// ObjectBasicInformation (class 0) as ntdll fills it.
struct ObjectBasicInformation {
    ULONG attributes;
    ACCESS_MASK granted_access;
    ULONG handle_count;
    ULONG pointer_count;
    ULONG reserved[10];
};
using NtQueryObjectFunction = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

} // namespace

ACCESS_MASK granted_access(HANDLE handle)
{
    auto const query = reinterpret_cast<NtQueryObjectFunction>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll"), "NtQueryObject")));
    ObjectBasicInformation information = {};
    if (query == nullptr || query(handle, 0, &information, sizeof information, nullptr) < 0) {
        return 0;
    }
    return information.granted_access;
}

ProgramResult run_program(std::wstring command_line)
{
    ProgramResult result = {~0u, {}};
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE output_read = nullptr;
    HANDLE output_write = nullptr;
    if (!CreatePipe(&output_read, &output_write, &inheritable, 0)) {
        return result;
    }
    (void)SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output_write;
    startup.hStdError = output_write;
    PROCESS_INFORMATION process = {};
    // Without a console of its own: under Wine a new console means starting
    // conhost, which can hang while the prefix's services are still starting.
    BOOL const started = CreateProcessW(nullptr, &command_line[0], nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    (void)CloseHandle(output_write);
    if (started) {
        // Read while it runs, not up to the end of the pipe: a process that
        // Wine starts for the desktop may inherit the write end and keep it open.
        bool ended = false;
        while (!ended) {
            ended = WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0;
            DWORD available = 0;
            while (PeekNamedPipe(output_read, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
                char buffer[512];
                DWORD read = 0;
                if (!ReadFile(output_read, buffer, sizeof buffer, &read, nullptr) || read == 0) {
                    break;
                }
                result.output.append(buffer, read);
            }
        }
        (void)GetExitCodeProcess(process.hProcess, &result.exit_code);
        (void)CloseHandle(process.hThread);
        (void)CloseHandle(process.hProcess);
    }
    (void)CloseHandle(output_read);
    return result;
}
