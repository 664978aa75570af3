#ifndef EXEXTRA_TESTS_WORKER_HOST_H
#define EXEXTRA_TESTS_WORKER_HOST_H

#include <windows.h>

#include "exextra_wire.h"
#include "process_snapshot.h"

DWORD const GENEROUS_MILLISECONDS = 30000;

// Starts `command_line` as a child that inherits every inheritable handle;
// its process handle, or null.
HANDLE start_program(wchar_t const* command_line);

// The exit code of `process` once it has ended within `milliseconds`,
// otherwise STILL_ACTIVE.
DWORD wait_for_exit(HANDLE process, DWORD milliseconds);

// Owns a started process, and kills it if it still runs when the object
// goes: a test that stops half-way leaves no process behind.
class ChildProcess {
public:
    explicit ChildProcess(HANDLE process) : process(process) {}
    ~ChildProcess();

    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    HANDLE get() const { return process; }

private:
    HANDLE process;
};

// Waits up to `milliseconds` for a child `name` of `parent` to run; its id, or 0.
DWORD wait_for_child(DWORD parent, wchar_t const* name, DWORD milliseconds);

// The host's side of a worker, made by hand as the library would: two pipes,
// a stop event, a block mapping, and an event in the host process's place
// (the worker only waits on it), each handed to a started `program`.
class WorkerHost {
public:
    explicit WorkerHost(wchar_t const* program);
    ~WorkerHost();

    WorkerHost(WorkerHost const&) = delete;
    WorkerHost& operator=(WorkerHost const&) = delete;

    bool started() const { return worker != nullptr; }

    // Clears the block and copies in the two strings, as the library does.
    void fill_block(char const* first, char const* second);
    RequestBlock* block() const { return view; }

    bool write_bytes(void const* data, DWORD size);
    // {length 8, {command, 0}}, written as the library does: 4 bytes, then 8.
    bool send_request(DWORD command = EXTRACT_COMMAND);
    // One whole reply message; false when the pipe breaks first.
    bool read_reply(PipeMessage& reply);

    void close_request_pipe();
    void set_stop_event();
    void end_host();
    DWORD wait_for_exit(DWORD milliseconds) const;

private:
    HANDLE host_stand_in = nullptr;
    HANDLE stop_event = nullptr;
    HANDLE request_write = INVALID_HANDLE_VALUE;
    HANDLE reply_read = INVALID_HANDLE_VALUE;
    HANDLE block_mapping = nullptr;
    RequestBlock* view = nullptr;
    HANDLE worker = nullptr;
};

#endif
