#include "launch.h"

#include <cstdarg>
#include <cwchar>

#include "handle.h"
#include "../process/handle_list_process.h"
#include "../process/host_process.h"
#include "worker_link.h"

namespace {

wchar_t const WORKER_FILE_NAME[] = L"Brindlecot.exe";
DWORD const WORKER_FILE_NAME_LENGTH = sizeof WORKER_FILE_NAME / sizeof WORKER_FILE_NAME[0] - 1;
DWORD const LONGEST_MODULE_PATH = 32768;

// The worker's full path, beside the host's executable, on the process heap;
// null when it cannot be had. Naming it in full keeps the system from
// searching the current directory, the system directories and PATH for a
// program of that name.
wchar_t* allocate_worker_path()
{
    DWORD capacity = MAX_PATH;
    for (;;) {
        auto* const path = static_cast<wchar_t*>(HeapAlloc(
            GetProcessHeap(), 0, (capacity + WORKER_FILE_NAME_LENGTH + 1) * sizeof(wchar_t)));
        if (path == nullptr) {
            return nullptr;
        }
        DWORD const length = GetModuleFileNameW(nullptr, path, capacity);
        if (length > 0 && length < capacity) {
            wchar_t* const separator = std::wcsrchr(path, L'\\');
            if (separator != nullptr) {
                CopyMemory(separator + 1, WORKER_FILE_NAME, sizeof WORKER_FILE_NAME);
                return path;
            }
        }
        (void)HeapFree(GetProcessHeap(), 0, path);
        // Only a truncated path is worth another try, with room for a longer one.
        if (length != capacity || capacity == LONGEST_MODULE_PATH) {
            return nullptr;
        }
        capacity = capacity * 2 < LONGEST_MODULE_PATH ? capacity * 2 : LONGEST_MODULE_PATH;
    }
}

} // namespace

int format_command_line(wchar_t (&buffer)[COMMAND_LINE_CAPACITY], wchar_t const* format, ...)
{
    // msvcrt.dll has no function of the secure family before Vista, where
    // the path without a handle list runs: bounded one short of the
    // capacity, the last character always stays a terminator.
    va_list values;
    va_start(values, format);
    int const result = _vsnwprintf(buffer, COMMAND_LINE_CAPACITY - 1, format, values);
    va_end(values);
    buffer[COMMAND_LINE_CAPACITY - 1] = L'\0';
    return result;
}

int format_worker_command_line(wchar_t (&buffer)[COMMAND_LINE_CAPACITY], HANDLE host, HANDLE stop,
                               HANDLE request, HANDLE reply, HANDLE block)
{
    // Five 32-bit values always give 59 characters, well inside the buffer.
#if defined(_WIN64)
    // %p would give 16 digits here. A handle has 32 significant bits, so the
    // low 32 are the whole value for a worker of either architecture.
    return format_command_line(buffer, L"Brindlecot.exe %08lX %08lX %08lX %08lX %08lX",
                               HandleToULong(host), HandleToULong(stop), HandleToULong(request),
                               HandleToULong(reply), HandleToULong(block));
#else
    return format_command_line(buffer, L"Brindlecot.exe %p %p %p %p %p", host, stop, request, reply,
                               block);
#endif
}

BOOL WorkerLink::launch_worker()
{
    BOOL launched = FALSE;
    // The failing step's error, which the clean-up must not lose: it tells a
    // worker that is missing from one that would not start.
    DWORD error = ERROR_INVALID_FUNCTION;
    HANDLE request_read = INVALID_HANDLE_VALUE;
    HANDLE reply_write = INVALID_HANDLE_VALUE;
    wchar_t* application_name = nullptr;
    HANDLE handles[INHERITED_HANDLE_COUNT];
    wchar_t command_line[COMMAND_LINE_CAPACITY];
    STARTUPINFOW startup_info;
    PROCESS_INFORMATION process_information;

    // Unconditional, and before any check: every launch costs the same.
    Sleep(LAUNCH_PAUSE_MILLISECONDS);
    if (is_worker_running()) {
        goto finish;
    }
    stop_worker(0);
    if (block_mapping == nullptr || block_view == nullptr) {
        goto finish;
    }
    application_name = allocate_worker_path();
    if (application_name == nullptr) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        goto finish;
    }

    if (!CreatePipe(&reply_read, &reply_write, nullptr, 0)) {
        error = GetLastError();
        goto finish;
    }
    if (!CreatePipe(&request_read, &request_write, nullptr, 0)) {
        error = GetLastError();
        goto finish;
    }
    (void)SetHandleInformation(reply_read, HANDLE_FLAG_INHERIT, 0);
    (void)SetHandleInformation(request_write, HANDLE_FLAG_INHERIT, 0);
    // An earlier stop may have left it set; the new worker must find it clear.
    (void)ResetEvent(stop_event);

    handles[0] = request_read;
    handles[1] = reply_write;
    handles[2] = block_mapping;
    handles[3] = host_process();
    handles[4] = stop_event;

    ZeroMemory(command_line, sizeof command_line);
    (void)format_worker_command_line(command_line, host_process(), stop_event, request_read,
                                     reply_write, block_mapping);

    ZeroMemory(&startup_info, sizeof startup_info);
    startup_info.cb = sizeof startup_info;
    startup_info.dwFlags = STARTF_FORCEOFFFEEDBACK;
    ZeroMemory(&process_information, sizeof process_information);

    if (!create_process_with_handle_list(application_name, command_line, nullptr, nullptr, TRUE,
                                         CREATE_NO_WINDOW, nullptr, nullptr, &startup_info,
                                         &process_information, INHERITED_HANDLE_COUNT, handles)) {
        error = GetLastError();
        goto finish;
    }
    worker_process = process_information.hProcess;
    close_handle(process_information.hThread, nullptr);
    launched = TRUE;

finish:
    // The worker has its own copies; holding ours would keep the pipes
    // unbroken after the worker dies.
    close_handle(request_read, INVALID_HANDLE_VALUE);
    close_handle(reply_write, INVALID_HANDLE_VALUE);
    if (application_name != nullptr) {
        (void)HeapFree(GetProcessHeap(), 0, application_name);
    }
    if (!launched) {
        SetLastError(error);
    }
    return launched;
}
