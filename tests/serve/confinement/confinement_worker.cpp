// A worker on the serve loop whose work tries, by its first string, each
// thing that confinement forbids, and answers what the system said:
//   a decimal number         answered as it is
//   pid                      its process id
//   enable-privilege:NAME    enables privilege NAME: 0, or the error
//   save-registry            enables SeBackupPrivilege as well as it can, then
//                            saves HKEY_CURRENT_USER to the file named by the
//                            second string: 0, or the error
//   load-library:NAME        LoadLibraryW(NAME): 0 when it loaded, or the error
//   search-mode              1 when safe search mode could still be switched
//                            off, otherwise 0
//   in-job                   1 when the process is in a job, otherwise 0
//   spawn-grandchild         starts confinement_child.exe beside it, which
//                            starts a grandchild: the child's id, or 0
//   breakaway                starts that child with CREATE_BREAKAWAY_FROM_JOB:
//                            0 when it started (and ends it), or the error
// Its options come from EXEXTRA_TEST_SERVE_OPTIONS, words separated by
// commas: plain (the three-argument form), children (allow_child_processes),
// dynamic-code (allow_dynamic_code), memory=N (memory_limit_bytes). Its
// confinement calls are recorded (call_recorder.h); it exits with 98 when
// the recorder cannot be installed.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "call_recorder.h"
#include "handle.h"
#include "serve.h"

namespace {

DWORD enable_privilege(wchar_t const* name)
{
    HANDLE token = nullptr;
    TOKEN_PRIVILEGES privileges = {};
    DWORD result = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        return GetLastError();
    }
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) {
        result = GetLastError();
    } else if (!AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr)) {
        result = GetLastError();
    } else {
        // ERROR_NOT_ALL_ASSIGNED comes with success.
        result = GetLastError();
    }
    close_handle(token, nullptr);
    return result;
}

std::wstring wide(char const* text)
{
    wchar_t buffer[1024] = {};
    (void)MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer, 1023);
    return buffer;
}

DWORD save_registry(char const* path)
{
    (void)enable_privilege(L"SeBackupPrivilege");
    std::wstring const file = wide(path);
    (void)DeleteFileW(file.c_str());
    LONG const result = RegSaveKeyW(HKEY_CURRENT_USER, file.c_str(), nullptr);
    (void)DeleteFileW(file.c_str());
    return static_cast<DWORD>(result);
}

DWORD load_library(char const* name)
{
    HMODULE const module = LoadLibraryW(wide(name).c_str());
    if (module == nullptr) {
        return GetLastError();
    }
    (void)FreeLibrary(module);
    return 0;
}

DWORD search_mode_can_be_switched_off()
{
    return SetSearchPathMode(BASE_SEARCH_PATH_DISABLE_SAFE_SEARCHMODE) ? 1 : 0;
}

DWORD in_job()
{
    BOOL in = FALSE;
    return IsProcessInJob(GetCurrentProcess(), nullptr, &in) && in ? 1 : 0;
}

// Starts confinement_child.exe from this program's folder; its process, or
// null with the error left in place.
HANDLE start_child(char const* argument, DWORD flags)
{
    wchar_t path[MAX_PATH];
    DWORD const length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH) {
        return nullptr;
    }
    std::wstring command = path;
    command = L"\"" + command.substr(0, command.find_last_of(L'\\') + 1) + L"confinement_child.exe\" " + wide(argument);
    STARTUPINFOW startup_info = {};
    startup_info.cb = sizeof startup_info;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW | flags, nullptr, nullptr,
                        &startup_info, &process)) {
        return nullptr;
    }
    close_handle(process.hThread, nullptr);
    return process.hProcess;
}

DWORD spawn_grandchild()
{
    HANDLE child = start_child("child", 0);
    DWORD const id = child == nullptr ? 0 : GetProcessId(child);
    close_handle(child, nullptr);
    return id;
}

DWORD break_away()
{
    HANDLE child = start_child("grandchild", CREATE_BREAKAWAY_FROM_JOB);
    if (child == nullptr) {
        return GetLastError();
    }
    (void)TerminateProcess(child, 0);
    close_handle(child, nullptr);
    return 0;
}

bool starts_with(char const* text, char const* prefix, char const*& rest)
{
    size_t const length = std::strlen(prefix);
    rest = text + length;
    return std::strncmp(text, prefix, length) == 0;
}

DWORD answer(char const* first, char const* second)
{
    char const* rest = nullptr;
    if (first[0] >= '0' && first[0] <= '9') {
        return static_cast<DWORD>(std::strtoul(first, nullptr, 10));
    }
    if (std::strcmp(first, "pid") == 0) {
        return GetCurrentProcessId();
    }
    if (starts_with(first, "enable-privilege:", rest)) {
        return enable_privilege(wide(rest).c_str());
    }
    if (std::strcmp(first, "save-registry") == 0) {
        return save_registry(second);
    }
    if (starts_with(first, "load-library:", rest)) {
        return load_library(rest);
    }
    if (std::strcmp(first, "search-mode") == 0) {
        return search_mode_can_be_switched_off();
    }
    if (std::strcmp(first, "in-job") == 0) {
        return in_job();
    }
    if (std::strcmp(first, "spawn-grandchild") == 0) {
        return spawn_grandchild();
    }
    if (std::strcmp(first, "breakaway") == 0) {
        return break_away();
    }
    return ~0u;
}

DWORD work(char const* first, char const* second, ServeProgress&, void*)
{
    return answer(first, second);
}

DWORD plain_work(char const* first, char const* second, void*)
{
    return answer(first, second);
}

bool has_word(std::string const& words, char const* word)
{
    return ("," + words + ",").find(std::string(",") + word + ",") != std::string::npos;
}

std::string options_text()
{
    char value[256];
    DWORD const length = GetEnvironmentVariableA("EXEXTRA_TEST_SERVE_OPTIONS", value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

} // namespace

int main(int argc, char** argv)
{
    WorkerHandles handles;
    if (!parse_worker_command_line(argc, argv, handles)) {
        return WORKER_EXIT_BAD_COMMAND_LINE;
    }
    if (!install_call_recorder()) {
        return 98;
    }
    std::string const words = options_text();
    if (has_word(words, "plain")) {
        return serve_requests(handles, plain_work, nullptr);
    }
    ServeOptions options;
    options.allow_child_processes = has_word(words, "children");
    options.allow_dynamic_code = has_word(words, "dynamic-code");
    size_t const memory = words.find("memory=");
    if (memory != std::string::npos) {
        options.memory_limit_bytes = static_cast<SIZE_T>(std::strtoull(words.c_str() + memory + 7, nullptr, 10));
    }
    return serve_requests(handles, work, nullptr, options);
}
