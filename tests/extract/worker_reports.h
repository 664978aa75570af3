// The test's side of the scripted worker: a report folder of the test's own,
// the script for the next worker, and what the workers reported.
#ifndef EXEXTRA_TESTS_WORKER_REPORTS_H
#define EXEXTRA_TESTS_WORKER_REPORTS_H

#include <windows.h>

#include <map>
#include <string>
#include <vector>

class WorkerReports {
public:
    // A new, empty folder; workers started from now on report into it.
    WorkerReports();
    ~WorkerReports();

    WorkerReports(WorkerReports const&) = delete;
    WorkerReports& operator=(WorkerReports const&) = delete;

    // The script of every worker started from now on.
    void script(char const* steps, bool ignore_stop = false) const;

    // Workers that have started, and requests that worker `run` has read.
    int runs() const;
    int requests(int run) const;

    // The key=value lines of a worker's start report.
    std::map<std::string, std::string> start(int run) const;
    DWORD pid(int run) const;

    // The 12 bytes of a request as the worker read them, and the block it saw then.
    std::vector<unsigned char> request_bytes(int run, int request) const;
    std::vector<unsigned char> block(int run, int request) const;

    std::wstring const& folder() const { return path; }

private:
    std::vector<unsigned char> saved_request(int run, int request) const;
    std::wstring path;
};

// A copy of a file's bytes; empty when it cannot be read.
std::vector<unsigned char> read_whole_file(std::wstring const& path);
bool file_exists(std::wstring const& path);

#endif
