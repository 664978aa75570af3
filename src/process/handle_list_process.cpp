/*
 * Starts a process through CreateProcessW with an attribute list that names the handles the child
 * may inherit. The creating function takes spawn_lock, checks the Windows version, resolves the
 * three attribute-list functions into a shared record, and only then builds the list. If the
 * version or the lookup says no, it goes on without a list instead of failing. Success and failure
 * both leave through one clean-up block, which releases only what was built and keeps the last
 * error.
 */
#include "handle_list_process.h"

#include "lock.h"
#include "system_function.h"

namespace {

using InitializeProcThreadAttributeListFunction =
    BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T);
using DeleteProcThreadAttributeListFunction = VOID(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST);
using UpdateProcThreadAttributeFunction =
    BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID, PSIZE_T);

// Looked up at run time so that the library still loads on systems before
// Vista. Read and written only under spawn_lock.
struct AttributeListApi {
    // The three are set together or not at all, so a non-null initialize vouches for the other
    // two.
    InitializeProcThreadAttributeListFunction initialize;
    DeleteProcThreadAttributeListFunction remove;
    UpdateProcThreadAttributeFunction update;
};
AttributeListApi attribute_list_api;

} // namespace

BOOL handle_list_supported()
{
    OSVERSIONINFOEXW version;
    ZeroMemory(&version, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    version.dwMajorVersion = 6;
    // The system's major version is compared with the 6 set above: 10 passes, 5 does not. The
    // minor version is not in the mask, so it plays no part.
    DWORDLONG const condition = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&version, VER_MAJORVERSION, condition) ? TRUE : FALSE;
}

BOOL resolve_attribute_list_api()
{
    // Takes no lock itself: the caller must hold spawn_lock, because the record is read here and
    // written below.
    if (attribute_list_api.initialize != nullptr) {
        return TRUE;
    }
    // kernel32 is always loaded; no reference is taken on it.
    HMODULE const kernel32 = GetModuleHandleW(L"kernel32");
    if (kernel32 == nullptr) {
        return FALSE;
    }
    auto const initialize =
        find_system_function<InitializeProcThreadAttributeListFunction>(kernel32, "InitializeProcThreadAttributeList");
    auto const remove =
        find_system_function<DeleteProcThreadAttributeListFunction>(kernel32, "DeleteProcThreadAttributeList");
    auto const update = find_system_function<UpdateProcThreadAttributeFunction>(kernel32, "UpdateProcThreadAttribute");
    // One missing function rejects all three. Nothing is stored then, so the next call looks them
    // up again.
    if (initialize == nullptr || remove == nullptr || update == nullptr) {
        return FALSE;
    }
    attribute_list_api = {initialize, remove, update};
    return TRUE;
}

BOOL create_process_with_handle_list(LPCWSTR application_name, LPWSTR command_line,
                                     LPSECURITY_ATTRIBUTES process_attributes,
                                     LPSECURITY_ATTRIBUTES thread_attributes,
                                     BOOL inherit_handles, DWORD creation_flags,
                                     LPVOID environment, LPCWSTR current_directory,
                                     LPSTARTUPINFOW startup_info,
                                     LPPROCESS_INFORMATION process_information,
                                     DWORD handle_count, HANDLE const* handles)
{
    // Held until the function returns, clean-up included, so it covers the shared record, the
    // marking of the handles and the creation itself.
    ScopedLock const lock(spawn_lock);
    // Declared before the first goto, because C++ forbids a jump past an initialised local into
    // its scope.
    BOOL result = FALSE;
    bool list_initialized = false;
    SIZE_T list_size = 0;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    STARTUPINFOEXW extended_startup_info;

    // The count first: with a count out of range the record is not read.
    if (handle_count > MAX_LISTED_HANDLES || startup_info->cb != sizeof(STARTUPINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        goto finish;
    }

    // Without a list the process inherits every inheritable handle.
    if (handle_list_supported() && resolve_attribute_list_api()) {
        // A call without a buffer only asks for the size of a list with one attribute. It is
        // expected to fail with ERROR_INSUFFICIENT_BUFFER; another error ends the attempt.
        if (!attribute_list_api.initialize(nullptr, 1, 0, &list_size)
            && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            goto finish;
        }
        list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, list_size));
        if (list == nullptr) {
            goto finish;
        }
        if (!attribute_list_api.initialize(list, 1, 0, &list_size)) {
            goto finish;
        }
        // Set only now, since the list may be passed to remove only once it has been initialised.
        // The memory is freed either way.
        list_initialized = true;
        // The list keeps a pointer to the caller's array, not a copy, so the array must stay
        // unchanged until CreateProcessW has returned.
        if (!attribute_list_api.update(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       const_cast<HANDLE*>(handles),
                                       handle_count * sizeof(HANDLE), nullptr, nullptr)) {
            goto finish;
        }
        // Without this flag CreateProcessW would take the record for a plain STARTUPINFOW and
        // ignore the list.
        creation_flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    // A listed handle must be inheritable; one that cannot be marked is left
    // for CreateProcessW to judge.
    for (DWORD index = 0; index < handle_count; ++index) {
        (void)SetHandleInformation(handles[index], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }

    // A copy is extended, so the caller's record keeps its own size in cb. The list pointer is
    // null when no list was built.
    ZeroMemory(&extended_startup_info, sizeof extended_startup_info);
    CopyMemory(&extended_startup_info.StartupInfo, startup_info, sizeof(STARTUPINFOW));
    extended_startup_info.StartupInfo.cb = sizeof extended_startup_info;
    extended_startup_info.lpAttributeList = list;

    result = CreateProcessW(application_name, command_line, process_attributes, thread_attributes,
                            inherit_handles, creation_flags, environment, current_directory,
                            &extended_startup_info.StartupInfo, process_information);

// A successful creation comes through here too, with result already set.
finish:
    // The clean-up must not disturb the reason for a failure.
    DWORD const error = GetLastError();
    if (list_initialized) {
        attribute_list_api.remove(list);
    }
    if (list != nullptr) {
        (void)HeapFree(GetProcessHeap(), 0, list);
    }
    SetLastError(error);
    return result;
}
