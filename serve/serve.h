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
 * non-zero for success. The extended form,
 *
 *     DWORD my_work(char const* first, char const* second, ServeProgress& progress, void* context);
 *     ServeOptions options;                      // a stall limit of 30 s
 *     options.stall_limit_milliseconds = 10000;
 *     return serve_requests(handles, my_work, nullptr, options);
 *
 * also ends a request that stops moving: the work calls progress.report()
 * as it goes (for each chunk, say), and a request that goes longer than the
 * stall limit without a report ends the worker.
 *
 * Fences, for both forms: risky work that goes wrong never holds the host.
 * - The system's error dialogs are off, and an unhandled exception of any
 *   kind that reaches the process's unhandled-exception filter (access
 *   violation, stack overflow, divide by zero, ...), a call of
 *   std::terminate (an escaping C++ exception), abort(), a pure virtual call
 *   and the C runtime's invalid-parameter handler end the process at once,
 *   with the exit code below: no error report, no message box, no debugger.
 *   Some failures end a process without ever reaching that filter: the
 *   system's end on heap corruption (exit code 0xC0000374), __fastfail and
 *   the stack-cookie check of code built by Microsoft's compiler
 *   (0xC0000409). Their codes are not the loop's, but none is 259, so the
 *   host still sees the worker gone.
 * - While the work of a request runs, the loop still watches the stop event
 *   and the host: when the host ends or asks the worker to stop, the worker
 *   ends within milliseconds, without waiting for the work.
 * A worker ended this way is ended by TerminateProcess: nothing runs after
 * the work, no destructor and no atexit function. Files that must not
 * survive should be opened so that their handle's end deletes them.
 *
 * Confinement, for both forms, before the first request: what a parser that
 * was taken over can do shrinks to what the work needs. Each item is on by
 * default; the extended form's options turn off what a worker truly needs
 * (children, dynamic code) and set the memory cap. An item the system lacks
 * is skipped, and one it refuses too: the worker never fails for either.
 * - Privileges (Windows XP SP2, Server 2003): every privilege of the
 *   process's token except SeChangeNotifyPrivilege is removed, and a removed
 *   privilege cannot be enabled again.
 * - DLL search: a DLL loaded by bare name comes from System32 only, never
 *   from the worker's folder or the current one (SetDefaultDllDirectories:
 *   Windows 8, or Vista and 7 with KB2533623). Without it only the current
 *   folder leaves the search (SetDllDirectoryW(L""), XP SP1). SearchPath
 *   looks in the current folder last, for good (SetSearchPathMode, Windows 7).
 * - A job of its own (Windows 2000; Windows 8 where the worker already is in
 *   a job, since Windows 7 and earlier cannot nest jobs: there the worker
 *   goes on without one). Every process the work starts is in it and cannot
 *   break away, and all of them die when the worker ends, however it ends.
 *   The job allows one process (unless children are allowed), caps the
 *   memory its processes commit together (memory_limit_bytes), ends a
 *   process on an unhandled exception, and sets every UI restriction.
 * - Mitigation policies (Windows 8 and later, each from its own version):
 *   no child processes (Windows 10 1709; unless children are allowed), no
 *   dynamic code (8.1; unless allowed), no extension points (8), images
 *   only from local disks without a low label, System32's first (10 1511,
 *   1607), system fonts only (10).
 * The integrity level stays: a Low process could not write the destination.
 */
#ifndef EXEXTRA_WORKER_SERVE_H
#define EXEXTRA_WORKER_SERVE_H

#include <windows.h>

#include "exextra_wire.h"

// The five inherited handles, in command-line order.
struct WorkerHandles {
    HANDLE host_process;
    HANDLE stop_event;
    HANDLE request_read;
    HANDLE reply_write;
    HANDLE block_mapping;
};

// Exit codes of a worker built on the loop. None is 259 (STILL_ACTIVE),
// which the host would take for a running worker. The host tells those of
// exextra_wire.h apart when a worker ends during a request.
enum WorkerExitCode : int {
    // The stop event was set, between requests or during one.
    WORKER_EXIT_STOPPED = WORKER_EXIT_CODE_STOPPED,
    // The host process ended, between requests or during one.
    WORKER_EXIT_HOST_ENDED = 1,
    // The request pipe broke, or a reply could not be written.
    WORKER_EXIT_PIPE_BROKEN = 2,
    // A request's length was not 8: the stream cannot be trusted.
    WORKER_EXIT_BAD_STREAM = 3,
    // No thread or event for the loop, or a wait failed.
    WORKER_EXIT_NO_RESOURCES = 4,
    // An unhandled exception that reached the filter (above).
    WORKER_EXIT_CRASHED = WORKER_EXIT_CODE_CRASHED,
    // A handle of the command line is unusable (ERROR_INVALID_HANDLE).
    WORKER_EXIT_INVALID_HANDLE = 6,
    // A request went longer than the stall limit without progress.
    WORKER_EXIT_STALLED = WORKER_EXIT_CODE_STALLED,
    // std::terminate: an escaping C++ exception, or a pure virtual call in
    // code built by GCC (CRASHED where a static link leaves GCC's pure-call
    // handler out).
    WORKER_EXIT_TERMINATE_CALLED = WORKER_EXIT_CODE_TERMINATE_CALLED,
    // abort().
    WORKER_EXIT_ABORT_CALLED = WORKER_EXIT_CODE_ABORT_CALLED,
    // The C runtime's pure-call handler, where it has one.
    WORKER_EXIT_PURE_CALL = WORKER_EXIT_CODE_PURE_CALL,
    // The C runtime's invalid-parameter handler, where it has one.
    WORKER_EXIT_INVALID_PARAMETER = WORKER_EXIT_CODE_INVALID_PARAMETER,
    // Not five handle values (ERROR_INVALID_PARAMETER).
    WORKER_EXIT_BAD_COMMAND_LINE = 87,
};

