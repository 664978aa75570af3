#include "worker_link.h"

#include "pipe.h"

namespace {

// Length of `text` before its zero byte, when it fits a slot with room for
// that zero. Reads no further than one slot, so that an unterminated or huge
// buffer costs nothing.
bool measure_string(char const* text, DWORD& length)
{
    if (text == nullptr) {
        return false;
    }
    for (length = 0; length < STRING_SLOT_SIZE; ++length) {
        if (text[length] == '\0') {
            return true;
        }
    }
    return false;
}

// Byte counts are compared: a short write would leave the worker reading
// half a message.
bool write_whole(HANDLE pipe, void const* data, DWORD size)
{
    DWORD written = 0;
    return WriteFile(pipe, data, size, &written, nullptr) && written == size;
}

} // namespace

bool WorkerLink::run_extract(char const* first, char const* second)
{
    DWORD first_length = 0;
    DWORD second_length = 0;
    if (!measure_string(first, first_length) || !measure_string(second, second_length)) {
        return false;
    }
    if (!is_worker_running() && !launch_worker()) {
        return false;
    }

    DWORD result = 0;
    // Cleared in full, so that no byte of an earlier request survives and each
    // string ends with a zero inside its slot.
    ZeroMemory(block_view, REQUEST_BLOCK_SIZE);
    CopyMemory(block_view->first_string, first, first_length);
    CopyMemory(block_view->second_string, second, second_length);

    return exchange_message(EXTRACT_COMMAND, 0, &result) && result != 0;
}

BOOL WorkerLink::exchange_message(DWORD command, DWORD value, DWORD* reply_value)
{
    DWORD length = PIPE_RECORD_SIZE;
    PipeRecord record = {command, value};
    DWORD written = 0;

    // A first write that fails sends nothing: the worker is still in step.
    if (!WriteFile(request_write, &length, sizeof length, &written, nullptr)) {
        return FALSE;
    }
    // Once part of a request is out, a worker that misses the rest would read
    // the next request's bytes as this one's record: it cannot be kept.
    if (written != sizeof length || !write_whole(request_write, &record, PIPE_RECORD_SIZE)) {
        stop_worker(0);
        return FALSE;
    }
    if (!read_whole(reply_read, &length, sizeof length)) {
        return FALSE;
    }
    // Any other length leaves bytes in the pipe that the next request would
    // read as its reply: this worker cannot be trusted with another request.
    if (length != PIPE_RECORD_SIZE) {
        stop_worker(0);
        return FALSE;
    }
    if (!read_whole(reply_read, &record, PIPE_RECORD_SIZE)) {
        return FALSE;
    }
    if (reply_value != nullptr) {
        *reply_value = record.value;
    }
    return TRUE;
}
