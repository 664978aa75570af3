#include "confinement.h"

#include <windows.h>

#include "handle.h"
#include "system_function.h"

// What confinement leaves alone on purpose:
// - The integrity level. A process at Low integrity may not write where its
//   user can, and writing the destination the host named, with its
//   temporary file beside it, is the worker's job. A restricted token would
//   take the same rights away.
// - The user's own access: the worker reads the source and writes the
//   destination with the host's identity, as the host asked it to.

namespace exextra_serve_internal {

namespace {

using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
using SetDllDirectoryFunction = BOOL(WINAPI*)(wchar_t const*);
using SetSearchPathModeFunction = BOOL(WINAPI*)(DWORD);

// SeChangeNotifyPrivilege, "bypass traverse checking", has this value on
// every version. It stays: without it every open checks the traverse right
// of each folder above the file, which a user's own folders may not grant.
DWORD const CHANGE_NOTIFY_PRIVILEGE = 23;

bool is_change_notify(LUID const& privilege)
{
    return privilege.LowPart == CHANGE_NOTIFY_PRIVILEGE && privilege.HighPart == 0;
}

} // namespace

void remove_privileges()
{
    HANDLE token = nullptr;
    TOKEN_PRIVILEGES* privileges = nullptr;
    DWORD size = 0;
    DWORD removed = 0;

    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, &token)) {
        token = nullptr;
        goto finish;
    }
    // The first call only asks for the size.
    if (GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        goto finish;
    }
    privileges = static_cast<TOKEN_PRIVILEGES*>(HeapAlloc(GetProcessHeap(), 0, size));
    if (privileges == nullptr || !GetTokenInformation(token, TokenPrivileges, privileges, size, &size)) {
        goto finish;
    }
    for (DWORD index = 0; index < privileges->PrivilegeCount; ++index) {
        if (!is_change_notify(privileges->Privileges[index].Luid)) {
            privileges->Privileges[removed].Luid = privileges->Privileges[index].Luid;
            privileges->Privileges[removed].Attributes = SE_PRIVILEGE_REMOVED;
            ++removed;
        }
    }
    privileges->PrivilegeCount = removed;
    // A removed privilege cannot be enabled again, by this process or by code
    // running in it. Nothing is left to do when the system refuses.
    if (removed > 0) {
        (void)AdjustTokenPrivileges(token, FALSE, privileges, 0, nullptr, nullptr);
    }

finish:
    if (privileges != nullptr) {
        (void)HeapFree(GetProcessHeap(), 0, privileges);
    }
    close_handle(token, nullptr);
}

void restrict_dll_search()
{
    HMODULE const kernel32 = GetModuleHandleW(L"kernel32");
    // Windows 8, and Vista and 7 with KB2533623: a DLL loaded by bare name
    // comes from System32 only, never from the worker's folder or the current one.
    auto const set_default_directories =
        find_system_function<SetDefaultDllDirectoriesFunction>(kernel32, "SetDefaultDllDirectories");
    if (set_default_directories == nullptr || !set_default_directories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        // Without the update only the current folder can be taken out of the
        // search (Windows XP SP1 and later); the worker's own folder, the
        // system folders and PATH remain.
        if (auto const set_dll_directory = find_system_function<SetDllDirectoryFunction>(kernel32, "SetDllDirectoryW")) {
            (void)set_dll_directory(L"");
        }
    }
    // Windows 7 and later: SearchPath looks in the current folder after the
    // system's, and no code in the worker can switch that back.
    if (auto const set_search_path_mode =
            find_system_function<SetSearchPathModeFunction>(kernel32, "SetSearchPathMode")) {
        (void)set_search_path_mode(BASE_SEARCH_PATH_ENABLE_SAFE_SEARCHMODE | BASE_SEARCH_PATH_PERMANENT);
    }
}

void confine_worker(ServeOptions const& options)
{
    remove_privileges();
    restrict_dll_search();
    enter_own_job(options);
    set_mitigation_policies(options);
}

} // namespace exextra_serve_internal
