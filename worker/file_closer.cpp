/*
 * Finishes written files on background threads fed from a ring of slots. hand_over adds a file at
 * the tail, a thread takes the oldest from the head, and close_file sets its time, flushes and
 * closes it outside the lock. The lock guards the ring, its counts, the flags and the first
 * failure. work_ready wakes the threads; work_done wakes callers that wait for room or for the
 * end.
 */
#include "file_closer.h"

#include "commit.h"
#include "handle.h"

namespace {

// The threads do little besides waiting for the disk.
SIZE_T const THREAD_STACK_BYTES = 64 * 1024;

} // namespace

FileCloser::FileCloser(WorkProgress& progress) : progress(progress)
{
    for (DWORD index = 0; index < THREADS; ++index) {
        HANDLE const thread =
            CreateThread(nullptr, THREAD_STACK_BYTES, run, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        // Fewer threads, or none, only make it slower.
        if (thread == nullptr) {
            break;
        }
        threads[thread_count++] = thread;
    }
}

FileCloser::~FileCloser()
{
    AcquireSRWLockExclusive(&lock);
    // Nothing of a request that ends here is kept: no flush is worth waiting for.
    flushing = false;
    stopping = true;
    ReleaseSRWLockExclusive(&lock);
    WakeAllConditionVariable(&work_ready);
    if (thread_count > 0) {
        (void)WaitForMultipleObjects(thread_count, threads, TRUE, INFINITE);
    }
    for (DWORD index = 0; index < thread_count; ++index) {
        close_handle(threads[index], nullptr);
    }
}

bool FileCloser::close_file(Slot& slot, bool flush, DWORD& error)
{
    bool done = true;
    if (flush) {
        // A time that cannot be set skips the flush, but the handle is closed either way.
        done = (!slot.has_time || SetFileTime(slot.file, nullptr, nullptr, &slot.time))
               && flush_without_device_sync(slot.file);
        error = done ? ERROR_SUCCESS : GetLastError();
    }
    close_handle(slot.file, INVALID_HANDLE_VALUE);
    progress.report();
    return done;
}

void FileCloser::record_failure(DWORD error)
{
    // The first failure is kept and not cleared, so later calls go on reporting it. With threads
    // running, the caller must hold the lock.
    if (!failed) {
        failed = true;
        failure = error;
    }
}

DWORD WINAPI FileCloser::run(void* parameter)
{
    auto& closer = *static_cast<FileCloser*>(parameter);
    AcquireSRWLockExclusive(&closer.lock);
    for (;;) {
        while (closer.waiting == 0 && !closer.stopping) {
            (void)SleepConditionVariableSRW(&closer.work_ready, &closer.lock, INFINITE, 0);
        }
        // stopping alone does not end a thread: files still waiting are taken first, so that their
        // handles get closed.
        if (closer.waiting == 0) {
            break;
        }
        Slot slot = closer.slots[closer.first];
        closer.first = (closer.first + 1) % IN_FLIGHT;
        --closer.waiting;
        // Raised under the same hold of the lock that lowers waiting; otherwise finish could see
        // both at zero while this file is still open.
        ++closer.busy;
        bool const flush = closer.flushing;
        ReleaseSRWLockExclusive(&closer.lock);
        DWORD error = ERROR_SUCCESS;
        bool const closed = closer.close_file(slot, flush, error);
        AcquireSRWLockExclusive(&closer.lock);
        --closer.busy;
        if (!closed) {
            closer.record_failure(error);
        }
        WakeAllConditionVariable(&closer.work_done);
    }
    ReleaseSRWLockExclusive(&closer.lock);
    return 0;
}

bool FileCloser::hand_over(HANDLE& file, FILETIME const* time)
{
    Slot slot = {file, time != nullptr, time != nullptr ? *time : FILETIME()};
    file = INVALID_HANDLE_VALUE;
    if (thread_count == 0) {
        DWORD error = ERROR_SUCCESS;
        if (!close_file(slot, true, error)) {
            record_failure(error);
        }
        if (failed) {
            SetLastError(failure);
        }
        return !failed;
    }
    AcquireSRWLockExclusive(&lock);
    while (waiting == IN_FLIGHT) {
        (void)SleepConditionVariableSRW(&work_done, &lock, INFINITE, 0);
    }
    // The tail wraps around: with first at 30 and 5 files waiting, (30 + 5) % 32 picks slot 3.
    slots[(first + waiting) % IN_FLIGHT] = slot;
    ++waiting;
    // The failure may be an earlier file's; this one is queued regardless and a thread will close
    // it.
    bool const fine = !failed;
    DWORD const error = failure;
    ReleaseSRWLockExclusive(&lock);
    WakeConditionVariable(&work_ready);
    if (!fine) {
        SetLastError(error);
    }
    return fine;
}

bool FileCloser::finish()
{
    AcquireSRWLockExclusive(&lock);
    while (waiting > 0 || busy > 0) {
        (void)SleepConditionVariableSRW(&work_done, &lock, INFINITE, 0);
    }
    bool const fine = !failed;
    DWORD const error = failure;
    ReleaseSRWLockExclusive(&lock);
    if (!fine) {
        SetLastError(error);
    }
    return fine;
}
