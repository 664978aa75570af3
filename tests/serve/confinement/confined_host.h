#ifndef EXEXTRA_TESTS_CONFINED_HOST_H
#define EXEXTRA_TESTS_CONFINED_HOST_H

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "worker_host.h"

wchar_t const CONFINEMENT_WORKER[] = L"confinement_worker.exe";

// Sets a variable of this process's environment for the life of the object,
// so that the workers started meanwhile inherit it; the old value returns.
class ScopedVariable {
public:
    ScopedVariable(wchar_t const* name, std::wstring const& value);
    ~ScopedVariable();

    ScopedVariable(ScopedVariable const&) = delete;
    ScopedVariable& operator=(ScopedVariable const&) = delete;

private:
    std::wstring name;
    std::wstring old_value;
    bool had_value;
};

// A name in the test's folder that no other test process uses at once:
// ctest runs the cases of one program side by side.
std::wstring own_name(wchar_t const* stem);

// Sends one request; its reply value, or ~0u without a reply.
DWORD ask(WorkerHost& host, char const* first, char const* second = "");

// What to start a worker with.
struct WorkerSetting {
    char const* options;  // EXEXTRA_TEST_SERVE_OPTIONS
    char const* missing;  // EXEXTRA_TEST_MISSING
    char const* refused;  // EXEXTRA_TEST_REFUSE
};

// Starts `program` with `setting`, sends it `first_request` and gives back
// the calls it recorded until it answered, with the answer.
struct Recorded {
    DWORD answer;
    std::vector<std::string> calls;
};
Recorded record_calls(wchar_t const* program, WorkerSetting const& setting, char const* first_request);

// Starts `program` with `setting`.
std::unique_ptr<WorkerHost> start_worker(wchar_t const* program, WorkerSetting const& setting);

#endif
