// exextra-extract: has files extracted through exextra.dll, one request per
// SRC DST pair, and says for each how it went and which worker served it.
//
//   exextra-extract [SRC DST | --fails SRC DST | --kill-worker | --kill-while-busy SRC DST]...
//
// Each failed request is shown with its reason: code, name and text.
// --fails            the request SRC DST is expected to fail.
// --kill-worker      kills the running worker from outside before the next request.
// --kill-while-busy  sends a request for SRC, a large file, and kills the
//                    worker from outside once its temporary file appears beside
//                    DST; that request is expected to fail and to leave nothing.
//
// Whether a request started a new worker is seen from outside the library:
// the worker is this process's child named Brindlecot.exe, found in a process
// snapshot after each request and told apart from the last one by its
// process id, held open so that the id cannot be reused meanwhile.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>

#include <exextra.h>

#include "handle.h"
#include "reason_text.h"

namespace {

wchar_t const WORKER_FILE_NAME[] = L"Brindlecot.exe";
DWORD const TERMINATE_MILLISECONDS = 4000;
DWORD const KILL_WAIT_MILLISECONDS = 10000;
DWORD const BUSY_POLL_MILLISECONDS = 5;

double now_milliseconds()
{
    static LARGE_INTEGER frequency = {};
    if (frequency.QuadPart == 0) {
        (void)QueryPerformanceFrequency(&frequency);
    }
    LARGE_INTEGER counter;
    (void)QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// The process id of a running worker of this process, or 0.
DWORD find_worker()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD found = 0;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && found == 0;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != GetCurrentProcessId()
            || lstrcmpiW(entry.szExeFile, WORKER_FILE_NAME) != 0) {
            continue;
        }
        // A killed worker may linger in the snapshot while the library holds its handle.
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry.th32ProcessID);
        DWORD exit_code = 0;
        if (process != nullptr && GetExitCodeProcess(process, &exit_code) && exit_code == STILL_ACTIVE) {
            found = entry.th32ProcessID;
        }
        close_handle(process, nullptr);
    }
    close_handle(snapshot, INVALID_HANDLE_VALUE);
    return found;
}

bool kill_process(DWORD process_id)
{
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, process_id);
    if (process == nullptr) {
        return false;
    }
    bool const killed = TerminateProcess(process, 1)
                        && WaitForSingleObject(process, KILL_WAIT_MILLISECONDS) == WAIT_OBJECT_0;
    close_handle(process, nullptr);
    return killed;
}

// The worker that served the last request, held open.
struct WorkerWatch {
    HANDLE process = nullptr;
    DWORD process_id = 0;

    bool is_running() const
    {
        DWORD exit_code = 0;
        return process != nullptr && GetExitCodeProcess(process, &exit_code) && exit_code == STILL_ACTIVE;
    }

    // Describes the worker running now, compared with the one seen last.
    void describe(char (&text)[96])
    {
        DWORD const current = find_worker();
        if (current == 0) {
            std::snprintf(text, sizeof text, "no worker running");
        } else if (current == process_id && is_running()) {
            std::snprintf(text, sizeof text, "same worker (pid %lu)", current);
        } else {
            close_handle(process, nullptr);
            process = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, current);
            process_id = current;
            std::snprintf(text, sizeof text, "new worker (pid %lu)", current);
        }
    }
};

// Watches the destination's folder while a long extraction runs: once the
// worker's temporary file is there, the worker is certainly busy with the
// request, and is killed.
struct BusyKill {
    char pattern[MAX_PATH] = {};
    volatile LONG request_done = 0;
    DWORD killed_id = 0;
};

bool temporary_file_exists(char const* pattern)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    (void)FindClose(search);
    return true;
}

DWORD WINAPI kill_when_busy(void* parameter)
{
    auto* busy = static_cast<BusyKill*>(parameter);
    while (InterlockedCompareExchange(&busy->request_done, 0, 0) == 0) {
        if (temporary_file_exists(busy->pattern)) {
            DWORD const worker = find_worker();
            if (worker != 0 && kill_process(worker)) {
                busy->killed_id = worker;
            }
            return 0;
        }
        Sleep(BUSY_POLL_MILLISECONDS);
    }
    return 0;
}

