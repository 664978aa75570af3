#include "serve.h"

#include <cstring>

#include "exextra_wire.h"
#include "handle.h"
#include "pipe.h"

// Anonymous pipes are synchronous: a ReadFile waiting for the next request
// cannot be waited on together with the stop event and the host, nor be
// given a time-out. So a reader thread does the blocking reads, one whole
// message at a time, and raises `request_ready`; the loop waits on
// {stop_event, host_process, request_ready} and lets the reader go on with
// `request_taken` once it has answered. Nothing polls, and a set stop event
// or an ended host is seen the moment it happens.

namespace {

int const HANDLE_VALUE_DIGITS = 8;
int const HANDLE_VALUE_COUNT = 5;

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

bool parse_handle_value(char const* text, HANDLE& handle)
{
    if (text == nullptr || std::strlen(text) != HANDLE_VALUE_DIGITS) {
        return false;
    }
    UINT_PTR value = 0;
    for (int index = 0; index < HANDLE_VALUE_DIGITS; ++index) {
        char const digit = text[index];
        if (digit >= '0' && digit <= '9') {
            value = value * 16 + static_cast<UINT_PTR>(digit - '0');
        } else if (digit >= 'A' && digit <= 'F') {
            value = value * 16 + static_cast<UINT_PTR>(digit - 'A' + 10);
        } else {
            return false;
        }
    }
    handle = reinterpret_cast<HANDLE>(value);
    return true;
}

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

// The host may write the block at any time; the loop works on its own copy.
DWORD answer_request(PipeRecord const& request, RequestBlock const* block_view,
                     ServeCallback callback, void* context)
{
    if (request.command != EXTRACT_COMMAND) {
        return 0;
    }
    RequestBlock block;
    std::memcpy(&block, block_view, sizeof block);
    if (!is_terminated(block.first_string) || !is_terminated(block.second_string)) {
        return 0;
    }
    return callback(block.first_string, block.second_string, context);
}

// One write for the whole message, so the host's two reads find it complete.
bool write_reply(HANDLE pipe, DWORD value)
{
    PipeMessage const reply = {PIPE_RECORD_SIZE, {EXTRACT_COMMAND, value}};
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
               ServeCallback callback, void* context)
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
        DWORD const value = answer_request(reader.message.record, block_view, callback, context);
        if (!write_reply(handles.reply_write, value)) {
            return WORKER_EXIT_PIPE_BROKEN;
        }
        (void)SetEvent(reader.request_taken);
    }
}

} // namespace

bool parse_worker_command_line(int argc, char const* const* argv, WorkerHandles& handles)
{
    if (argc != HANDLE_VALUE_COUNT + 1 || argv == nullptr) {
        return false;
    }
    WorkerHandles parsed = {};
    if (!parse_handle_value(argv[1], parsed.host_process)
        || !parse_handle_value(argv[2], parsed.stop_event)
        || !parse_handle_value(argv[3], parsed.request_read)
        || !parse_handle_value(argv[4], parsed.reply_write)
        || !parse_handle_value(argv[5], parsed.block_mapping)) {
        return false;
    }
    handles = parsed;
    return true;
}

int serve_requests(WorkerHandles handles, ServeCallback callback, void* context)
{
    int exit_code = WORKER_EXIT_NO_RESOURCES;
    RequestBlock const* block_view = nullptr;
    RequestReader* reader = nullptr;
    HANDLE reader_thread = nullptr;
    bool reader_ended = true;

    if (!clear_inherit_flags(handles)) {
        exit_code = WORKER_EXIT_INVALID_HANDLE;
        goto finish;
    }
    // A view of exactly the block's size fails for a smaller mapping.
    block_view = static_cast<RequestBlock const*>(
        MapViewOfFile(handles.block_mapping, FILE_MAP_READ, 0, 0, REQUEST_BLOCK_SIZE));
    if (block_view == nullptr) {
        exit_code = WORKER_EXIT_INVALID_HANDLE;
        goto finish;
    }

    reader = static_cast<RequestReader*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *reader));
    if (reader == nullptr) {
        goto finish;
    }
    reader->request_read = handles.request_read;
    reader->request_ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    reader->request_taken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (reader->request_ready == nullptr || reader->request_taken == nullptr) {
        goto finish;
    }
    reader_thread = CreateThread(nullptr, 0, run_reader, reader, 0, nullptr);
    if (reader_thread == nullptr) {
        goto finish;
    }

    exit_code = serve_loop(handles, block_view, *reader, callback, context);
    reader_ended = WaitForSingleObject(reader_thread, 0) == WAIT_OBJECT_0;

finish:
    close_handle(reader_thread, nullptr);
    if (reader != nullptr && reader_ended) {
        close_handle(reader->request_ready, nullptr);
        close_handle(reader->request_taken, nullptr);
        (void)HeapFree(GetProcessHeap(), 0, reader);
    }
    if (block_view != nullptr) {
        (void)UnmapViewOfFile(block_view);
    }
    // Closing a pipe that another thread is reading would block on it.
    if (reader_ended) {
        close_handle(handles.request_read, nullptr);
    }
    close_handle(handles.reply_write, nullptr);
    close_handle(handles.block_mapping, nullptr);
    close_handle(handles.stop_event, nullptr);
    close_handle(handles.host_process, nullptr);
    return exit_code;
}
