#ifndef EXEXTRA_TESTS_GATED_TEST_H
#define EXEXTRA_TESTS_GATED_TEST_H

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include <exextra.h>

#include "extraction_files.h"
#include "worker_host.h"

// A test of the gated worker's (gated_worker.cpp): a folder of its own, a
// facade, and the worker's controls, which a worker reads when it starts.
class GatedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = std::string("work-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        make_empty_folder(folder);
    }

    void TearDown() override
    {
        extractor.Terminate(10000);
        for (wchar_t const* name : CONTROLS) {
            (void)SetEnvironmentVariableW(name, nullptr);
        }
    }

    // The next request starts a worker that reads it.
    void control(wchar_t const* name, wchar_t const* value)
    {
        extractor.Terminate(10000);
        ASSERT_TRUE(SetEnvironmentVariableW(name, value));
    }

    std::string path(std::string const& name) const { return folder + "\\" + name; }

    std::string folder;
    ExExtra extractor;

private:
    static constexpr wchar_t const* CONTROLS[] = {
        L"EXEXTRA_TEST_VOLUME",         L"EXEXTRA_TEST_RENAME_GATE", L"EXEXTRA_TEST_FAIL",
        L"EXEXTRA_TEST_DEVICE_SOURCE",  L"EXEXTRA_TEST_MAX_PATH",    L"EXEXTRA_TEST_FLUSH_LOG",
        L"EXEXTRA_TEST_WRITE_TIME",     L"EXEXTRA_TEST_STALL_SOURCE", L"EXEXTRA_TEST_OPEN_GATE",
        L"EXEXTRA_TEST_OPEN_COUNTER",
    };
};

// The two events of one of the gated worker's gates, named for this test
// process and `what`: the worker sets NAME-reached and waits for NAME-go.
class WorkerGate {
public:
    explicit WorkerGate(wchar_t const* what)
        : name(std::wstring(L"exextra-test-") + what + L"-" + std::to_wstring(GetCurrentProcessId())),
          reached(CreateEventW(nullptr, TRUE, FALSE, (name + L"-reached").c_str())),
          go(CreateEventW(nullptr, TRUE, FALSE, (name + L"-go").c_str()))
    {
    }
    ~WorkerGate()
    {
        (void)SetEvent(go);
        (void)CloseHandle(reached);
        (void)CloseHandle(go);
    }
    WorkerGate(WorkerGate const&) = delete;
    WorkerGate& operator=(WorkerGate const&) = delete;

    bool ready() const { return reached != nullptr && go != nullptr; }
    bool wait_until_reached() const { return WaitForSingleObject(reached, GENEROUS_MILLISECONDS) == WAIT_OBJECT_0; }
    void open() const { (void)SetEvent(go); }
    void close() const
    {
        (void)ResetEvent(reached);
        (void)ResetEvent(go);
    }

    std::wstring const name;

private:
    HANDLE reached;
    HANDLE go;
};

#endif