bool run_busy_kill(ExExtra& extractor, char const* source, char const* destination, bool& answer,
                   DWORD& killed_id, DWORD& reason)
{
    BusyKill busy;
    // The folder part of DST, up to its last separator of either kind.
    int folder_length = 0;
    for (int index = 0; destination[index] != '\0'; ++index) {
        if (destination[index] == '\\' || destination[index] == '/') {
            folder_length = index + 1;
        }
    }
    int const length = std::snprintf(busy.pattern, sizeof busy.pattern, "%.*s~*.tmp", folder_length, destination);
    if (length < 0 || static_cast<size_t>(length) >= sizeof busy.pattern) {
        return false;
    }
    HANDLE thread = CreateThread(nullptr, 0, kill_when_busy, &busy, 0, nullptr);
    if (thread == nullptr) {
        return false;
    }
    answer = extractor.extract_file(source, destination);
    reason = GetLastError();
    (void)InterlockedExchange(&busy.request_done, 1);
    (void)WaitForSingleObject(thread, INFINITE);
    close_handle(thread, nullptr);
    killed_id = busy.killed_id;
    return true;
}

int usage()
{
    (void)std::fputs("usage: exextra-extract [SRC DST | --fails SRC DST | --kill-worker | --kill-while-busy SRC DST]...\n",
                     stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage();
    }
    for (int index = 1; index < argc; ++index) {
        bool const pair = std::strncmp(argv[index], "--", 2) != 0;
        bool const pair_after = std::strcmp(argv[index], "--kill-while-busy") == 0
                                || std::strcmp(argv[index], "--fails") == 0;
        if (pair || pair_after) {
            index += pair_after ? 2 : 1;
            if (index >= argc) {
                return usage();
            }
        } else if (std::strcmp(argv[index], "--kill-worker") != 0) {
            return usage();
        }
    }

    ExExtra extractor;
    WorkerWatch watch;
    int unexpected = 0;
    int request = 0;
    char worker_text[96];
    char reason_text[640];

    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--kill-worker") == 0) {
            DWORD const worker = find_worker();
            if (worker != 0 && kill_process(worker)) {
                std::printf("kill: worker (pid %lu) killed from outside\n", worker);
            } else {
                std::printf("kill: no worker could be killed\n");
                ++unexpected;
            }
            continue;
        }
        if (std::strcmp(argv[index], "--kill-while-busy") == 0) {
            char const* source = argv[++index];
            char const* destination = argv[++index];
            bool answer = true;
            DWORD killed_id = 0;
            double const start = now_milliseconds();
            DWORD reason = ERROR_SUCCESS;
            bool const ran = run_busy_kill(extractor, source, destination, answer, killed_id, reason);
            describe_reason(reason, reason_text, sizeof reason_text);
            double const elapsed = now_milliseconds() - start;
            watch.describe(worker_text);
            if (ran && killed_id != 0) {
                std::printf("request %d: %s -> %s: %s in %.0f ms (%s), "
                            "its worker (pid %lu) killed from outside while busy; %s\n",
                            ++request, source, destination, answer ? "ok" : "failed", elapsed, reason_text,
                            killed_id, worker_text);
            } else {
                std::printf("request %d: %s -> %s: %s in %.0f ms, "
                            "no busy worker to kill\n",
                            ++request, source, destination, answer ? "ok" : "failed", elapsed);
            }
            if (!ran || killed_id == 0 || answer) {
                ++unexpected;
            }
            (void)std::fflush(stdout);
            continue;
        }
        bool const expect_failure = std::strcmp(argv[index], "--fails") == 0;
        index += expect_failure ? 1 : 0;
        char const* source = argv[index];
        char const* destination = argv[++index];
        double const start = now_milliseconds();
        bool const answer = extractor.extract_file(source, destination);
        // Right after the call, before anything else sets it.
        describe_reason(GetLastError(), reason_text, sizeof reason_text);
        double const elapsed = now_milliseconds() - start;
        watch.describe(worker_text);
        if (answer) {
            std::printf("request %d: %s -> %s: ok in %.0f ms, %s\n", ++request, source, destination, elapsed,
                        worker_text);
        } else {
            std::printf("request %d: %s -> %s: failed in %.0f ms (%s), %s\n", ++request, source, destination,
                        elapsed, reason_text, worker_text);
        }
        (void)std::fflush(stdout);
        if (answer == expect_failure) {
            ++unexpected;
        }
    }

    watch.describe(worker_text);
    double const start = now_milliseconds();
    extractor.Terminate(TERMINATE_MILLISECONDS);
    double const elapsed = now_milliseconds() - start;
    DWORD exit_code = STILL_ACTIVE;
    if (watch.process != nullptr && WaitForSingleObject(watch.process, 0) == WAIT_OBJECT_0
        && GetExitCodeProcess(watch.process, &exit_code)) {
        std::printf("Terminate(%lu): returned in %.0f ms; the worker (pid %lu) ended with exit code %lu\n",
                    TERMINATE_MILLISECONDS, elapsed, watch.process_id, exit_code);
    } else {
        std::printf("Terminate(%lu): returned in %.0f ms; no worker had to end\n", TERMINATE_MILLISECONDS,
                    elapsed);
    }
    close_handle(watch.process, nullptr);
    return unexpected == 0 ? 0 : 1;
}
