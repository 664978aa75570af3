#ifndef EXEXTRA_WORKER_WORK_PROGRESS_H
#define EXEXTRA_WORKER_WORK_PROGRESS_H

#include "serve.h"

// Where the reference worker's code reports that it moves: the serve loop's
// stall clock when it runs in a worker, nowhere when a benchmark runs the
// same code in its own process.
class WorkProgress {
public:
    explicit WorkProgress(ServeProgress* serve) : serve(serve) {}
    WorkProgress(WorkProgress const&) = delete;
    WorkProgress& operator=(WorkProgress const&) = delete;

    void report()
    {
        if (serve != nullptr) {
            serve->report();
        }
    }

private:
    ServeProgress* serve;
};

#endif
