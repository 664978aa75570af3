// Inputs that once crashed the reference worker (tests/archives/crashers,
// copied into the corpus as they are), each sent to one worker in both
// forms: the request fails and leaves nothing, and the same worker serves
// the next one.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "extraction_files.h"
#include "worker_host.h"

namespace {

char const CRASHERS[] = "..\\corpus\\crashers\\";

std::vector<std::string> crasher_names()
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((std::string(CRASHERS) + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            names.push_back(found.cFileName);
        }
    } while (FindNextFileA(search, &found));
    (void)FindClose(search);
    return names;
}

// The worker's answer, or -1 when it gave none; then its exit code in `exit_code`.
int answer(WorkerHost& host, std::string const& source, std::string const& destination, DWORD& exit_code)
{
    host.fill_block(source.c_str(), destination.c_str());
    PipeMessage reply = {};
    if (!host.send_request() || !host.read_reply(reply)) {
        exit_code = host.wait_for_exit(GENEROUS_MILLISECONDS);
        return -1;
    }
    return static_cast<int>(reply.record.value);
}

} // namespace

TEST(Crashers, NeverEndTheWorker)
{
    std::string const folder = "work-crashers";
    make_empty_folder(folder);
    std::vector<std::string> const names = crasher_names();
    ASSERT_FALSE(names.empty()) << "no inputs in " << CRASHERS;
    WorkerHost host(L"Brindlecot.exe");
    ASSERT_TRUE(host.started());
    int index = 0;
    for (std::string const& name : names) {
        for (bool const into_folder : {true, false}) {
            std::string const made = "out" + std::to_string(index++) + (into_folder ? "" : ".out");
            std::string const destination = folder + "\\" + made + (into_folder ? "\\" : "");
            SCOPED_TRACE(name + " -> " + destination);
            DWORD exit_code = 0;
            int const answered = answer(host, CRASHERS + name, destination, exit_code);
            ASSERT_NE(answered, -1) << "the worker ended with " << exit_code;
            // Some are archives still, with times past 2038, and unpack.
            EXPECT_EQ(files_in(folder).count(made), answered == 0 ? 0u : 1u)
                << "a false answer left something, or a true one nothing";
        }
    }
    // Still the same worker, and still serving.
    DWORD exit_code = 0;
    EXPECT_EQ(answer(host, "..\\corpus\\formats\\tar.tar.gz", folder + "\\good\\", exit_code), 1);
    EXPECT_EQ(host.wait_for_exit(0), STILL_ACTIVE);
}
