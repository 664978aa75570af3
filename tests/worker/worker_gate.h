#ifndef EXEXTRA_TESTS_WORKER_GATE_H
#define EXEXTRA_TESTS_WORKER_GATE_H

#include <windows.h>

#include <string>

#include "worker_host.h"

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
