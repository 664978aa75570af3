/*
 * Replaces entries in the running program's import table so that its confinement calls are written
 * down and can be made to fail on demand. Installation reads the settings from the environment and
 * then patches the imports; functions looked up at run time are swapped when the patched
 * GetProcAddress is asked for them. Each recording replacement builds a line and hands it to
 * refuse, which logs it and decides whether the real function is called. The settings and the
 * pointers to the real functions are shared by all of them, so installation must come before the
 * calls to be caught.
 */
#include "call_recorder.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "handle.h"
#include "import_patch.h"

namespace {

// An empty path turns off the log only; the missing and refused lists still take effect.
std::wstring calls_file;
// Both lists are split at commas alone, so a space after a comma would become part of the next
// name and stop it from matching.
std::string missing;
std::string refused;
// Holds the patch objects beyond the end of install_call_recorder.
std::vector<std::unique_ptr<ImportPatch>> patches;

decltype(&GetProcAddress) real_get_proc_address = nullptr;
decltype(&SetInformationJobObject) real_set_job_information = nullptr;
decltype(&AssignProcessToJobObject) real_assign = nullptr;
using SetFlagsFunction = BOOL(WINAPI*)(DWORD);
using SetDllDirectoryFunction = BOOL(WINAPI*)(wchar_t const*);
using SetPolicyFunction = BOOL(WINAPI*)(int, void*, SIZE_T);
// These four stay null until recording_get_proc_address finds the function. It fills the pointer
// before it hands out the replacement, so a replacement got that way has something to call.
SetFlagsFunction real_set_default_directories = nullptr;
SetDllDirectoryFunction real_set_dll_directory = nullptr;
SetFlagsFunction real_set_search_path_mode = nullptr;
SetPolicyFunction real_set_policy = nullptr;
decltype(&GetTokenInformation) real_get_token_information = nullptr;

// Commas around both sides make only whole names match: in the list
// "SetDllDirectoryW,SetSearchPathMode", the name "SetDllDirectory" is not found.
bool listed(std::string const& list, char const* name)
{
    return ("," + list + ",").find(std::string(",") + name + ",") != std::string::npos;
}

void record(std::string line, char const* function)
{
    if (listed(refused, function)) {
        line += " refused";
    }
    if (calls_file.empty()) {
        return;
    }
    line += "\n";
    // The file is opened and closed for each line, so earlier lines are already in it if the
    // process ends abruptly. Append access puts each write at the end, and OPEN_ALWAYS creates the
    // file for the first line.
    HANDLE file = CreateFileW(calls_file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    // A line that cannot be written shows as a missing call.
    if (file != INVALID_HANDLE_VALUE) {
        (void)WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    close_handle(file, INVALID_HANDLE_VALUE);
}

// Records the call; true when the test wants it refused.
bool refuse(std::string const& line, char const* function)
{
    // Recording comes first because its file calls can change the last error, which the caller of
    // a refused function must see as ERROR_ACCESS_DENIED.
    record(line, function);
    if (listed(refused, function)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return true;
    }
    return false;
}

std::string hex(unsigned long long value)
{
    // The longest result needs 19 chars: "0x", 16 digits and the terminator.
    char text[24];
    (void)std::snprintf(text, sizeof text, "0x%llx", value);
    return text;
}

// Flags 0x2608 with one process and 1 GiB give "limits active-process=1 job-memory=1073741824
// die-on-unhandled-exception kill-on-job-close". An extra 0x20 would add " 0x20" at the end.
std::string describe_limits(JOBOBJECT_EXTENDED_LIMIT_INFORMATION const& limits)
{
    DWORD flags = limits.BasicLimitInformation.LimitFlags;
    std::string text = "limits";
    struct Named {
        DWORD flag;
        char const* name;
    };
    // The order of this table, not that of the bits, is the order of the words in the line, and
    // the tests compare whole lines.
    Named const names[] = {
        {JOB_OBJECT_LIMIT_ACTIVE_PROCESS, "active-process="},
        {JOB_OBJECT_LIMIT_JOB_MEMORY, "job-memory="},
        {JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION, "die-on-unhandled-exception"},
        {JOB_OBJECT_LIMIT_BREAKAWAY_OK, "breakaway-ok"},
        {JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, "silent-breakaway-ok"},
        {JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, "kill-on-job-close"},
    };
    for (Named const& named : names) {
        if ((flags & named.flag) == 0) {
            continue;
        }
        // Each named flag is cleared, so what is left after the loop is exactly what the table
        // does not know.
        flags &= ~named.flag;
        text += std::string(" ") + named.name;
        if (named.flag == JOB_OBJECT_LIMIT_ACTIVE_PROCESS) {
            text += std::to_string(limits.BasicLimitInformation.ActiveProcessLimit);
        } else if (named.flag == JOB_OBJECT_LIMIT_JOB_MEMORY) {
            text += std::to_string(static_cast<unsigned long long>(limits.JobMemoryLimit));
        }
    }
    if (flags != 0) {
        text += " " + hex(flags);
    }
    return text;
}

BOOL WINAPI record_set_job_information(HANDLE job, JOBOBJECTINFOCLASS type, void* information, DWORD size)
{
    std::string line = "SetInformationJobObject ";
    // The buffer is read as a structure only when both class and size fit; any other call is
    // recorded by its numbers alone.
    if (type == JobObjectExtendedLimitInformation && size == sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
        line += describe_limits(*static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(information));
    } else if (type == JobObjectBasicUIRestrictions && size == sizeof(JOBOBJECT_BASIC_UI_RESTRICTIONS)) {
        line += "ui-restrictions "
                + hex(static_cast<JOBOBJECT_BASIC_UI_RESTRICTIONS*>(information)->UIRestrictionsClass);
    } else {
        line += "class " + std::to_string(static_cast<int>(type)) + " size " + std::to_string(size);
    }
    return refuse(line, "SetInformationJobObject") ? FALSE : real_set_job_information(job, type, information, size);
}

BOOL WINAPI record_assign(HANDLE job, HANDLE process)
{
    // Compares ids and not handles, because a process can be named by a pseudo handle as well as
    // by a real one.
    std::string const whose = GetProcessId(process) == GetCurrentProcessId() ? "self" : "another process";
    return refuse("AssignProcessToJobObject " + whose, "AssignProcessToJobObject") ? FALSE
                                                                                    : real_assign(job, process);
}

BOOL WINAPI record_set_default_directories(DWORD flags)
{
    return refuse("SetDefaultDllDirectories " + hex(flags), "SetDefaultDllDirectories")
               ? FALSE
               : real_set_default_directories(flags);
}

BOOL WINAPI record_set_dll_directory(wchar_t const* folder)
{
    // Null and "" must look different in the log: null restores the default search order, while ""
    // takes the current directory out of it.
    std::string shown = "null";
    if (folder != nullptr) {
        // The zeroed buffer and the limit one below its size keep the text terminated.
        char narrow[MAX_PATH] = {};
        (void)WideCharToMultiByte(CP_UTF8, 0, folder, -1, narrow, MAX_PATH - 1, nullptr, nullptr);
        shown = std::string("\"") + narrow + "\"";
    }
    return refuse("SetDllDirectoryW " + shown, "SetDllDirectoryW") ? FALSE : real_set_dll_directory(folder);
}

BOOL WINAPI record_set_search_path_mode(DWORD flags)
{
    return refuse("SetSearchPathMode " + hex(flags), "SetSearchPathMode") ? FALSE : real_set_search_path_mode(flags);
}

// Maps the system's policy numbers to the words used in the log; null makes the caller print the
// number instead.
char const* policy_name(int policy)
{
    switch (policy) {
    case 2: return "dynamic-code";
    case 3: return "strict-handle-check";
    case 4: return "system-call-disable";
    case 6: return "extension-point-disable";
    case 8: return "signature";
    case 9: return "font-disable";
    case 10: return "image-load";
    case 13: return "child-process";
    default: return nullptr;
    }
}

BOOL WINAPI record_set_policy(int policy, void* buffer, SIZE_T size)
{
    char const* const name = policy_name(policy);
    // Policy 10 with the flags 7 gives "image-load 0x7"; an unlisted policy 99 with 8 bytes gives
    // "99 size 8".
    std::string line = "SetProcessMitigationPolicy " + (name != nullptr ? std::string(name) : std::to_string(policy));
    // Every policy that the loop sets is one DWORD of flags.
    line += size == sizeof(DWORD) ? " " + hex(*static_cast<DWORD*>(buffer)) : " size " + std::to_string(size);
    return refuse(line, "SetProcessMitigationPolicy") ? FALSE : real_set_policy(policy, buffer, size);
}

// Ties a function name to its recording replacement and to the address of the pointer that will
// hold the real function.
struct StandIn {
    char const* name;
    void* replacement;
    void** real;
};

// A function added here needs a replacement with exactly the same signature and calling
// convention, since the casts hide any mismatch from the compiler.
StandIn const STAND_INS[] = {
    {"SetDefaultDllDirectories", reinterpret_cast<void*>(&record_set_default_directories),
     reinterpret_cast<void**>(&real_set_default_directories)},
    {"SetDllDirectoryW", reinterpret_cast<void*>(&record_set_dll_directory),
     reinterpret_cast<void**>(&real_set_dll_directory)},
    {"SetSearchPathMode", reinterpret_cast<void*>(&record_set_search_path_mode),
     reinterpret_cast<void**>(&real_set_search_path_mode)},
    {"SetProcessMitigationPolicy", reinterpret_cast<void*>(&record_set_policy),
     reinterpret_cast<void**>(&real_set_policy)},
};

FARPROC WINAPI recording_get_proc_address(HMODULE module, char const* name)
{
    // An ordinal, not a name.
    if (HIWORD(reinterpret_cast<ULONG_PTR>(name)) == 0) {
        return real_get_proc_address(module, name);
    }
    // Tested before the real lookup, so a listed name looks absent even on a system that has it.
    if (listed(missing, name)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC const found = real_get_proc_address(module, name);
    for (StandIn const& stand_in : STAND_INS) {
        // A replacement is handed out only for a function that was really found, so one that the
        // system lacks still comes back as null.
        if (found != nullptr && std::string(name) == stand_in.name) {
            *stand_in.real = reinterpret_cast<void*>(found);
            return reinterpret_cast<FARPROC>(stand_in.replacement);
        }
    }
    return found;
}

BOOL WINAPI reversing_get_token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* information,
                                            DWORD size, DWORD* needed)
{
    BOOL const done = real_get_token_information(token, kind, information, size, needed);
    // The usual first call that only asks for the size fails and is passed on untouched; only a
    // filled buffer is reversed. Each entry moves whole, so a privilege keeps its attributes.
    if (done && kind == TokenPrivileges && information != nullptr) {
        auto* const privileges = static_cast<TOKEN_PRIVILEGES*>(information);
        std::reverse(privileges->Privileges, privileges->Privileges + privileges->PrivilegeCount);
    }
    return done;
}

std::wstring variable(wchar_t const* name)
{
    wchar_t value[1024];
    DWORD const length = GetEnvironmentVariableW(name, value, 1024);
    // On success the length excludes the terminator and is at most 1023. A larger result is the
    // size needed, so a value that is too long counts as unset.
    return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

std::string narrow(std::wstring const& text)
{
    // Cuts each character down to one char, which keeps the ASCII names of functions intact.
    return std::string(text.begin(), text.end());
}

// Patches the main program's imports only, so calls made from inside its DLLs go unrecorded.
// Function is deduced from both arguments, so replacement and real pointer must have the same
// type.
template <typename Function>
bool patch(char const* dll, char const* name, Function replacement, Function& real)
{
    patches.emplace_back(new ImportPatch(GetModuleHandleW(nullptr), dll, name, reinterpret_cast<void const*>(replacement)));
    real = patches.back()->original<Function>();
    return patches.back()->applied();
}

} // namespace

bool install_call_recorder()
{
    // The settings are read before the first patch because the replacements consult them as soon
    // as they are in place.
    calls_file = variable(L"EXEXTRA_TEST_CALLS");
    missing = narrow(variable(L"EXEXTRA_TEST_MISSING"));
    refused = narrow(variable(L"EXEXTRA_TEST_REFUSE"));
    try {
        bool const reversed = variable(L"EXEXTRA_TEST_PRIVILEGE_ORDER") == L"reversed";
        // Stops at the first patch that fails, and the earlier ones remain in the list.
        // GetTokenInformation is patched only when reversal is asked for, so a program that does
        // not import it can still succeed otherwise.
        return patch("kernel32.dll", "GetProcAddress", &recording_get_proc_address, real_get_proc_address)
               && patch("kernel32.dll", "SetInformationJobObject", &record_set_job_information,
                        real_set_job_information)
               && patch("kernel32.dll", "AssignProcessToJobObject", &record_assign, real_assign)
               && (!reversed
                   || patch("advapi32.dll", "GetTokenInformation", &reversing_get_token_information,
                            real_get_token_information));
    } catch (std::exception const&) {
        return false;
    }
}
