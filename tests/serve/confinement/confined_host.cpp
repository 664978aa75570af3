/*
 * Starts a worker under a chosen environment, puts requests to it and collects the calls it
 * logged. The settings travel as environment variables that exist only while the worker is being
 * constructed. A recording run adds a log file name to them, sends one request, destroys the host
 * and only then reads the log.
 */
#include "confined_host.h"

#include <cstring>
#include <fstream>

namespace {

// Widens char by char without decoding, so the text must be ASCII.
std::wstring wide(char const* text)
{
    return std::wstring(text, text + std::strlen(text));
}

} // namespace

ScopedVariable::ScopedVariable(wchar_t const* name, std::wstring const& value) : name(name), had_value(false)
{
    wchar_t old[1024];
    DWORD const length = GetEnvironmentVariableW(name, old, 1024);
    if (length > 0 && length < 1024) {
        old_value.assign(old, length);
        had_value = true;
    }
    (void)SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

ScopedVariable::~ScopedVariable()
{
    (void)SetEnvironmentVariableW(name.c_str(), had_value ? old_value.c_str() : nullptr);
}

std::wstring own_name(wchar_t const* stem)
{
    // In process 1234, the stem "calls" gives "calls-1234".
    return std::wstring(stem) + L"-" + std::to_wstring(GetCurrentProcessId());
}

DWORD ask(WorkerHost& host, char const* first, char const* second)
{
    host.fill_block(first, second);
    PipeMessage reply = {};
    if (!host.send_request() || !host.read_reply(reply)) {
        return ~0u;
    }
    return reply.record.value;
}

std::unique_ptr<WorkerHost> start_worker(wchar_t const* program, WorkerSetting const& setting)
{
    ScopedVariable options(L"EXEXTRA_TEST_SERVE_OPTIONS", wide(setting.options));
    ScopedVariable missing(L"EXEXTRA_TEST_MISSING", wide(setting.missing));
    ScopedVariable refused(L"EXEXTRA_TEST_REFUSE", wide(setting.refused));
    // The host is constructed before the three variables are restored on return.
    return std::unique_ptr<WorkerHost>(new WorkerHost(program));
}

Recorded record_calls(wchar_t const* program, WorkerSetting const& setting, char const* first_request)
{
    std::wstring const file = own_name(L"calls") + L".txt";
    (void)DeleteFileW(file.c_str());
    // This answer stays when the worker does not start.
    Recorded recorded = {~0u, {}};
    {
        // Declared before the host, so it is restored after the host is destroyed.
        ScopedVariable calls(L"EXEXTRA_TEST_CALLS", file);
        std::unique_ptr<WorkerHost> host = start_worker(program, setting);
        if (host->started()) {
            recorded.answer = ask(*host, first_request);
        }
    }
    std::ifstream lines(std::string(file.begin(), file.end()));
    for (std::string line; std::getline(lines, line);) {
        recorded.calls.push_back(line);
    }
    // Windows may refuse to delete a file that is still open.
    lines.close();
    (void)DeleteFileW(file.c_str());
    return recorded;
}
