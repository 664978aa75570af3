/*
 * Holds the arguments for one call of create_process_with_handle_list and keeps them alive while a
 * test compares them with what the fakes recorded. The constructor makes two real events, not
 * inheritable because no security attributes are given, and fills the records. create passes
 * everything on and can be called more than once; the destructor closes the events.
 */
#ifndef EXEXTRA_TESTS_PROCESS_CALLER_H
#define EXEXTRA_TESTS_PROCESS_CALLER_H

#include <windows.h>

#include <cstring>

#include "process/handle_list_process.h"

// The caller's side of one call: every argument distinct, so that a mix-up shows.
class Caller {
public:
    Caller()
    {
        for (HANDLE& handle : handles) {
            handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        }
        ZeroMemory(&startup_info, sizeof startup_info);
        startup_info.cb = sizeof startup_info;
        startup_info.lpTitle = title;
        startup_info.dwFlags = STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK;
        startup_info.wShowWindow = SW_HIDE;
        startup_info.hStdError = reinterpret_cast<HANDLE>(0x5E0);
        // A pattern unlike anything the fake CreateProcessW writes, so a test can tell from the
        // bytes that a call left the record untouched.
        std::memset(&process_information, 0xC5, sizeof process_information);
    }
    ~Caller()
    {
        for (HANDLE handle : handles) {
            (void)CloseHandle(handle);
        }
    }
    // A copy would close the same events twice, and its lpTitle would point into the original.
    Caller(Caller const&) = delete;
    Caller& operator=(Caller const&) = delete;

    BOOL create(DWORD handle_count, LPSTARTUPINFOW startup)
    {
        return create_process_with_handle_list(application_name, command_line, &process_attributes,
                                               &thread_attributes, TRUE, CREATION_FLAGS, environment,
                                               current_directory, startup, &process_information,
                                               handle_count, handles);
    }
    BOOL create() { return create(2, &startup_info); }

    static constexpr DWORD CREATION_FLAGS = CREATE_NO_WINDOW | CREATE_SUSPENDED;
    wchar_t const* application_name = L"C:\\child.exe";
    wchar_t command_line[16] = L"child.exe run";
    SECURITY_ATTRIBUTES process_attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    SECURITY_ATTRIBUTES thread_attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    char environment[8] = "A=1\0\0";
    wchar_t const* current_directory = L"C:\\";
    wchar_t title[8] = L"title";
    STARTUPINFOW startup_info;
    PROCESS_INFORMATION process_information;
    HANDLE handles[2];
};

#endif
