/*
 * Gives a test a report folder of its own and reads back what the scripted workers wrote there.
 * The constructor makes the folder and publishes its path through process-wide environment
 * variables, which child processes inherit. The counting and reading methods go back to the disk
 * on every call, so their results follow the workers' progress. The destructor unsets the folder
 * variable and deletes the folder with its files.
 */
#include "worker_reports.h"

#include <cstdlib>

#include "exextra_wire.h"

namespace {

std::wstring const REPORTS_VARIABLE = L"EXEXTRA_TEST_WORKER_REPORTS";

std::wstring run_prefix(std::wstring const& folder, int run)
{
    return folder + L"\\run-" + std::to_wstring(run);
}

} // namespace

std::vector<unsigned char> read_whole_file(std::wstring const& path)
{
    std::vector<unsigned char> bytes;
    // Sharing write access lets the open succeed while a worker still has the file open for
    // writing; the bytes may then be incomplete.
    HANDLE const file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return bytes;
    }
    unsigned char buffer[4096];
    DWORD read = 0;
    // At the end of the file ReadFile succeeds with zero bytes, so the count must be tested as
    // well as the result.
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        bytes.insert(bytes.end(), buffer, buffer + read);
    }
    (void)CloseHandle(file);
    return bytes;
}

bool file_exists(std::wstring const& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

WorkerReports::WorkerReports()
{
    wchar_t temporary[MAX_PATH];
    (void)GetTempPathW(MAX_PATH, temporary);
    // Process ids come round again once Wine's server restarts: a folder that
    // a killed test left behind must never be taken for this one, or a test
    // would act on the process id of a long-gone worker.
    LARGE_INTEGER now;
    (void)QueryPerformanceCounter(&now);
    for (unsigned attempt = 0;; ++attempt) {
        path = std::wstring(temporary) + L"exextra-worker-" + std::to_wstring(GetCurrentProcessId()) + L"-"
               + std::to_wstring(now.QuadPart) + L"-" + std::to_wstring(attempt);
        // Only a name already taken is worth another attempt; any other error would repeat and
        // keep the loop going forever.
        if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    (void)SetEnvironmentVariableW(REPORTS_VARIABLE.c_str(), path.c_str());
    // Resets both script variables, which the destructor leaves set, so that an earlier instance's
    // steps do not reach this one's workers.
    script("");
}

WorkerReports::~WorkerReports()
{
    (void)SetEnvironmentVariableW(REPORTS_VARIABLE.c_str(), nullptr);
    WIN32_FIND_DATAW found;
    HANDLE const search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        // The pattern also finds "." and "..", on which DeleteFileW merely fails. The files must
        // go first because RemoveDirectoryW removes only an empty folder.
        do {
            (void)DeleteFileW((path + L"\\" + found.cFileName).c_str());
        } while (FindNextFileW(search, &found));
        (void)FindClose(search);
    }
    (void)RemoveDirectoryW(path.c_str());
}

// A worker already running keeps the environment it started with, so call this before the request
// that starts it. Widening goes char by char, which suits plain ASCII steps.
void WorkerReports::script(char const* steps, bool ignore_stop) const
{
    std::wstring const wide(steps, steps + std::char_traits<char>::length(steps));
    (void)SetEnvironmentVariableW(L"EXEXTRA_TEST_WORKER_SCRIPT", wide.c_str());
    (void)SetEnvironmentVariableW(L"EXEXTRA_TEST_WORKER_IGNORE_STOP", ignore_stop ? L"1" : L"0");
}

int WorkerReports::runs() const
{
    int run = 0;
    // Workers claim the lowest free number from 1, so the first gap ends the count. The claim
    // creates an empty file that is filled later: a worker counted here may still have no lines in
    // start().
    while (file_exists(run_prefix(path, run + 1) + L".txt")) {
        ++run;
    }
    return run;
}

int WorkerReports::requests(int run) const
{
    int request = 0;
    while (file_exists(run_prefix(path, run) + L"-request-" + std::to_wstring(request + 1) + L".bin")) {
        ++request;
    }
    return request;
}

std::map<std::string, std::string> WorkerReports::start(int run) const
{
    std::vector<unsigned char> const bytes = read_whole_file(run_prefix(path, run) + L".txt");
    std::string const text(bytes.begin(), bytes.end());
    std::map<std::string, std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string const entry = text.substr(begin, end - begin);
        // Splitting at the first '=' keeps later ones in the value: "command_line=a=b" gives
        // "a=b".
        size_t const equals = entry.find('=');
        if (equals != std::string::npos) {
            lines[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        begin = end + 1;
    }
    return lines;
}

DWORD WorkerReports::pid(int run) const
{
    auto const lines = start(run);
    auto const found = lines.find("pid");
    // Zero means that the report is absent or has no pid line yet.
    return found == lines.end() ? 0 : std::strtoul(found->second.c_str(), nullptr, 10);
}

std::vector<unsigned char> WorkerReports::saved_request(int run, int request) const
{
    return read_whole_file(run_prefix(path, run) + L"-request-" + std::to_wstring(request) + L".bin");
}

std::vector<unsigned char> WorkerReports::request_bytes(int run, int request) const
{
    std::vector<unsigned char> const saved = saved_request(run, request);
    return saved.size() < 12 ? saved : std::vector<unsigned char>(saved.begin(), saved.begin() + 12);
}

std::vector<unsigned char> WorkerReports::block(int run, int request) const
{
    std::vector<unsigned char> const saved = saved_request(run, request);
    // Only a complete file of 12 + 1560 = 1572 bytes yields a block, so a partly written one comes
    // back empty.
    return saved.size() != 12 + REQUEST_BLOCK_SIZE ? std::vector<unsigned char>()
                                                   : std::vector<unsigned char>(saved.begin() + 12, saved.end());
}
