// Which worker is whose. Every facade of the fuzzer starts its workers as
// children of the one host process, all of one name; the spotter lets one
// launch at a time wait for its worker, and opens the worker that appears
// meanwhile, so that its exit code can be read after it died, however
// quickly that was.
#ifndef EXEXTRA_BENCH_WORKER_SPOTTER_H
#define EXEXTRA_BENCH_WORKER_SPOTTER_H

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class WorkerSpotter {
public:
    // One request that will start a worker.
    struct Launch {
        HANDLE worker = nullptr;
    };

    explicit WorkerSpotter(std::wstring worker_name);
    ~WorkerSpotter();
    WorkerSpotter(WorkerSpotter const&) = delete;
    WorkerSpotter& operator=(WorkerSpotter const&) = delete;

    // Before the request, on its thread: waits until no other launch waits
    // for its worker. After it, end_launch gives the worker that appeared,
    // opened for waiting, its exit code and termination, or nullptr when
    // none was seen.
    void begin_launch(Launch& launch);
    HANDLE end_launch(Launch& launch);
    // The launch's worker so far, or nullptr; not to be closed.
    HANDLE worker_of(Launch const& launch);

    // Closes a handle that end_launch gave: its process id may come back.
    void release(HANDLE& worker);

private:
    void watch();
    HANDLE look(); // with `lock` held

    std::wstring const worker_name;
    std::mutex lock;
    std::condition_variable changed;
    Launch* waiting = nullptr; // the launch whose worker is not found yet
    bool stopping = false;
    std::set<DWORD> known;
    std::thread watcher;
};

#endif
