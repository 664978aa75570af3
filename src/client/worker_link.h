#ifndef EXEXTRA_CLIENT_WORKER_LINK_H
#define EXEXTRA_CLIENT_WORKER_LINK_H

#include <windows.h>

#include "exextra_wire.h"

// The link of one facade to at most one worker at a time. Never freed: a
// discarded facade leaves its link, and any worker, until the process ends.
class WorkerLink {
public:
    WorkerLink();

    WorkerLink(WorkerLink const&) = delete;
    WorkerLink& operator=(WorkerLink const&) = delete;

    // Asks the worker to end, waits up to half the time-out, kills it if it
    // has not ended, and releases the worker handle and both host pipe ends.
    void stop_worker(DWORD milliseconds);

    BOOL is_worker_running() const;

    // Starts a new worker; 1 when one was created. A failure leaves the
    // error of the step that failed in the thread's last error.
    BOOL launch_worker();

    // Answers a request; the thread's last error says why it failed
    // (exextra.h), ERROR_SUCCESS after true.
    bool run_extract(char const* first, char const* second);

    // Sends one request and reads one reply; 1 when the whole exchange
    // succeeded. A failure leaves its reason in the thread's last error.
    BOOL exchange_message(DWORD command, DWORD value, DWORD* reply_value, DWORD* reply_command = nullptr);

    // Why the pipes failed with `pipe_error`: what the worker's exit code
    // says once it has ended, or the pipe's own error while it runs.
    DWORD reason_of_lost_pipe(DWORD pipe_error) const;

    // Field order is part of the record's layout.
    HANDLE stop_event;
    HANDLE reply_read;
    HANDLE request_write;
    HANDLE block_mapping;
    HANDLE worker_process;
    RequestBlock* block_view;
};

#endif
