// Which worker is whose. Every facade of the fuzzer starts its workers as
// children of the one host process, all of one name. A worker's command
// line carries the values of its facade's stop event and request block,
// which that facade's constructor made and which last as long as it does
// (exextra.h, serve.h): the spotter reads the command line of each new
// worker and opens the worker for the facade whose handles those are, so
// that its exit code can be read after it died, however quickly that was.
#ifndef EXEXTRA_BENCH_WORKER_SPOTTER_H
#define EXEXTRA_BENCH_WORKER_SPOTTER_H

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class WorkerSpotter {
public:
    // A request of one facade that will start a worker.
    struct Launch {
        std::set<ULONG> facade_handles; // what the facade's constructor made
        HANDLE worker = nullptr;
    };

    // The values of this process's open handles, for the difference that a
    // constructor makes.
    static std::set<ULONG> open_handles();

    explicit WorkerSpotter(std::wstring worker_name);
    ~WorkerSpotter();
    WorkerSpotter(WorkerSpotter const&) = delete;
    WorkerSpotter& operator=(WorkerSpotter const&) = delete;

    // Around the request, on its thread. end_launch gives the worker that
    // appeared for it, opened for waiting, its exit code and termination, or
    // nullptr when none was seen.
    void begin_launch(Launch& launch);
    HANDLE end_launch(Launch& launch);
    // The launch's worker so far, or nullptr; not to be closed.
    HANDLE worker_of(Launch const& launch);

    // Closes a handle that end_launch gave: its process id may come back.
    void release(HANDLE& worker);

private:
    void watch();
    void look(); // with `lock` held

    std::wstring const worker_name;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Launch*> waiting;
    bool stopping = false;
    std::set<DWORD> known;       // ids whose handles are held: no new worker can have them
    std::vector<HANDLE> strays;  // workers of no waiting launch, held for the same reason
    std::thread watcher;
};

#endif
