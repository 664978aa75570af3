// What confinement forbids and Wine enforces, tried by the work of a
// confined worker: every privilege but one, DLLs planted by bare name, the
// search mode, leaving the job, outliving the worker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confined_host.h"
#include "handle.h"

namespace {

WorkerSetting const DEFAULTS = {"", "", ""};
WorkerSetting const PLAIN = {"plain", "", ""};
WorkerSetting const CHILDREN = {"children", "", ""};

std::string narrow(std::wstring const& text)
{
    return std::string(text.begin(), text.end());
}

// The names of this process's privileges; a worker's token starts as a copy
// of its host's.
std::vector<std::wstring> own_privileges()
{
    std::vector<std::wstring> names;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return names;
    }
    std::vector<unsigned char> buffer(8192);
    DWORD size = 0;
    if (GetTokenInformation(token, TokenPrivileges, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
        auto const* privileges = reinterpret_cast<TOKEN_PRIVILEGES const*>(buffer.data());
        for (DWORD index = 0; index < privileges->PrivilegeCount; ++index) {
            LUID luid = privileges->Privileges[index].Luid;
            wchar_t name[128];
            DWORD length = 128;
            if (LookupPrivilegeNameW(nullptr, &luid, name, &length)) {
                names.emplace_back(name, length);
            }
        }
    }
    close_handle(token, nullptr);
    return names;
}

// Under Wine a killed worker's files and current folder stay in use for a
// moment after its end is seen.
bool gone(BOOL removed)
{
    return removed || GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
}

void remove_when_free(std::vector<std::wstring> const& files, std::vector<std::wstring> const& folders)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool all_gone = true;
        for (std::wstring const& file : files) {
            all_gone = gone(DeleteFileW(file.c_str())) && all_gone;
        }
        for (std::wstring const& folder : folders) {
            all_gone = gone(RemoveDirectoryW(folder.c_str())) && all_gone;
        }
        if (all_gone) {
            return;
        }
        Sleep(50);
    }
}

} // namespace

TEST(Confinement, EveryPrivilegeButChangeNotifyIsGoneForGood)
{
    std::vector<std::wstring> const privileges = own_privileges();
    ASSERT_GT(privileges.size(), 1u) << "the host's token holds privileges to remove";
    // Wine lists SeChangeNotifyPrivilege first; reversed, one that must go comes first.
    struct Run {
        WorkerSetting setting;
        wchar_t const* order;
    };
    for (Run const& run : {Run{DEFAULTS, nullptr}, Run{PLAIN, nullptr}, Run{DEFAULTS, L"reversed"}}) {
        WorkerSetting const& setting = run.setting;
        SCOPED_TRACE(std::string(setting.options) + (run.order != nullptr ? ", privileges in reverse order" : ""));
        if (run.order != nullptr) {
            ASSERT_TRUE(SetEnvironmentVariableW(L"EXEXTRA_TEST_PRIVILEGE_ORDER", run.order));
        }
        std::unique_ptr<WorkerHost> host = start_worker(CONFINEMENT_WORKER, setting);
        (void)SetEnvironmentVariableW(L"EXEXTRA_TEST_PRIVILEGE_ORDER", nullptr);
        ASSERT_TRUE(host->started());
        for (std::wstring const& name : privileges) {
            SCOPED_TRACE(narrow(name));
            DWORD const expected = name == L"SeChangeNotifyPrivilege" ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED;
            EXPECT_EQ(ask(*host, ("enable-privilege:" + narrow(name)).c_str()), expected);
        }
        // What the backup privilege would allow.
        EXPECT_EQ(ask(*host, "save-registry", narrow(own_name(L"saved") + L".reg").c_str()),
                  DWORD(ERROR_PRIVILEGE_NOT_HELD));
    }
}

