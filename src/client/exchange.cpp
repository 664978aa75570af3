#include "worker_link.h"

#include "exextra.h"
#include "pipe.h"
#include "reasons.h"

namespace {

// How long a request that lost its pipes waits for the worker's end, to
// tell why it ended: a worker that breaks its pipes is ending, and has
// within milliseconds; one that broke them and lives on is let be.
DWORD const WORKER_END_WAIT_MILLISECONDS = 1000;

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
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!is_worker_running() && !launch_worker()) {
        SetLastError(reason_of_failed_launch(GetLastError()));
        return false;
    }

    DWORD result = 0;
    DWORD command = 0;
    // Cleared in full, so that no byte of an earlier request survives and each
    // string ends with a zero inside its slot.
    ZeroMemory(block_view, REQUEST_BLOCK_SIZE);
    CopyMemory(block_view->first_string, first, first_length);
    CopyMemory(block_view->second_string, second, second_length);

    if (!exchange_message(EXTRACT_COMMAND, 0, &result, &command)) {
        return false;
    }
    // The value alone decides; the command only says why.
    SetLastError(result != 0 ? ERROR_SUCCESS : reason_of_refusal(command));
    return result != 0;
}

DWORD WorkerLink::reason_of_lost_pipe(DWORD pipe_error) const
{
    DWORD exit_code = 0;
    if (WaitForSingleObject(worker_process, WORKER_END_WAIT_MILLISECONDS) != WAIT_OBJECT_0
        || !GetExitCodeProcess(worker_process, &exit_code)) {
        return pipe_error;
    }
    return reason_of_ending(exit_code);
}

BOOL WorkerLink::exchange_message(DWORD command, DWORD value, DWORD* reply_value, DWORD* reply_command)
{
    DWORD length = PIPE_RECORD_SIZE;
    PipeRecord record = {command, value};
    DWORD written = 0;

    // A first write that fails sends nothing: the worker is still in step.
    if (!WriteFile(request_write, &length, sizeof length, &written, nullptr)) {
        SetLastError(reason_of_lost_pipe(GetLastError()));
        return FALSE;
    }
    // Once part of a request is out, a worker that misses the rest would read
    // the next request's bytes as this one's record: it cannot be kept.
    if (written != sizeof length || !write_whole(request_write, &record, PIPE_RECORD_SIZE)) {
        DWORD const reason = reason_of_lost_pipe(written != sizeof length ? ERROR_WRITE_FAULT : GetLastError());
        stop_worker(0);
        SetLastError(reason);
        return FALSE;
    }
    if (!read_whole(reply_read, &length, sizeof length)) {
        SetLastError(reason_of_lost_pipe(GetLastError()));
        return FALSE;
    }
    // Any other length leaves bytes in the pipe that the next request would
    // read as its reply: this worker cannot be trusted with another request.
    if (length != PIPE_RECORD_SIZE) {
        stop_worker(0);
        SetLastError(EXEXTRA_ERROR_BAD_REPLY);
        return FALSE;
    }
    if (!read_whole(reply_read, &record, PIPE_RECORD_SIZE)) {
        SetLastError(reason_of_lost_pipe(GetLastError()));
        return FALSE;
    }
    if (reply_value != nullptr) {
        *reply_value = record.value;
    }
    if (reply_command != nullptr) {
        *reply_command = record.command;
    }
    return TRUE;
}