// The work of one request. `first` and `second` are the two strings of the
// request block, each terminated; they stay valid until the callback returns.
// The result is the reply's value: non-zero for success, 0 for failure.
typedef DWORD (*ServeCallback)(char const* first, char const* second, void* context);

class ServeProgress;

namespace exextra_serve_internal {
struct WorkWatch;
ServeProgress progress_of(WorkWatch& watch);
} // namespace exextra_serve_internal

// Handed to the work of a request in the extended form; only the loop makes one.
class ServeProgress {
public:
    // Says that the work is moving: restarts the request's stall clock. Costs
    // no system call; may be called from any thread while the work runs.
    void report();

    ServeProgress(ServeProgress const&) = delete;
    ServeProgress& operator=(ServeProgress const&) = delete;

private:
    friend ServeProgress exextra_serve_internal::progress_of(exextra_serve_internal::WorkWatch& watch);
    explicit ServeProgress(LONG volatile* last_report) : last_report(last_report) {}

    LONG volatile* last_report;
};

typedef DWORD (*ServeWork)(char const* first, char const* second, ServeProgress& progress, void* context);

// The stall limit of the extended form unless the worker sets one.
constexpr DWORD DEFAULT_STALL_LIMIT_MILLISECONDS = 30000;

// The memory cap of a worker's job unless the worker sets one, and the
// three-argument form's: far more than streaming work needs, far less than a
// machine has.
constexpr SIZE_T DEFAULT_MEMORY_LIMIT_BYTES = SIZE_T(1) << 30;

struct ServeOptions {
    // How long one request may go without a progress report, counted from
    // its start or its last report, before the worker ends with
    // WORKER_EXIT_STALLED; INFINITE for no limit.
    DWORD stall_limit_milliseconds = DEFAULT_STALL_LIMIT_MILLISECONDS;
    // Confinement (above). With children allowed the job takes any number of
    // processes and the child-process policy is not set; they still die with
    // the worker.
    bool allow_child_processes = false;
    // With dynamic code allowed the dynamic-code policy is not set: for work
    // that generates code (a JIT) or patches its own.
    bool allow_dynamic_code = false;
    // The most memory the processes of the worker's job may commit together;
    // past it allocations fail. 0 for no cap.
    SIZE_T memory_limit_bytes = DEFAULT_MEMORY_LIMIT_BYTES;
};

// Says why the request being served fails, for its work to call before it
// returns 0, from any of its threads:
//
//     return fail_request(ERROR_FILE_NOT_FOUND);
//
// The reason travels in the reply and reaches the host's caller as the
// thread's last error after extract_file. Only the reasons that exextra.h
// lists as a worker's reach it; any other, and a failure without a reason
// (every failure of a worker written before this call existed), gives the
// caller EXEXTRA_ERROR_WORKER_REFUSED. The first reason of a request stands,
// so that the deepest code that knows what went wrong says it; a request
// whose work answers non-zero gives none. Returns 0.
DWORD fail_request(DWORD reason);

// Reads the handle values from the command line: true exactly when argv
// holds the program's name and five values, each of eight upper-case
// hexadecimal digits.
bool parse_worker_command_line(int argc, char const* const* argv, WorkerHandles& handles);

// Sets up the fences above, takes the handles over, makes them
// non-inheritable (children of the work get none of them), confines the
// worker, maps the block, and serves one request at a time until the stop event is set, the host
// process ends or the request pipe breaks. A request whose command is not
// EXTRACT_COMMAND, or whose block holds a slot without a terminating zero, is
// answered 0 without calling the work; a length other than 8 ends the loop.
// Returns the exit code for the worker when it ends between requests.
//
// The stop event and the host are watched while a request is awaited, so a
// thread of the loop may still be blocked in a read of the request pipe when
// this returns: return the code from main (or call ExitProcess) at once, and
// call this once per process.
//
// The three-argument form sets no stall limit (its work cannot report
// progress) and confines the worker with the defaults of ServeOptions.
int serve_requests(WorkerHandles handles, ServeCallback callback, void* context);
int serve_requests(WorkerHandles handles, ServeWork work, void* context, ServeOptions const& options = ServeOptions());

#endif
