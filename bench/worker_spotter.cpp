#include "worker_spotter.h"

#include <winternl.h>

#include <algorithm>
#include <cwchar>

#include "handle.h"
#include "handle_count.h"
#include "process_snapshot.h"
#include "system_function.h"

namespace {

// A worker starts in some tens of milliseconds under Wine and parses for at
// least as long before it can die: a look this often does not miss one.
DWORD const LOOK_INTERVAL_MILLISECONDS = 2;

typedef NTSTATUS(NTAPI* QueryInformationProcess)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

// From the process's own parameters, which the system writes when it
// creates the process; Wine has no query class for them.
bool read_command_line(HANDLE process, std::wstring& line)
{
    static QueryInformationProcess const query
        = find_system_function<QueryInformationProcess>(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess");
    PROCESS_BASIC_INFORMATION basic = {};
    ULONG length = 0;
    PEB block = {};
    RTL_USER_PROCESS_PARAMETERS parameters = {};
    SIZE_T read = 0;
    if (query == nullptr || query(process, ProcessBasicInformation, &basic, sizeof basic, &length) != 0
        || !ReadProcessMemory(process, basic.PebBaseAddress, &block, sizeof block, &read)
        || block.ProcessParameters == nullptr
        || !ReadProcessMemory(process, block.ProcessParameters, &parameters, sizeof parameters, &read)) {
        return false;
    }
    size_t const characters = parameters.CommandLine.Length / sizeof(wchar_t);
    if (characters == 0 || characters > 1024) {
        return false;
    }
    line.assign(characters, L'\0');
    return ReadProcessMemory(process, parameters.CommandLine.Buffer, &line[0], characters * sizeof(wchar_t), &read)
        && read == characters * sizeof(wchar_t);
}

// The five handle values after the program's name: host, stop event,
// request, reply, request block.
bool parse_handle_values(std::wstring const& line, ULONG (&values)[5])
{
    size_t at = line.find(L' ');
    for (ULONG& value : values) {
        while (at < line.size() && line[at] == L' ') {
            ++at;
        }
        wchar_t* end = nullptr;
        value = std::wcstoul(line.c_str() + (at < line.size() ? at : line.size()), &end, 16);
        size_t const next = static_cast<size_t>(end - line.c_str());
        if (at >= line.size() || next == at) {
            return false;
        }
        at = next;
    }
    return true;
}

} // namespace

std::set<ULONG> WorkerSpotter::open_handles()
{
    std::set<ULONG> values;
    for (ULONG_PTR const value : open_handle_values()) {
        (void)values.insert(static_cast<ULONG>(value));
    }
    return values;
}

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
    for (HANDLE& stray : strays) {
        close_handle(stray, nullptr);
    }
}

void WorkerSpotter::begin_launch(Launch& launch)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        launch.worker = nullptr;
        waiting.push_back(&launch);
    }
    changed.notify_all();
}

HANDLE WorkerSpotter::end_launch(Launch& launch)
{
    std::lock_guard<std::mutex> guard(lock);
    auto const place = std::find(waiting.begin(), waiting.end(), &launch);
    if (place != waiting.end()) {
        // A last look, for a worker that came and went between two looks
        // but is still listed.
        look();
    }
    waiting.erase(std::remove(waiting.begin(), waiting.end(), &launch), waiting.end());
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
        if (waiting.empty()) {
            changed.wait(guard);
            continue;
        }
        look();
        guard.unlock();
        Sleep(LOOK_INTERVAL_MILLISECONDS);
        guard.lock();
    }
}

// A worker whose handle is held keeps its id, so an id not known is a new
// worker; it is whose facade's handles its command line names.
void WorkerSpotter::look()
{
    for (DWORD const id : find_processes(worker_name.c_str(), GetCurrentProcessId())) {
        if (known.count(id) != 0) {
            continue;
        }
        HANDLE worker = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION
                                        | PROCESS_VM_READ | PROCESS_TERMINATE,
                                    FALSE, id);
        std::wstring line;
        ULONG values[5] = {};
        if (worker == nullptr || !read_command_line(worker, line) || !parse_handle_values(line, values)) {
            // Too early, or gone: the next look tries again.
            close_handle(worker, nullptr);
            continue;
        }
        (void)known.insert(id);
        auto const owner = std::find_if(waiting.begin(), waiting.end(), [&](Launch const* launch) {
            return launch->facade_handles.count(values[1]) != 0 && launch->facade_handles.count(values[4]) != 0;
        });
        if (owner == waiting.end()) {
            strays.push_back(worker);
            continue;
        }
        (*owner)->worker = worker;
        waiting.erase(owner);
    }
}
