#include "serve.h"

#include <cstring>

#include "confinement.h"
#include "exextra_wire.h"
#include "fences.h"
#include "handle.h"
#include "pipe.h"
#include "watch.h"

// Anonymous pipes are synchronous: a ReadFile waiting for the next request
// cannot be waited on together with the stop event and the host, nor be
// given a time-out. So a reader thread does the blocking reads, one whole
// message at a time, and raises `request_ready`; the loop waits on
// {stop_event, host_process, request_ready} and lets the reader go on with
// `request_taken` once it has answered. Nothing polls, and a set stop event
// or an ended host is seen the moment it happens.
//
// The work runs on the loop's own thread, under the watch (watch.h).

using namespace exextra_serve_internal;

namespace {

enum ReadOutcome { READ_MESSAGE, READ_PIPE_BROKEN, READ_BAD_LENGTH };

// Shared by the loop and the reader thread. Left in place when the reader
// is still blocked at the loop's end: only the process's end may release it.
struct RequestReader {
    HANDLE request_read;
    HANDLE request_ready;
    HANDLE request_taken;
    PipeMessage message;
    ReadOutcome outcome;
};

ReadOutcome read_message(HANDLE pipe, PipeMessage& message)
{
    if (!read_whole(pipe, &message.length, sizeof message.length)) {
        return READ_PIPE_BROKEN;
    }
    if (message.length != PIPE_RECORD_SIZE) {
        return READ_BAD_LENGTH;
    }
    if (!read_whole(pipe, &message.record, PIPE_RECORD_SIZE)) {
        return READ_PIPE_BROKEN;
    }
    return READ_MESSAGE;
}

DWORD WINAPI run_reader(void* parameter)
{
    auto* reader = static_cast<RequestReader*>(parameter);
    for (;;) {
        reader->outcome = read_message(reader->request_read, reader->message);
        (void)SetEvent(reader->request_ready);
        if (reader->outcome != READ_MESSAGE) {
            return 0;
        }
        if (WaitForSingleObject(reader->request_taken, INFINITE) != WAIT_OBJECT_0) {
            return 0;
        }
    }
}

bool is_terminated(char const* slot)
{
    return std::memchr(slot, '\0', STRING_SLOT_SIZE) != nullptr;
}

struct Work {
    ServeWork function;
    void* context;
};

// The reason the request being served gave, 0 for none; the loop serves one
// request at a time, once per process.
LONG volatile request_reason = 0;

// The host may write the block at any time; the loop works on its own copy.
// The answer's value, and in `reason` why it is 0 (0 for no reason).
DWORD answer_request(PipeRecord const& request, RequestBlock const* block_view, Work const& work,
                     WorkWatch& watch, DWORD& reason)
{
    reason = 0;
    if (request.command != EXTRACT_COMMAND) {
        return 0;
    }
    RequestBlock block;
    std::memcpy(&block, block_view, sizeof block);
    if (!is_terminated(block.first_string) || !is_terminated(block.second_string)) {
        return 0;
    }
    ServeProgress progress = progress_of(watch);
    (void)InterlockedExchange(&request_reason, 0);
    begin_work(watch);
    DWORD const value = work.function(block.first_string, block.second_string, progress, work.context);
    end_work(watch);
    reason = value == 0 ? static_cast<DWORD>(InterlockedExchange(&request_reason, 0)) : 0;
    return value;
}

// One write for the whole message, so the host's two reads find it complete.
bool write_reply(HANDLE pipe, DWORD value, DWORD reason)
{
    DWORD const command = reason != 0 ? REPLY_REASON_COMMAND(reason) : EXTRACT_COMMAND;
    PipeMessage const reply = {PIPE_RECORD_SIZE, {command, value}};
    DWORD written = 0;
    return WriteFile(pipe, &reply, sizeof reply, &written, nullptr) && written == sizeof reply;
}

bool clear_inherit_flags(WorkerHandles const& handles)
{
    HANDLE const all[] = {handles.host_process, handles.stop_event, handles.request_read,
                          handles.reply_write, handles.block_mapping};
    for (HANDLE handle : all) {
        if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0)) {
            return false;
        }
    }
    return true;
}

