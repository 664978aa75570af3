#include "worker_link.h"

#include "handle.h"
#include "../process/host_process.h"

WorkerLink::WorkerLink()
    : stop_event(nullptr),
      reply_read(INVALID_HANDLE_VALUE),
      request_write(INVALID_HANDLE_VALUE),
      block_mapping(nullptr),
      worker_process(nullptr),
      block_view(nullptr)
{
    // Failures leave a field null; such a link never launches a worker.
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    block_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                       REQUEST_BLOCK_SIZE, nullptr);
    if (block_mapping != nullptr) {
        block_view = static_cast<RequestBlock*>(
            MapViewOfFile(block_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    }
    create_host_process_handle();
}

void WorkerLink::stop_worker(DWORD milliseconds)
{
    if (worker_process != nullptr) {
        (void)SetEvent(stop_event);
        // Anything but a time-out means the worker has ended or cannot be
        // waited on; either way there is nothing to kill.
        if (WaitForSingleObject(worker_process, milliseconds >> 1) == WAIT_TIMEOUT) {
            (void)TerminateProcess(worker_process, 0);
        }
        close_handle(worker_process, nullptr);
    }
    close_handle(reply_read, INVALID_HANDLE_VALUE);
    close_handle(request_write, INVALID_HANDLE_VALUE);
}

BOOL WorkerLink::is_worker_running() const
{
    if (worker_process == nullptr) {
        return FALSE;
    }
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(worker_process, &exit_code)) {
        return FALSE;
    }
    return exit_code == STILL_ACTIVE ? TRUE : FALSE;
}
