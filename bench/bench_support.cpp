/*
 * Supplies the measurements and the baseline worker link that the bench programs use. A BareLink
 * makes the handles it keeps for life in its constructor; launch() adds two pipes and a worker,
 * exchange() sends one record and reads one back, and stop() ends the worker and closes the pipes.
 * Call stop() before a second launch(), which overwrites the pipe and process handles. A process
 * sample combines a handle count, a thread count and private memory, with a walk of the address
 * space as the fallback for memory.
 */
#include "bench_support.h"

// Version 2 names K32GetProcessMemoryInfo in kernel32, which Wine has.
#define PSAPI_VERSION 2
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>

#include "handle.h"
#include "pipe.h"
#include "exextra_wire.h"
#include "handle_count.h"

namespace {

// A short write counts as a failure, so a caller never goes on after half a record.
bool write_whole(HANDLE pipe, void const* data, DWORD size)
{
    DWORD written = 0;
    return WriteFile(pipe, data, size, &written, nullptr) && written == size;
}

// The snapshot holds the threads of the whole system whatever process id is passed, hence the
// filter on the owner. Returns -1 when no snapshot can be taken, which differs from a real count.
long count_own_threads()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    THREADENTRY32 entry = {};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    long count = 0;
    DWORD const self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == self ? 1 : 0;
    }
    close_handle(snapshot, INVALID_HANDLE_VALUE);
    return count;
}

// Walks the address space upward from null, one region at a time, until VirtualQuery refuses an
// address past the user range. Mapped files and images are left out by the MEM_PRIVATE test,
// reserved memory by MEM_COMMIT.
SIZE_T committed_private_bytes()
{
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION region;
    auto* address = static_cast<unsigned char*>(nullptr);
    while (VirtualQuery(address, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
            total += region.RegionSize;
        }
        auto* const following = static_cast<unsigned char*>(region.BaseAddress) + region.RegionSize;
        // An end that does not lie above the current address would make the walk repeat itself
        // forever.
        if (following <= address) {
            break;
        }
        address = following;
    }
    return total;
}

} // namespace

double now_milliseconds()
{
    // The frequency is fixed while the system runs, so one query serves all calls.
    static LARGE_INTEGER const frequency = [] {
        LARGE_INTEGER value;
        (void)QueryPerformanceFrequency(&value);
        return value;
    }();
    LARGE_INTEGER counter;
    (void)QueryPerformanceCounter(&counter);
    // The zero point is arbitrary, so just the difference of two results means something. A
    // counter of 25,000,000 at 10,000,000 ticks a second gives 2500 ms.
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Takes a copy, so sorting leaves the caller's order alone. No values give three zeros, which look
// like a perfect time: callers must check the count themselves.
Spread spread_of(std::vector<double> values)
{
    if (values.empty()) {
        return {0, 0, 0};
    }
    std::sort(values.begin(), values.end());
    // Picks the nearest rank without interpolating. With 9 values the median is index 4 (4.5 cut),
    // low is 1 (1.3) and high is 7 (7.7); with 5 values low and high are the smallest and the
    // largest.
    auto const at = [&](double fraction) {
        return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
    };
    return {at(0.5), at(0.1), at(0.9)};
}

// The result has no trailing backslash, so callers add one: C:\bench\run.exe gives C:\bench.
std::wstring own_folder()
{
    wchar_t path[MAX_PATH];
    DWORD const length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.rfind(L'\\'));
}

ProcessSample sample_process()
{
    // Braced values are evaluated from left to right, so the handles are counted before the thread
    // snapshot opens one of its own.
    ProcessSample sample = {count_process_handles(), 0, count_own_threads()};
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    // Wine leaves PrivateUsage at 0: then the committed private regions are summed.
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof counters)) {
        sample.private_bytes = counters.PrivateUsage;
    }
    // Also reached when GetProcessMemoryInfo fails, since the sample starts at 0.
    if (sample.private_bytes == 0) {
        sample.private_bytes = committed_private_bytes();
    }
    return sample;
}

// GetCurrentProcess() returns a pseudo handle that would mean the worker itself once used there.
// The duplicate is a real, inheritable handle to this process, good for waiting and nothing more.
BareLink::BareLink()
{
    (void)DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &host_process,
                          SYNCHRONIZE, TRUE, 0);
    // Manual reset: once set, the event stays set until launch() resets it.
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    block_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, REQUEST_BLOCK_SIZE,
                                       nullptr);
}

