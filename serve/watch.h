#ifndef EXEXTRA_WORKER_WATCH_H
#define EXEXTRA_WORKER_WATCH_H

#include <windows.h>

#include "serve.h"

namespace exextra_serve_internal {

// The watch of the work: while a request's work runs, a thread of its own
// waits on the stop event and the host, with the stall limit as its
// time-out, and ends the process when either fires or the work goes quiet
// for the limit. Work cannot be interrupted safely, only abandoned with
// everything else.
//
// Shared by the loop and the watch thread, and left in place at the loop's
// end: the watch never ends, and only the process's end may release it.
struct WorkWatch {
    HANDLE stop_event;
    HANDLE host_process;
    HANDLE work_changed;
    DWORD stall_limit;
    LONG volatile state;
    LONG volatile last_report;
};

// Makes `watch`'s event and starts its thread; false when either cannot be
// made, and then no thread runs.
bool start_watch(WorkWatch& watch, HANDLE stop_event, HANDLE host_process, DWORD stall_limit);

// Before the work of a request, and after it. The end is refused (the
// process is ending) when the watch has already judged the work stalled:
// a request is either answered or ended by the watch, never both.
void begin_work(WorkWatch& watch);
void end_work(WorkWatch& watch);

// The work's handle on the stall clock.
ServeProgress progress_of(WorkWatch& watch);

} // namespace exextra_serve_internal

#endif
