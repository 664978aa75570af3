#ifndef EXEXTRA_PROCESS_HANDLE_LIST_PROCESS_H
#define EXEXTRA_PROCESS_HANDLE_LIST_PROCESS_H

#include <windows.h>

// Largest handle_count accepted: the list's byte size must fit 32 bits.
constexpr DWORD MAX_LISTED_HANDLES = 0x3FFFFFFE;

// CreateProcessW, except that the new process inherits only `handles` where
// the system supports a handle list (Windows Vista and later); elsewhere it
// inherits every inheritable handle. Each listed handle is made inheritable
// first and stays so. `startup_info->cb` must be sizeof(STARTUPINFOW).
// Runs under spawn_lock. On FALSE no process exists and the last error says
// why (ERROR_INVALID_PARAMETER for a rejected argument).
BOOL create_process_with_handle_list(LPCWSTR application_name, LPWSTR command_line,
                                     LPSECURITY_ATTRIBUTES process_attributes,
                                     LPSECURITY_ATTRIBUTES thread_attributes,
                                     BOOL inherit_handles, DWORD creation_flags,
                                     LPVOID environment, LPCWSTR current_directory,
                                     LPSTARTUPINFOW startup_info,
                                     LPPROCESS_INFORMATION process_information,
                                     DWORD handle_count, HANDLE const* handles);

// 1 when Windows has major version 6 or higher.
BOOL handle_list_supported();

// 1 when the three attribute-list functions are known, found now or earlier.
BOOL resolve_attribute_list_api();

#endif
