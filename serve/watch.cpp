#include "watch.h"

#include "fences.h"
#include "handle.h"

namespace exextra_serve_internal {

namespace {

// The work's states. Only the watch moves WORKING to STALLED, and only the
// loop moves WORKING to IDLE, each with one exchange, so that the verdict
// and the end of the work cannot both win.
LONG const IDLE = 0;
LONG const WORKING = 1;
LONG const STALLED = 2;

LONG current_state(WorkWatch& watch)
{
    return InterlockedCompareExchange(&watch.state, 0, 0);
}

// How long the work may still go without a report; INFINITE without a limit.
DWORD time_left(WorkWatch const& watch)
{
    if (watch.stall_limit == INFINITE) {
        return INFINITE;
    }
    DWORD const quiet = GetTickCount() - static_cast<DWORD>(watch.last_report);
    return quiet >= watch.stall_limit ? 0 : watch.stall_limit - quiet;
}

// The wait timed out, but the work may have reported or ended since: judge
// it again, by the same rule, and take the verdict only from working work.
void judge_stall(WorkWatch& watch)
{
    if (time_left(watch) == 0 && InterlockedCompareExchange(&watch.state, STALLED, WORKING) == WORKING) {
        end_worker_now(WORKER_EXIT_STALLED);
    }
}

DWORD WINAPI run_watch(void* parameter)
{
    auto& watch = *static_cast<WorkWatch*>(parameter);
    HANDLE const waits[] = {watch.stop_event, watch.host_process, watch.work_changed};
    for (;;) {
        // A change missed between this read and the wait is still seen: the
        // event stays set until the wait takes it.
        bool const working = current_state(watch) == WORKING;
        DWORD const woken = working ? WaitForMultipleObjects(3, waits, FALSE, time_left(watch))
                                    : WaitForSingleObject(watch.work_changed, INFINITE);
        if (!working) {
            if (woken != WAIT_OBJECT_0) {
                end_worker_now(WORKER_EXIT_NO_RESOURCES);
            }
            continue;
        }
        if (woken == WAIT_OBJECT_0) {
            end_worker_now(WORKER_EXIT_STOPPED);
        }
        if (woken == WAIT_OBJECT_0 + 1) {
            end_worker_now(WORKER_EXIT_HOST_ENDED);
        }
        if (woken == WAIT_TIMEOUT) {
            judge_stall(watch);
        } else if (woken != WAIT_OBJECT_0 + 2) {
            end_worker_now(WORKER_EXIT_NO_RESOURCES);
        }
    }
}

} // namespace

bool start_watch(WorkWatch& watch, HANDLE stop_event, HANDLE host_process, DWORD stall_limit)
{
    watch.stop_event = stop_event;
    watch.host_process = host_process;
    watch.stall_limit = stall_limit;
    watch.state = IDLE;
    watch.work_changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (watch.work_changed == nullptr) {
        return false;
    }
    HANDLE thread = CreateThread(nullptr, 0, run_watch, &watch, 0, nullptr);
    if (thread == nullptr) {
        close_handle(watch.work_changed, nullptr);
        return false;
    }
    // The thread runs until the process ends; nothing waits on it.
    close_handle(thread, nullptr);
    return true;
}

void begin_work(WorkWatch& watch)
{
    (void)InterlockedExchange(&watch.last_report, static_cast<LONG>(GetTickCount()));
    (void)InterlockedExchange(&watch.state, WORKING);
    (void)SetEvent(watch.work_changed);
}

void end_work(WorkWatch& watch)
{
    if (InterlockedCompareExchange(&watch.state, IDLE, WORKING) != WORKING) {
        // The watch judged the work stalled and is ending the process.
        end_worker_now(WORKER_EXIT_STALLED);
    }
    (void)SetEvent(watch.work_changed);
}

ServeProgress progress_of(WorkWatch& watch)
{
    return ServeProgress(&watch.last_report);
}

} // namespace exextra_serve_internal
