// The test runs from a folder without Brindlecot.exe: the library must start
// the worker from beside the host's executable and from nowhere else.
#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <string>

#include "exextra.h"
#include "handle_count.h"
#include "import_patch.h"
#include "worker_reports.h"

namespace {

std::wstring program_folder()
{
    wchar_t path[MAX_PATH];
    DWORD const length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.rfind(L'\\'));
}

std::wstring environment(wchar_t const* name)
{
    wchar_t value[32768];
    DWORD const length = GetEnvironmentVariableW(name, value, 32768);
    return std::wstring(value, length < 32768 ? length : 0);
}

// A copy of the scripted worker, as Brindlecot.exe, in a folder of its own.
class PlantedWorker {
public:
    PlantedWorker()
    {
        wchar_t temporary[MAX_PATH];
        (void)GetTempPathW(MAX_PATH, temporary);
        LARGE_INTEGER now;
        (void)QueryPerformanceCounter(&now);
        folder = std::wstring(temporary) + L"planted-" + std::to_wstring(GetCurrentProcessId()) + L"-"
                 + std::to_wstring(now.QuadPart);
        (void)CreateDirectoryW(folder.c_str(), nullptr);
        copied = CopyFileW((program_folder() + L"\\scripted_worker.exe").c_str(), program().c_str(), FALSE) != 0;
    }
    ~PlantedWorker()
    {
        (void)DeleteFileW(program().c_str());
        (void)RemoveDirectoryW(folder.c_str());
    }

    std::wstring program() const { return folder + L"\\Brindlecot.exe"; }

    std::wstring folder;
    bool copied = false;
};

// What a bare name on a command line starts, as the system searches for it.
bool start_by_bare_name()
{
    wchar_t command_line[] = L"Brindlecot.exe 00000000 00000000 00000000 00000000 00000000";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
        return false;
    }
    (void)WaitForSingleObject(process.hProcess, INFINITE);
    (void)CloseHandle(process.hThread);
    (void)CloseHandle(process.hProcess);
    return true;
}

enum class Plant { CURRENT_DIRECTORY, PATH };

class PlantedWorkerSearch : public testing::TestWithParam<Plant> {};

} // namespace

TEST_P(PlantedWorkerSearch, PlantedWorkerNeverRuns)
{
    WorkerReports reports;
    PlantedWorker planted;
    ASSERT_TRUE(planted.copied);

    wchar_t previous_directory[MAX_PATH];
    (void)GetCurrentDirectoryW(MAX_PATH, previous_directory);
    std::wstring const previous_path = environment(L"PATH");
    if (GetParam() == Plant::CURRENT_DIRECTORY) {
        ASSERT_TRUE(SetCurrentDirectoryW(planted.folder.c_str()));
    } else {
        ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (planted.folder + L";" + previous_path).c_str()));
    }

    // The system's own search finds the planted copy, so it is a real threat here.
    ASSERT_TRUE(start_by_bare_name());
    ASSERT_EQ(reports.runs(), 1) << "the planted copy did not run when searched for";

    ExExtra facade;
    EXPECT_FALSE(facade.extract_file("a", "b"));
    EXPECT_FALSE(facade.extract_file("a", "b"));
    EXPECT_EQ(reports.runs(), 1) << "the library started a planted worker";
    facade.Terminate(0);

    (void)SetCurrentDirectoryW(previous_directory);
    (void)SetEnvironmentVariableW(L"PATH", previous_path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Places, PlantedWorkerSearch, testing::Values(Plant::CURRENT_DIRECTORY, Plant::PATH),
                         [](testing::TestParamInfo<Plant> const& info) {
                             return std::string(info.param == Plant::PATH ? "Path" : "CurrentDirectory");
                         });

TEST(MissingWorker, EveryRequestPausesFailsAndHoldsAtMostTheHostPipeEnds)
{
    ExExtra facade;
    long const baseline = count_process_handles();
    ASSERT_GT(baseline, 0);
    {
        // The count sees a pair of pipe ends.
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
        EXPECT_EQ(count_process_handles(), baseline + 2);
        (void)CloseHandle(read);
        (void)CloseHandle(write);
    }

    // Counted first and judged afterwards: gtest's first report of a failure
    // opens handles of its own.
    int const ATTEMPTS = 3;
    long held[ATTEMPTS];
    bool answers[ATTEMPTS];
    std::chrono::steady_clock::duration durations[ATTEMPTS];
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        auto const begin = std::chrono::steady_clock::now();
        answers[attempt] = facade.extract_file("a", "b");
        durations[attempt] = std::chrono::steady_clock::now() - begin;
        held[attempt] = count_process_handles();
    }
    facade.Terminate(0);
    long const after_terminate = count_process_handles();

    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        EXPECT_FALSE(answers[attempt]) << "attempt " << attempt;
        EXPECT_GE(durations[attempt], std::chrono::milliseconds(2000)) << "attempt " << attempt;
        EXPECT_LE(held[attempt], baseline + 2) << "more than the two host pipe ends after attempt " << attempt;
        EXPECT_EQ(held[attempt], held[0]) << "an attempt kept the ends of an earlier one: " << attempt;
    }
    EXPECT_EQ(after_terminate, baseline);
}

namespace {

std::wstring long_host_path;
int module_file_name_calls = 0;
ImportPatch* module_file_name_patch = nullptr;
std::wstring started_application;

// The host's executable as if it stood in a folder deeper than MAX_PATH,
// truncated as the system truncates when the buffer is too small.
DWORD WINAPI long_module_file_name(HMODULE module, LPWSTR buffer, DWORD size)
{
    if (module != nullptr) {
        return module_file_name_patch->original<decltype(&GetModuleFileNameW)>()(module, buffer, size);
    }
    ++module_file_name_calls;
    if (size <= long_host_path.size()) {
        std::wmemcpy(buffer, long_host_path.c_str(), size - 1);
        buffer[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::wmemcpy(buffer, long_host_path.c_str(), long_host_path.size() + 1);
    return static_cast<DWORD>(long_host_path.size());
}

// Wine cannot start a program from so deep a folder: the name is recorded instead.
BOOL WINAPI recording_create_process(LPCWSTR application, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                                     BOOL, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION)
{
    started_application = application != nullptr ? application : L"(none)";
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}

} // namespace

TEST(WorkerPath, WorkerIsSoughtBesideAHostDeeperThanMaxPath)
{
    std::wstring folder = L"C:\\host";
    // Beyond the reach of doubling MAX_PATH short of the system's longest path.
    while (folder.size() < 20000) {
        folder += L"\\" + std::wstring(40, L'd');
    }
    long_host_path = folder + L"\\host.exe";

    ExExtra facade;
    {
        ImportPatch name(exextra_module(), "KERNEL32.dll", "GetModuleFileNameW",
                         reinterpret_cast<void const*>(&long_module_file_name));
        module_file_name_patch = &name;
        ImportPatch process(exextra_module(), "KERNEL32.dll", "CreateProcessW",
                            reinterpret_cast<void const*>(&recording_create_process));
        EXPECT_FALSE(facade.extract_file("a", "b"));
    }
    EXPECT_GE(module_file_name_calls, 2) << "the path was never truncated";
    EXPECT_EQ(started_application, folder + L"\\Brindlecot.exe");
    facade.Terminate(0);
}
