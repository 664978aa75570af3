#ifndef EXEXTRA_WORKER_FILE_CLOSER_H
#define EXEXTRA_WORKER_FILE_CLOSER_H

#include <windows.h>

#include "work_progress.h"

// Files whose data are all written, finished on a few threads of their own:
// each gets its time, its flush and its close there while the next file is
// written. A flush waits for the disk (under Wine it is an fsync in the
// calling thread, about half a millisecond for a small file, and flushes on
// several threads overlap), and on Windows a virus scanner makes closes slow
// the same way. At most a bounded number of files are in flight.
class FileCloser {
public:
    static DWORD const THREADS = 4;
    static DWORD const IN_FLIGHT = 32;

    explicit FileCloser(WorkProgress& progress);
    // Closes what is still in flight, unflushed, and ends the threads.
    ~FileCloser();
    FileCloser(FileCloser const&) = delete;
    FileCloser& operator=(FileCloser const&) = delete;

    // Takes `file` over (INVALID_HANDLE_VALUE is left in it) to give it
    // `time` where that is not null, flush it and close it. Without threads
    // (none could be made) that happens here. False once a file has failed,
    // with that failure's error in the thread's last error.
    bool hand_over(HANDLE& file, FILETIME const* time);
    // Waits until every file handed over is flushed and closed: false when
    // any of them failed, with that failure's error in the thread's last error.
    bool finish();

private:
    struct Slot {
        HANDLE file;
        bool has_time;
        FILETIME time;
    };

    static DWORD WINAPI run(void* parameter);
    // Time and flush unless `flush` is false, then close; false with the
    // error in `error`.
    bool close_file(Slot& slot, bool flush, DWORD& error);
    void record_failure(DWORD error);

    WorkProgress& progress;
    HANDLE threads[THREADS];
    DWORD thread_count = 0;
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE work_ready = CONDITION_VARIABLE_INIT;
    CONDITION_VARIABLE work_done = CONDITION_VARIABLE_INIT;
    Slot slots[IN_FLIGHT];
    DWORD first = 0;
    DWORD waiting = 0;
    DWORD busy = 0;
    bool flushing = true;
    bool stopping = false;
    bool failed = false;
    DWORD failure = ERROR_SUCCESS;
};

#endif
