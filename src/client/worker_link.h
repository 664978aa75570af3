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

    // Starts a new worker; 1 when one was created.
    BOOL launch_worker();

    bool run_extract(char const* first, char const* second);

    // Sends one request and reads one reply; 1 when the whole exchange succeeded.
    BOOL exchange_message(DWORD command, DWORD value, DWORD* reply_value);

    // Field order is part of the record's layout.
    HANDLE stop_event;
    HANDLE reply_read;
    HANDLE request_write;
    HANDLE block_mapping;
    HANDLE worker_process;
    RequestBlock* block_view;
};

#endif
