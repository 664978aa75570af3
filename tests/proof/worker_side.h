// What the proof workers share: reading the five handles from the command
// line, the block view, whole pipe reads and writes, and the watch on the
// host and the stop event that every worker owes its host.
#ifndef EXEXTRA_PROOF_WORKER_SIDE_H
#define EXEXTRA_PROOF_WORKER_SIDE_H

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <cwchar>

#include "handle.h"
#include "exextra_wire.h"

struct WorkerHandles {
    HANDLE host_process = nullptr;
    HANDLE stop_event = nullptr;
    HANDLE request_read = nullptr;
    HANDLE reply_write = nullptr;
    HANDLE block_mapping = nullptr;
};

// Exit codes of a worker that cannot serve at all; never STILL_ACTIVE.
constexpr UINT WORKER_BAD_COMMAND_LINE = 40;
constexpr UINT WORKER_NO_BLOCK = 41;
constexpr UINT WORKER_CANNOT_WATCH = 42;
constexpr UINT WORKER_STOPPED = 0;

inline bool parse_worker_command_line(WorkerHandles& handles)
{
    int count = 0;
    wchar_t** const arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr || count != 6) {
        return false;
    }
    HANDLE* const fields[5] = {&handles.host_process, &handles.stop_event, &handles.request_read,
                               &handles.reply_write, &handles.block_mapping};
    bool parsed = true;
    for (int index = 0; index < 5; ++index) {
        wchar_t* end = nullptr;
        unsigned long const value = std::wcstoul(arguments[index + 1], &end, 16);
        parsed = parsed && end != nullptr && *end == L'\0' && std::wcslen(arguments[index + 1]) == 8;
        *fields[index] = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
    }
    (void)LocalFree(arguments);
    return parsed;
}

inline bool write_all(HANDLE pipe, void const* data, DWORD size)
{
    DWORD written = 0;
    return WriteFile(pipe, data, size, &written, nullptr) && written == size;
}

inline bool read_all(HANDLE pipe, void* data, DWORD size)
{
    auto* bytes = static_cast<unsigned char*>(data);
    DWORD done = 0;
    while (done < size) {
        DWORD read = 0;
        if (!ReadFile(pipe, bytes + done, size - done, &read, nullptr) || read == 0) {
            return false;
        }
        done += read;
    }
    return true;
}

// Reads one request; false when the pipe broke or the request is not the one
// the host sends.
inline bool read_request(HANDLE request_read)
{
    PipeMessage message = {};
    return read_all(request_read, &message, sizeof message) && message.length == PIPE_RECORD_SIZE
        && message.record.command == EXTRACT_COMMAND && message.record.value == 0;
}

inline DWORD WINAPI watch_host_and_stop(void* parameter)
{
    auto const* handles = static_cast<WorkerHandles const*>(parameter);
    HANDLE const watched[2] = {handles->host_process, handles->stop_event};
    // The main thread may sit in a blocking pipe read: only the whole process
    // can end it.
    (void)WaitForMultipleObjects(2, watched, FALSE, INFINITE);
    ExitProcess(WORKER_STOPPED);
}

// Starts the watch; a worker that cannot watch its host must not run.
inline void start_host_watch(WorkerHandles& handles)
{
    HANDLE thread = CreateThread(nullptr, 0, &watch_host_and_stop, &handles, 0, nullptr);
    if (thread == nullptr) {
        ExitProcess(WORKER_CANNOT_WATCH);
    }
    close_handle(thread, nullptr);
}

inline RequestBlock* map_block(HANDLE block_mapping)
{
    return static_cast<RequestBlock*>(
        MapViewOfFile(block_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, REQUEST_BLOCK_SIZE));
}

#endif