BareLink::~BareLink()
{
    stop();
    close_handle(block_mapping, nullptr);
    close_handle(stop_event, nullptr);
    close_handle(host_process, nullptr);
}

// On failure the worker's pipe ends are closed here, while this side's ends stay in the members
// until stop().
bool BareLink::launch(wchar_t const* program)
{
    HANDLE request_read = INVALID_HANDLE_VALUE;
    HANDLE reply_write = INVALID_HANDLE_VALUE;
    bool launched = false;
    std::wstring path = own_folder() + L"\\" + program;
    wchar_t command_line[260] = {};
    SIZE_T list_size = 0;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    STARTUPINFOEXW startup = {};
    PROCESS_INFORMATION process = {};
    // The attribute list keeps a pointer to this array, so it must live until CreateProcessW
    // returns.
    HANDLE handles[5];

    // Null security attributes make all four ends private to this process; the two that the worker
    // needs are then marked inheritable one by one.
    if (!CreatePipe(&reply_read, &reply_write, nullptr, 0) || !CreatePipe(&request_read, &request_write, nullptr, 0)) {
        goto finish;
    }
    (void)SetHandleInformation(request_read, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    (void)SetHandleInformation(reply_write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    (void)SetHandleInformation(block_mapping, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    (void)SetHandleInformation(stop_event, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    (void)ResetEvent(stop_event);
    handles[0] = request_read;
    handles[1] = reply_write;
    handles[2] = block_mapping;
    handles[3] = host_process;
    handles[4] = stop_event;
    (void)swprintf(command_line, 260, L"%ls %08lX %08lX %08lX %08lX %08lX", program,
                   HandleToULong(host_process), HandleToULong(stop_event), HandleToULong(request_read),
                   HandleToULong(reply_write), HandleToULong(block_mapping));

    (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, list_size));
    if (list == nullptr || !InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        goto finish;
    }
    // CreateProcessW must be told to inherit handles, which alone would pass on every inheritable
    // one in the process. The list narrows that to these five.
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                  nullptr)) {
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_FORCEOFFFEEDBACK;
        startup.lpAttributeList = list;
        launched = CreateProcessW(path.c_str(), command_line, nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                  &startup.StartupInfo, &process)
            != FALSE;
    }
    DeleteProcThreadAttributeList(list);
    if (launched) {
        worker_process = process.hProcess;
        close_handle(process.hThread, nullptr);
    }

finish:
    if (list != nullptr) {
        (void)HeapFree(GetProcessHeap(), 0, list);
    }
    // The worker holds its own copies by now. Were these kept open, a dead worker would not break
    // the pipes and a read for its reply could wait forever.
    close_handle(request_read, INVALID_HANDLE_VALUE);
    close_handle(reply_write, INVALID_HANDLE_VALUE);
    return launched;
}

// Leaves reply_value untouched on failure. A reply of another length is refused before its record
// is read.
bool BareLink::exchange(DWORD& reply_value)
{
    DWORD length = PIPE_RECORD_SIZE;
    PipeRecord record = {EXTRACT_COMMAND, 0};
    if (!write_whole(request_write, &length, sizeof length) || !write_whole(request_write, &record, sizeof record)
        || !read_whole(reply_read, &length, sizeof length) || length != PIPE_RECORD_SIZE
        || !read_whole(reply_read, &record, sizeof record)) {
        return false;
    }
    reply_value = record.value;
    return true;
}

bool BareLink::worker_running() const
{
    DWORD exit_code = 0;
    return worker_process != nullptr && GetExitCodeProcess(worker_process, &exit_code) && exit_code == STILL_ACTIVE;
}

void BareLink::stop()
{
    // TerminateProcess merely starts the end of the process; the wait makes sure that it is over
    // before the pipes are closed.
    if (worker_process != nullptr) {
        (void)TerminateProcess(worker_process, 0);
        (void)WaitForSingleObject(worker_process, INFINITE);
        close_handle(worker_process, nullptr);
    }
    close_handle(reply_read, INVALID_HANDLE_VALUE);
    close_handle(request_write, INVALID_HANDLE_VALUE);
}