int serve_loop(WorkerHandles const& handles, RequestBlock const* block_view, RequestReader& reader,
               Work const& work, WorkWatch& watch)
{
    HANDLE const waits[] = {handles.stop_event, handles.host_process, reader.request_ready};
    for (;;) {
        // The lowest signalled index wins: a stop or an ended host goes before
        // a request that arrived at the same time.
        DWORD const woken = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0) {
            return WORKER_EXIT_STOPPED;
        }
        if (woken == WAIT_OBJECT_0 + 1) {
            return WORKER_EXIT_HOST_ENDED;
        }
        if (woken != WAIT_OBJECT_0 + 2) {
            return WORKER_EXIT_NO_RESOURCES;
        }
        if (reader.outcome == READ_PIPE_BROKEN) {
            return WORKER_EXIT_PIPE_BROKEN;
        }
        if (reader.outcome == READ_BAD_LENGTH) {
            return WORKER_EXIT_BAD_STREAM;
        }
        DWORD reason = 0;
        DWORD const value = answer_request(reader.message.record, block_view, work, watch, reason);
        if (!write_reply(handles.reply_write, value, reason)) {
            return WORKER_EXIT_PIPE_BROKEN;
        }
        (void)SetEvent(reader.request_taken);
    }
}

// The three-argument form's work, which cannot report progress.
struct PlainWork {
    ServeCallback callback;
    void* context;
};

DWORD run_plain_work(char const* first, char const* second, ServeProgress&, void* context)
{
    auto const* plain = static_cast<PlainWork const*>(context);
    return plain->callback(first, second, plain->context);
}

int serve(WorkerHandles handles, Work const& work, ServeOptions const& options)
{
    int exit_code = WORKER_EXIT_NO_RESOURCES;
    RequestBlock const* block_view = nullptr;
    RequestReader* reader = nullptr;
    WorkWatch* watch = nullptr;
    bool watch_runs = false;
    HANDLE reader_thread = nullptr;

    install_fences();
    if (!clear_inherit_flags(handles)) {
        exit_code = WORKER_EXIT_INVALID_HANDLE;
        goto finish;
    }
    confine_worker(options);
    // A view of exactly the block's size fails for a smaller mapping.
    block_view = static_cast<RequestBlock const*>(
        MapViewOfFile(handles.block_mapping, FILE_MAP_READ, 0, 0, REQUEST_BLOCK_SIZE));
    if (block_view == nullptr) {
        exit_code = WORKER_EXIT_INVALID_HANDLE;
        goto finish;
    }

    reader = static_cast<RequestReader*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *reader));
    watch = static_cast<WorkWatch*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *watch));
    if (reader == nullptr || watch == nullptr) {
        goto finish;
    }
    reader->request_read = handles.request_read;
    reader->request_ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    reader->request_taken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (reader->request_ready == nullptr || reader->request_taken == nullptr) {
        goto finish;
    }
    // No work may run unwatched: without the watch there is no serving.
    watch_runs = start_watch(*watch, handles.stop_event, handles.host_process, options.stall_limit_milliseconds);
    if (!watch_runs) {
        goto finish;
    }
    reader_thread = CreateThread(nullptr, 0, run_reader, reader, 0, nullptr);
    if (reader_thread == nullptr) {
        goto finish;
    }

    exit_code = serve_loop(handles, block_view, *reader, work, *watch);

finish:
    // The watch never ends, and the reader may still be blocked in a read:
    // once a thread runs, what it was given stays until the process ends.
    close_handle(reader_thread, nullptr);
    if (!watch_runs) {
        if (reader != nullptr) {
            close_handle(reader->request_ready, nullptr);
            close_handle(reader->request_taken, nullptr);
            (void)HeapFree(GetProcessHeap(), 0, reader);
        }
        if (watch != nullptr) {
            (void)HeapFree(GetProcessHeap(), 0, watch);
        }
    }
    if (block_view != nullptr) {
        (void)UnmapViewOfFile(block_view);
    }
    // Closing a pipe that another thread is reading would block on it.
    if (!watch_runs) {
        close_handle(handles.request_read, nullptr);
    }
    close_handle(handles.reply_write, nullptr);
    // The watch waits on these two while it lives.
    if (!watch_runs) {
        close_handle(handles.stop_event, nullptr);
        close_handle(handles.host_process, nullptr);
    }
    close_handle(handles.block_mapping, nullptr);
    return exit_code;
}

} // namespace

DWORD fail_request(DWORD reason)
{
    (void)InterlockedCompareExchange(&request_reason, static_cast<LONG>(reason), 0);
    return 0;
}

void ServeProgress::report()
{
    (void)InterlockedExchange(last_report, static_cast<LONG>(GetTickCount()));
}

int serve_requests(WorkerHandles handles, ServeCallback callback, void* context)
{
    PlainWork plain = {callback, context};
    ServeOptions options;
    options.stall_limit_milliseconds = INFINITE;
    return serve(handles, Work{&run_plain_work, &plain}, options);
}

int serve_requests(WorkerHandles handles, ServeWork work, void* context, ServeOptions const& options)
{
    return serve(handles, Work{work, context}, options);
}
