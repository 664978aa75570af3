// Whole host processes: a host that ends without Terminate, a GUI host
// without standard handles, and a host in a folder with an awkward name.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "handle.h"

namespace {

// Caps how long worker_survival waits for each process to end. A wait returns as soon as its
// process ends, so a passing run never takes this long.
constexpr DWORD GENEROUS_MILLISECONDS = 30000;

std::wstring own_folder()
{
    wchar_t path[MAX_PATH];
    DWORD const length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.rfind(L'\\'));
}

// A named block of process-id slots that the proof worker writes into.
class ProcessIdSlots {
public:
    ProcessIdSlots()
    {
        static LONG serial = 0;
        // The process id keeps test processes that run side by side apart, and the serial keeps
        // blocks within one process apart.
        name = "exextra-proof-" + std::to_string(GetCurrentProcessId()) + "-"
            + std::to_string(InterlockedIncrement(&serial));
        // Memory backed by the paging file starts out zeroed, so a slot that reads 0 means that no
        // worker has reported yet.
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
        slots = mapping ? static_cast<LONG volatile*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
    }
    ~ProcessIdSlots()
    {
        if (slots != nullptr) {
            (void)UnmapViewOfFile(const_cast<LONG*>(slots));
        }
        close_handle(mapping, nullptr);
    }

    // The reported process, opened for waiting; null when it never reported
    // while `reporter` ran.
    HANDLE open_reported(HANDLE reporter) const
    {
        for (;;) {
            LONG const id = slots[0];
            if (id != 0) {
                // An open handle keeps the process object alive, so a later wait works even if the
                // worker has ended by then.
                return OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
            }
            // The 1 ms wait also paces the polling, and any result but a timeout means there is no
            // host left to wait for.
            if (WaitForSingleObject(reporter, 1) != WAIT_TIMEOUT) {
                // The worker may have reported between the read above and the host's end, so the
                // slot is read once more before giving up.
                return slots[0] != 0 ? OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(slots[0])) : nullptr;
            }
        }
    }

    std::string name;

private:
    HANDLE mapping = nullptr;
    LONG volatile* slots = nullptr;
};

// Starts `program` from `folder` with no standard handles and nothing inherited.
HANDLE start_host(std::wstring const& folder, wchar_t const* program, std::wstring const& arguments,
                  std::wstring const& current_directory)
{
    // The quotes keep a folder with spaces in one argument.
    std::wstring command_line = L"\"" + folder + L"\\" + program + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // The flag makes the host take the three handles in startup, which are zero, instead of
    // getting default ones.
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    if (!CreateProcessW(nullptr, &command_line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        current_directory.c_str(), &startup, &process)) {
        ADD_FAILURE() << "cannot start host, error " << GetLastError();
        return nullptr;
    }
    close_handle(process.hThread, nullptr);
    return process.hProcess;
}

// Takes over the handle and closes it, so the caller must not use it afterwards.
DWORD finish(HANDLE process)
{
    EXPECT_EQ(WaitForSingleObject(process, 120000), WAIT_OBJECT_0);
    // 259 is STILL_ACTIVE, so a host that has not ended, or whose code cannot be read, does not
    // pass for a 0.
    DWORD code = 259;
    (void)GetExitCodeProcess(process, &code);
    close_handle(process, nullptr);
    return code;
}

std::wstring widen(std::string const& text)
{
    // Widens each char by itself, which is right for ASCII only; slot names are letters, digits
    // and hyphens.
    return std::wstring(text.begin(), text.end());
}

// How long the worker outlives its host, in milliseconds.
double worker_survival(bool kill_host)
{
    ProcessIdSlots slots;
    HANDLE host = start_host(own_folder(), L"proof_host.exe",
                             (kill_host ? L"wait " : L"exit ") + widen(slots.name), own_folder());
    if (host == nullptr) {
        return -1;
    }
    // The worker has to be opened before the host is killed, as its end is what the test then
    // waits for.
    HANDLE worker = slots.open_reported(host);
    EXPECT_NE(worker, nullptr) << "the worker never reported";
    if (kill_host) {
        // The host itself returns only 0, 2, 10 and up, or 90, so a 7 proves that the kill ended
        // it.
        EXPECT_TRUE(TerminateProcess(host, 7));
    }
    EXPECT_EQ(WaitForSingleObject(host, GENEROUS_MILLISECONDS), WAIT_OBJECT_0);
    DWORD host_code = 0;
    (void)GetExitCodeProcess(host, &host_code);
    EXPECT_EQ(host_code, kill_host ? 7u : 0u);
    LARGE_INTEGER frequency, host_end, worker_end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&host_end);
    // Stays -1 when no worker could be opened, so a printed -1 is no measured time.
    double delay = -1;
    if (worker != nullptr) {
        EXPECT_EQ(WaitForSingleObject(worker, GENEROUS_MILLISECONDS), WAIT_OBJECT_0)
            << "the worker outlived its host";
        QueryPerformanceCounter(&worker_end);
        // With a frequency of 10000000, a difference of 25000 ticks gives 2.5 ms.
        delay = 1000.0 * (worker_end.QuadPart - host_end.QuadPart) / frequency.QuadPart;
    }
    close_handle(worker, nullptr);
    close_handle(host, nullptr);
    return delay;
}

} // namespace

TEST(HostEnd, WorkerEndsWhenHostReturnsWithoutTerminate)
{
    // The checks are inside worker_survival; the delay is only printed and has no limit of its own
    // here.
    double const delay = worker_survival(false);
    std::printf("worker outlived its host by %.0f ms\n", delay);
}

TEST(HostEnd, WorkerEndsWhenHostIsKilled)
{
    double const delay = worker_survival(true);
    std::printf("worker outlived its killed host by %.0f ms\n", delay);
}

TEST(HostKind, ConsoleAndGuiHostsWithoutStandardHandlesServeAlike)
{
    // The GUI host must also find itself without a console and standard handles.
    EXPECT_EQ(finish(start_host(own_folder(), L"proof_host.exe", L"run", own_folder())), 0u);
    EXPECT_EQ(finish(start_host(own_folder(), L"proof_host_gui.exe", L"run no-std", own_folder())), 0u);
}

TEST(HostFolder, WorkerIsFoundBesideHostInFolderWithSpacesAndNonAscii)
{
    std::wstring const folder = own_folder() + L"\\host folder \u00e9\u00df \u65e5\u672c \u20ac";
    std::wstring const elsewhere = own_folder() + L"\\empty current directory";
    (void)CreateDirectoryW(folder.c_str(), nullptr);
    (void)CreateDirectoryW(elsewhere.c_str(), nullptr);
    // FALSE lets each copy replace the one that an earlier run left behind.
    for (wchar_t const* file : {L"proof_host.exe", L"exextra.dll", L"Brindlecot.exe"}) {
        ASSERT_TRUE(CopyFileW((own_folder() + L"\\" + file).c_str(), (folder + L"\\" + file).c_str(), FALSE))
            << "error " << GetLastError();
    }
    // The current directory holds no worker: only the host's own folder can serve.
    EXPECT_EQ(finish(start_host(folder, L"proof_host.exe", L"run", elsewhere)), 0u);
}
