/*
 * The serve loop of an exextra worker: everything a worker does except the
 * work itself. A worker's main is
 *
 *     int main(int argc, char** argv)
 *     {
 *         WorkerHandles handles;
 *         if (!parse_worker_command_line(argc, argv, handles)) {
 *             return WORKER_EXIT_BAD_COMMAND_LINE;
 *         }
 *         return serve_requests(handles, my_work, nullptr);
 *     }
 *
 * and my_work(first, second, context) answers each request with a value,
 * non-zero for success.
 */
#ifndef EXEXTRA_WORKER_SERVE_H
#define EXEXTRA_WORKER_SERVE_H

#include <windows.h>

// The five inherited handles, in command-line order.
struct WorkerHandles {
    HANDLE host_process;
    HANDLE stop_event;
    HANDLE request_read;
    HANDLE reply_write;
    HANDLE block_mapping;
};

// Exit codes of a worker built on the loop. None is 259 (STILL_ACTIVE),
// which the host would take for a running worker.
enum WorkerExitCode : int {
    WORKER_EXIT_STOPPED = 0,        // the stop event was set
    WORKER_EXIT_HOST_ENDED = 1,     // the host process ended
    WORKER_EXIT_PIPE_BROKEN = 2,    // the request pipe broke, or a reply could not be written
    WORKER_EXIT_BAD_STREAM = 3,     // a request's length was not 8: the stream cannot be trusted
    WORKER_EXIT_NO_RESOURCES = 4,   // no thread or event for the loop, or a wait failed
    WORKER_EXIT_INVALID_HANDLE = 6, // a handle of the command line is unusable (ERROR_INVALID_HANDLE)
    WORKER_EXIT_BAD_COMMAND_LINE = 87, // not five handle values (ERROR_INVALID_PARAMETER)
};

// The work of one request. `first` and `second` are the two strings of the
// request block, each terminated; they stay valid until the callback returns.
// The result is the reply's value: non-zero for success, 0 for failure.
typedef DWORD (*ServeCallback)(char const* first, char const* second, void* context);

// Reads the handle values from the command line: true exactly when argv
// holds the program's name and five values, each of eight upper-case
// hexadecimal digits.
bool parse_worker_command_line(int argc, char const* const* argv, WorkerHandles& handles);

// Takes the handles over, makes them non-inheritable (children of the
// callback get none of them), maps the block, and serves one request at a
// time until the stop event is set, the host process ends or the request
// pipe breaks; a request under way is answered first. A request whose
// command is not EXTRACT_COMMAND, or whose block holds a slot without a
// terminating zero, is answered 0 without calling `callback`; a length other
// than 8 ends the loop. Returns the exit code for the worker.
//
// The stop event and the host are watched while a request is awaited, so a
// thread of the loop may still be blocked in a read of the request pipe when
// this returns: return the code from main (or call ExitProcess) at once, and
// call this once per process.
int serve_requests(WorkerHandles handles, ServeCallback callback, void* context);

#endif