// Beside the worker or in its current folder, a DLL loaded by bare name does
// not load and its code never runs; loaded by its full path, the same file
// loads, which shows the test's DLL and its trace work.
TEST(Confinement, PlantedDllIsNotLoadedByBareName)
{
    wchar_t folder[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, folder), 0u);
    std::wstring const test_folder = folder;
    std::wstring const event_name = own_name(L"exextra-planted-loaded");
    ScopedVariable event_variable(L"EXEXTRA_TEST_PLANTED_EVENT", event_name);
    HANDLE loaded = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    ASSERT_NE(loaded, nullptr);
    for (bool const beside_the_worker : {true, false}) {
        SCOPED_TRACE(beside_the_worker ? "beside the worker" : "in its current folder");
        std::wstring const row = beside_the_worker ? L"-beside" : L"-current";
        std::wstring const application = test_folder + L"\\" + own_name(L"application") + row;
        std::wstring const current = test_folder + L"\\" + own_name(L"current") + row;
        std::wstring const planted_in = beside_the_worker ? application : current;
        ASSERT_TRUE(CreateDirectoryW(application.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(current.c_str(), nullptr));
        std::wstring const worker = application + L"\\confinement_worker.exe";
        std::wstring const planted = planted_in + L"\\planted.dll";
        ASSERT_TRUE(CopyFileW(L"confinement_worker.exe", worker.c_str(), TRUE));
        ASSERT_TRUE(CopyFileW(L"planted.dll", planted.c_str(), TRUE));
        ASSERT_TRUE(ResetEvent(loaded));
        {
            // The worker's current folder is the one it inherits.
            bool const moved = SetCurrentDirectoryW(current.c_str());
            std::unique_ptr<WorkerHost> host = start_worker((L"\"" + worker + L"\"").c_str(), DEFAULTS);
            ASSERT_TRUE(SetCurrentDirectoryW(test_folder.c_str()));
            ASSERT_TRUE(moved);
            ASSERT_TRUE(host->started());
            EXPECT_EQ(ask(*host, "load-library:planted.dll"), DWORD(ERROR_MOD_NOT_FOUND));
            EXPECT_EQ(WaitForSingleObject(loaded, 0), DWORD(WAIT_TIMEOUT)) << "the planted DLL's code ran";
            EXPECT_EQ(ask(*host, ("load-library:" + narrow(planted)).c_str()), 0u);
            EXPECT_EQ(WaitForSingleObject(loaded, 0), DWORD(WAIT_OBJECT_0)) << "the DLL's trace is missing";
        }
        remove_when_free({planted, worker}, {application, current});
    }
    close_handle(loaded, nullptr);
}

TEST(Confinement, SafeSearchModeCannotBeSwitchedOff)
{
    for (WorkerSetting const& setting : {DEFAULTS, PLAIN}) {
        SCOPED_TRACE(setting.options);
        std::unique_ptr<WorkerHost> host = start_worker(CONFINEMENT_WORKER, setting);
        ASSERT_TRUE(host->started());
        EXPECT_EQ(ask(*host, "search-mode"), 0u);
    }
}

// This test's own children are in no job, so a worker in one has made it.
TEST(Confinement, WorkerIsInAJobThatNoChildLeaves)
{
    for (WorkerSetting const& setting : {DEFAULTS, PLAIN, CHILDREN}) {
        SCOPED_TRACE(setting.options);
        std::unique_ptr<WorkerHost> host = start_worker(CONFINEMENT_WORKER, setting);
        ASSERT_TRUE(host->started());
        EXPECT_EQ(ask(*host, "in-job"), 1u);
    }
    // With children allowed, so that only the job's refusal of breakaway is
    // what stops it.
    std::unique_ptr<WorkerHost> host = start_worker(CONFINEMENT_WORKER, CHILDREN);
    ASSERT_TRUE(host->started());
    EXPECT_EQ(ask(*host, "breakaway"), DWORD(ERROR_ACCESS_DENIED));
}

TEST(Confinement, ProcessesTheWorkStartedDieWithTheWorker)
{
    struct Ending {
        char const* name;
        void (*end)(WorkerHost& host, HANDLE worker);
    };
    std::vector<Ending> const endings = {
        {"killed from outside", [](WorkerHost&, HANDLE worker) { (void)TerminateProcess(worker, 9); }},
        {"stop event", [](WorkerHost& host, HANDLE) { host.set_stop_event(); }},
        {"host ended", [](WorkerHost& host, HANDLE) { host.end_host(); }},
    };
    DWORD const access = SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE;
    for (Ending const& ending : endings) {
        SCOPED_TRACE(ending.name);
        std::unique_ptr<WorkerHost> host = start_worker(CONFINEMENT_WORKER, CHILDREN);
        ASSERT_TRUE(host->started());
        ChildProcess worker(OpenProcess(access, FALSE, ask(*host, "pid")));
        ASSERT_NE(worker.get(), nullptr);
        DWORD const child_id = ask(*host, "spawn-grandchild");
        ASSERT_NE(child_id, 0u) << "with children allowed the work starts a child";
        ChildProcess child(OpenProcess(access, FALSE, child_id));
        ASSERT_NE(child.get(), nullptr);
        DWORD const grandchild_id = wait_for_child(child_id, L"confinement_child.exe", GENEROUS_MILLISECONDS);
        ASSERT_NE(grandchild_id, 0u);
        ChildProcess grandchild(OpenProcess(access, FALSE, grandchild_id));
        ASSERT_NE(grandchild.get(), nullptr);
        ending.end(*host, worker.get());
        EXPECT_EQ(WaitForSingleObject(worker.get(), GENEROUS_MILLISECONDS), DWORD(WAIT_OBJECT_0));
        EXPECT_EQ(WaitForSingleObject(child.get(), GENEROUS_MILLISECONDS), DWORD(WAIT_OBJECT_0))
            << "the child lives on";
        EXPECT_EQ(WaitForSingleObject(grandchild.get(), GENEROUS_MILLISECONDS), DWORD(WAIT_OBJECT_0))
            << "the grandchild lives on";
    }
}
