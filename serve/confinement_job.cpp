#include <windows.h>

#include "confinement.h"
#include "handle.h"

namespace exextra_serve_internal {

namespace {

// The job this process is in, kept open for the process's life and never
// closed: the system closes it when the process ends, and that end is what
// kills every process the work started. Closing it earlier would kill
// nothing sooner, and Wine 8's server crashes, taking every process of the
// prefix with it, when a process closes its own last handle to a
// kill-on-close job it is in.
HANDLE own_job = nullptr;

DWORD const EVERY_UI_RESTRICTION = JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS
                                   | JOB_OBJECT_UILIMIT_EXITWINDOWS | JOB_OBJECT_UILIMIT_GLOBALATOMS
                                   | JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_READCLIPBOARD
                                   | JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS | JOB_OBJECT_UILIMIT_WRITECLIPBOARD;

} // namespace

void enter_own_job(ServeOptions const& options)
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    JOBOBJECT_BASIC_UI_RESTRICTIONS restrictions;
    if (job == nullptr) {
        goto finish;
    }
    // Neither breakaway flag: no process the work starts may leave the job.
    ZeroMemory(&limits, sizeof limits);
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!options.allow_child_processes) {
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
        limits.BasicLimitInformation.ActiveProcessLimit = 1;
    }
    if (options.memory_limit_bytes != 0) {
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_JOB_MEMORY;
        limits.JobMemoryLimit = options.memory_limit_bytes;
    }
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        goto finish;
    }
    // Windows 7 and earlier refuse a process that is already in a job
    // (ERROR_ACCESS_DENIED): such a worker goes on without a job of its own.
    if (!AssignProcessToJobObject(job, GetCurrentProcess())) {
        goto finish;
    }
    own_job = job;
    job = nullptr;
    // Only now: Windows nests the worker's job inside one that it is already
    // in only while the new job has no UI restrictions. Where it refuses
    // them afterwards, the nested job goes on without.
    ZeroMemory(&restrictions, sizeof restrictions);
    restrictions.UIRestrictionsClass = EVERY_UI_RESTRICTION;
    (void)SetInformationJobObject(own_job, JobObjectBasicUIRestrictions, &restrictions, sizeof restrictions);

finish:
    // A job that this process did not join holds nothing.
    close_handle(job, nullptr);
}

} // namespace exextra_serve_internal
