#include "worker_spotter.h"

#include "handle.h"
#include "process_snapshot.h"

namespace {

// A worker starts in some tens of milliseconds under Wine and parses for at
// least as long before it can die: a look this often does not miss one.
DWORD const LOOK_INTERVAL_MILLISECONDS = 2;

} // namespace

WorkerSpotter::WorkerSpotter(std::wstring worker_name)
    : worker_name(std::move(worker_name)), watcher([this] { watch(); })
{
}

WorkerSpotter::~WorkerSpotter()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    watcher.join();
}

void WorkerSpotter::begin_launch(Launch& launch)
{
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return waiting == nullptr; });
    launch.worker = nullptr;
    waiting = &launch;
    changed.notify_all();
}

HANDLE WorkerSpotter::end_launch(Launch& launch)
{
    std::lock_guard<std::mutex> guard(lock);
    if (waiting == &launch) {
        // A last look, for a worker that came and went between two looks
        // but is still listed.
        launch.worker = look();
        waiting = nullptr;
        changed.notify_all();
    }
    HANDLE const worker = launch.worker;
    launch.worker = nullptr;
    return worker;
}

HANDLE WorkerSpotter::worker_of(Launch const& launch)
{
    std::lock_guard<std::mutex> guard(lock);
    return launch.worker;
}

void WorkerSpotter::release(HANDLE& worker)
{
    if (worker == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        (void)known.erase(GetProcessId(worker));
    }
    close_handle(worker, nullptr);
}

void WorkerSpotter::watch()
{
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        if (waiting == nullptr) {
            changed.wait(guard);
            continue;
        }
        HANDLE const worker = look();
        if (worker != nullptr) {
            waiting->worker = worker;
            waiting = nullptr;
            changed.notify_all();
            continue;
        }
        guard.unlock();
        Sleep(LOOK_INTERVAL_MILLISECONDS);
        guard.lock();
    }
}

// A worker whose handle is held keeps its id, so an id not known is a new worker.
HANDLE WorkerSpotter::look()
{
    for (DWORD const id : find_processes(worker_name.c_str(), GetCurrentProcessId())) {
        if (known.count(id) != 0) {
            continue;
        }
        HANDLE const worker = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id);
        if (worker != nullptr) {
            (void)known.insert(id);
            return worker;
        }
    }
    return nullptr;
}
