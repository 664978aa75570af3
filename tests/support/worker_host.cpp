/*
 * Plays the host's side of the worker protocol for tests. The WorkerHost constructor makes the
 * events, the shared block and two pipes, and starts the worker with their handle values on its
 * command line. A test then fills the block, sends a request and reads the reply, in that order,
 * or ends the worker by an event or a closed pipe and waits for its exit code. The free functions
 * start, await and find processes for this and other tests.
 */
#include "worker_host.h"

#include <cstring>
#include <cwchar>

#include "handle.h"

namespace {

HANDLE inheritable(HANDLE handle)
{
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        (void)SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    return handle;
}

} // namespace

HANDLE start_program(wchar_t const* command_line)
{
    wchar_t buffer[1024];
    // The copy is needed because CreateProcessW may modify the command line; text beyond 1023
    // characters is cut off.
    std::wcsncpy(buffer, command_line, 1023);
    buffer[1023] = L'\0';
    STARTUPINFOW startup_info;
    ZeroMemory(&startup_info, sizeof startup_info);
    startup_info.cb = sizeof startup_info;
    PROCESS_INFORMATION process_information;
    ZeroMemory(&process_information, sizeof process_information);
    // TRUE lets the child inherit the handles marked inheritable, under the same values, which is
    // why their numbers can be passed as text.
    if (!CreateProcessW(nullptr, buffer, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup_info, &process_information)) {
        return nullptr;
    }
    close_handle(process_information.hThread, nullptr);
    return process_information.hProcess;
}

DWORD wait_for_exit(HANDLE process, DWORD milliseconds)
{
    DWORD exit_code = STILL_ACTIVE;
    if (WaitForSingleObject(process, milliseconds) != WAIT_OBJECT_0
        || !GetExitCodeProcess(process, &exit_code)) {
        // A timeout and a failed call both give STILL_ACTIVE, so callers need to test for just one
        // value.
        return STILL_ACTIVE;
    }
    return exit_code;
}

ChildProcess::~ChildProcess()
{
    // A wait of 0 ms merely asks whether the process still runs. TerminateProcess returns before
    // the process is gone, hence the second wait.
    if (process != nullptr && wait_for_exit(process, 0) == STILL_ACTIVE) {
        (void)TerminateProcess(process, 0);
        (void)WaitForSingleObject(process, GENEROUS_MILLISECONDS);
    }
    close_handle(process, nullptr);
}

DWORD wait_for_child(DWORD parent, wchar_t const* name, DWORD milliseconds)
{
    DWORD const start = GetTickCount();
    for (;;) {
        DWORD const found = find_process(name, parent);
        // The unsigned difference survives the wrap of the tick count: from 0xFFFFFFF0 to 0x10 is
        // 0x20, or 32 ms. The search comes first, so even a limit of 0 looks once.
        if (found != 0 || GetTickCount() - start >= milliseconds) {
            return found;
        }
        Sleep(20);
    }
}

WorkerHost::WorkerHost(wchar_t const* program)
{
    HANDLE request_read = INVALID_HANDLE_VALUE;
    HANDLE reply_write = INVALID_HANDLE_VALUE;
    // An event stands in for the host's process handle: both can be waited on, so end_host can
    // signal the host's end while the test runs on.
    host_stand_in = inheritable(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    stop_event = inheritable(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    block_mapping = inheritable(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, REQUEST_BLOCK_SIZE, nullptr));
    if (block_mapping != nullptr) {
        view = static_cast<RequestBlock*>(MapViewOfFile(block_mapping, FILE_MAP_WRITE, 0, 0, 0));
    }
    // CreatePipe without security attributes gives handles that are not inheritable. Just the
    // worker's two ends are marked below; if it inherited request_write as well, closing ours
    // would not break the request pipe.
    if (CreatePipe(&reply_read, &reply_write, nullptr, 0)
        && CreatePipe(&request_read, &request_write, nullptr, 0)) {
        (void)inheritable(request_read);
        (void)inheritable(reply_write);
        wchar_t command_line[260];
        (void)swprintf(command_line, 260, L"%ls %08lX %08lX %08lX %08lX %08lX", program,
                       HandleToULong(host_stand_in),
                       HandleToULong(stop_event),
                       HandleToULong(request_read),
                       HandleToULong(reply_write),
                       HandleToULong(block_mapping));
        worker = start_program(command_line);
    }
    // Only the worker's copies may keep its ends open.
    close_handle(request_read, INVALID_HANDLE_VALUE);
    close_handle(reply_write, INVALID_HANDLE_VALUE);
}

WorkerHost::~WorkerHost()
{
    if (worker != nullptr && ::wait_for_exit(worker, 0) == STILL_ACTIVE) {
        (void)TerminateProcess(worker, 0);
        (void)WaitForSingleObject(worker, GENEROUS_MILLISECONDS);
    }
    close_handle(worker, nullptr);
    if (view != nullptr) {
        (void)UnmapViewOfFile(view);
    }
    close_handle(block_mapping, nullptr);
    close_handle(request_write, INVALID_HANDLE_VALUE);
    close_handle(reply_read, INVALID_HANDLE_VALUE);
    close_handle(stop_event, nullptr);
    close_handle(host_stand_in, nullptr);
}

void WorkerHost::fill_block(char const* first, char const* second)
{
    // Clearing the whole block ends both strings, as the copies below leave out the terminating
    // zero. Without it, "12" written over "4294967295" would read "1294967295". Each string must
    // be shorter than its slot.
    ZeroMemory(view, REQUEST_BLOCK_SIZE);
    std::memcpy(view->first_string, first, std::strlen(first));
    std::memcpy(view->second_string, second, std::strlen(second));
}

bool WorkerHost::write_bytes(void const* data, DWORD size)
{
    DWORD written = 0;
    return WriteFile(request_write, data, size, &written, nullptr) && written == size;
}

bool WorkerHost::send_request(DWORD command)
{
    DWORD const length = PIPE_RECORD_SIZE;
    PipeRecord const record = {command, 0};
    // The length goes out on its own ahead of the record, so the worker has to put the message
    // together from two writes.
    return write_bytes(&length, sizeof length) && write_bytes(&record, sizeof record);
}

bool WorkerHost::read_reply(PipeMessage& reply)
{
    auto* bytes = reinterpret_cast<unsigned char*>(&reply);
    DWORD done = 0;
    // A pipe read may return less than was asked for: a length of 4 bytes and then a record of 8
    // move done to 4 and then 12. ReadFile fails once the worker's end is closed and the pipe is
    // empty, which ends the wait for a reply that will not come.
    while (done < sizeof reply) {
        DWORD read = 0;
        if (!ReadFile(reply_read, bytes + done, sizeof reply - done, &read, nullptr)) {
            return false;
        }
        done += read;
    }
    return true;
}

void WorkerHost::close_request_pipe()
{
    close_handle(request_write, INVALID_HANDLE_VALUE);
}

void WorkerHost::set_stop_event()
{
    (void)SetEvent(stop_event);
}

void WorkerHost::end_host()
{
    (void)SetEvent(host_stand_in);
}

DWORD WorkerHost::wait_for_exit(DWORD milliseconds) const
{
    return ::wait_for_exit(worker, milliseconds);
}
