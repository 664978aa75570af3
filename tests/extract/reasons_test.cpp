// Why extract_file answered false, as the calling thread's last error: the
// library's own reasons, and a worker's, which only count when marked and
// listed in exextra.h. Through the shipped DLL, with the scripted worker as
// Brindlecot.exe beside the test.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "exextra.h"
#include "exextra_wire.h"
#include "import_patch.h"
#include "worker_reports.h"

namespace {

std::string command_step(DWORD value, DWORD command)
{
    return "value=" + std::to_string(value) + ",command=" + std::to_string(command);
}

// What the caller sees right after a request.
struct Outcome {
    bool answer;
    DWORD reason;
};

Outcome request(ExExtra& facade, char const* first = "a", char const* second = "b")
{
    SetLastError(0xDEADBEEF);
    bool const answer = facade.extract_file(first, second);
    return {answer, GetLastError()};
}

ImportPatch* create_process_patch = nullptr;
DWORD create_process_error = ERROR_SUCCESS;

BOOL WINAPI failing_create_process(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                                   LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION)
{
    SetLastError(create_process_error);
    return FALSE;
}

} // namespace

// The worker's reason travels marked in the reply's command; anything else
// there is no reason, and a true answer has none whatever the command says.
TEST(Reasons, AWorkersReasonCountsOnlyWhenMarkedAndListed)
{
    struct Reply {
        char const* what;
        DWORD value;
        DWORD command;
        Outcome expected;
    };
    std::vector<Reply> const replies = {
        {"the loop's plain refusal", 0, EXTRACT_COMMAND, {false, EXEXTRA_ERROR_WORKER_REFUSED}},
        {"a marked system code", 0, REPLY_REASON_COMMAND(ERROR_FILE_NOT_FOUND), {false, ERROR_FILE_NOT_FOUND}},
        {"a marked code of exextra's", 0, REPLY_REASON_COMMAND(EXEXTRA_ERROR_DAMAGED), {false, EXEXTRA_ERROR_DAMAGED}},
        {"the disk reserve", 0, REPLY_REASON_COMMAND(ERROR_DISK_FULL), {false, ERROR_DISK_FULL}},
        {"a system code without the mark", 0, ERROR_FILE_NOT_FOUND, {false, EXEXTRA_ERROR_WORKER_REFUSED}},
        {"a code of exextra's without the mark", 0, EXEXTRA_ERROR_DAMAGED, {false, EXEXTRA_ERROR_WORKER_REFUSED}},
        {"a marked code no worker may give", 0, REPLY_REASON_COMMAND(EXEXTRA_ERROR_WORKER_CRASHED),
         {false, EXEXTRA_ERROR_WORKER_REFUSED}},
        {"a marked system code not listed", 0, REPLY_REASON_COMMAND(ERROR_TIMEOUT), {false, EXEXTRA_ERROR_WORKER_REFUSED}},
        {"a marked zero", 0, REPLY_REASON_MARK, {false, EXEXTRA_ERROR_WORKER_REFUSED}},
        {"the mark's neighbour", 0, (REPLY_REASON_MARK + 0x10000u) | ERROR_FILE_NOT_FOUND,
         {false, EXEXTRA_ERROR_WORKER_REFUSED}},
        {"anything at all", 0, 0xFFFFFFFFu, {false, EXEXTRA_ERROR_WORKER_REFUSED}},
        {"true with a marked reason", 1, REPLY_REASON_COMMAND(ERROR_FILE_NOT_FOUND), {true, ERROR_SUCCESS}},
        {"true with anything", 7, 0x12345678u, {true, ERROR_SUCCESS}},
    };
    std::string script;
    for (Reply const& reply : replies) {
        script += command_step(reply.value, reply.command) + ";";
    }
    WorkerReports reports;
    reports.script(script.c_str());
    ExExtra facade;
    for (Reply const& reply : replies) {
        SCOPED_TRACE(reply.what);
        Outcome const outcome = request(facade);
        EXPECT_EQ(outcome.answer, reply.expected.answer);
        EXPECT_EQ(outcome.reason, reply.expected.reason);
    }
    EXPECT_EQ(reports.runs(), 1) << "a refusal is no reason to replace the worker";
    facade.Terminate(0);
}

// A worker that ends during the request: its exit code tells a crash, the
// stall limit and a stop apart; any other end is only an end.
TEST(Reasons, AWorkersEndIsToldByItsExitCode)
{
    struct End {
        char const* what;
        DWORD exit_code;
        DWORD reason;
    };
    std::vector<End> const ends = {
        {"an unhandled exception the loop caught", WORKER_EXIT_CODE_CRASHED, EXEXTRA_ERROR_WORKER_CRASHED},
        {"std::terminate", WORKER_EXIT_CODE_TERMINATE_CALLED, EXEXTRA_ERROR_WORKER_CRASHED},
        {"abort", WORKER_EXIT_CODE_ABORT_CALLED, EXEXTRA_ERROR_WORKER_CRASHED},
        {"an access violation nothing caught", 0xC0000005u, EXEXTRA_ERROR_WORKER_CRASHED},
        {"a corrupted heap", 0xC0000374u, EXEXTRA_ERROR_WORKER_CRASHED},
        {"the stall limit", WORKER_EXIT_CODE_STALLED, ERROR_TIMEOUT},
        {"the stop event", WORKER_EXIT_CODE_STOPPED, EXEXTRA_ERROR_WORKER_STOPPED},
        {"a broken request stream", 3, EXEXTRA_ERROR_WORKER_ENDED},
        {"a code of its own", 42, EXEXTRA_ERROR_WORKER_ENDED},
    };
    WorkerReports reports;
    ExExtra facade;
    for (End const& end : ends) {
        SCOPED_TRACE(end.what);
        // Each worker gets one request, and the next request starts the next
        // worker, which takes the next step.
        reports.script((std::string("exit=") + std::to_string(end.exit_code)).c_str());
        Outcome const outcome = request(facade);
        EXPECT_FALSE(outcome.answer);
        EXPECT_EQ(outcome.reason, end.reason);
    }
    facade.Terminate(0);
}

TEST(Reasons, TheLibrarysOwnFailuresSayWhatFailed)
{
    WorkerReports reports;
    ExExtra facade;
    std::string const too_long(780, 'x');
    EXPECT_EQ(request(facade, nullptr, "b").reason, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(request(facade, "a", too_long.c_str()).reason, static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    struct Launch {
        char const* what;
        DWORD error;
        DWORD reason;
    };
    std::vector<Launch> const launches = {
        {"no such program", ERROR_FILE_NOT_FOUND, EXEXTRA_ERROR_WORKER_NOT_FOUND},
        {"no such folder", ERROR_PATH_NOT_FOUND, EXEXTRA_ERROR_WORKER_NOT_FOUND},
        {"not allowed to run", ERROR_ACCESS_DENIED, EXEXTRA_ERROR_WORKER_NOT_STARTED},
        {"not a program", ERROR_BAD_EXE_FORMAT, EXEXTRA_ERROR_WORKER_NOT_STARTED},
    };
    for (Launch const& launch : launches) {
        SCOPED_TRACE(launch.what);
        ImportPatch patch(exextra_module(), "KERNEL32.dll", "CreateProcessW",
                          reinterpret_cast<void const*>(&failing_create_process));
        create_process_patch = &patch;
        create_process_error = launch.error;
        Outcome const outcome = request(facade);
        EXPECT_FALSE(outcome.answer);
        EXPECT_EQ(outcome.reason, launch.reason);
    }

    reports.script("value=1;length=4", true);
    EXPECT_EQ(request(facade).reason, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(request(facade).reason, EXEXTRA_ERROR_BAD_REPLY);
    facade.Terminate(0);
}

// The last error is the thread's own: requests on other threads at the same
// time, failing for other reasons, do not change what each thread sees.
TEST(Reasons, EachThreadSeesItsOwnRequestsReason)
{
    WorkerReports reports;
    std::string script;
    // The script travels in the environment, which holds a few thousand characters.
    for (int index = 0; index < 100; ++index) {
        script += command_step(0, REPLY_REASON_COMMAND(ERROR_DISK_FULL)) + ";";
    }
    reports.script(script.c_str());
    std::atomic<int> wrong{0};
    auto refused = [&wrong] {
        ExExtra facade;
        for (int index = 0; index < 100; ++index) {
            Outcome const outcome = request(facade);
            if (outcome.answer || outcome.reason != ERROR_DISK_FULL) {
                if (wrong++ == 0) {
                    ADD_FAILURE() << "answer " << outcome.answer << ", reason " << outcome.reason;
                }
            }
        }
        facade.Terminate(0);
    };
    auto invalid = [&wrong] {
        ExExtra facade;
        for (int index = 0; index < 2000; ++index) {
            wrong += request(facade, nullptr, "b").reason != ERROR_INVALID_PARAMETER ? 1 : 0;
        }
    };
    std::thread first(refused);
    std::thread second(invalid);
    std::thread third(refused);
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(wrong, 0);
}

// Every code of exextra's has its text in the DLL's message table, as the
// system's codes have theirs.
TEST(Reasons, EveryOwnCodeHasItsText)
{
    DWORD const codes[] = {
        EXEXTRA_ERROR_WORKER_NOT_FOUND, EXEXTRA_ERROR_WORKER_NOT_STARTED, EXEXTRA_ERROR_WORKER_CRASHED,
        EXEXTRA_ERROR_WORKER_STOPPED,   EXEXTRA_ERROR_WORKER_ENDED,       EXEXTRA_ERROR_BAD_REPLY,
        EXEXTRA_ERROR_WORKER_REFUSED,   EXEXTRA_ERROR_NOT_A_DISK_FILE,    EXEXTRA_ERROR_UNKNOWN_FORMAT,
        EXEXTRA_ERROR_NEEDS_FOLDER,     EXEXTRA_ERROR_DAMAGED,            EXEXTRA_ERROR_UNSAFE_NAME,
        EXEXTRA_ERROR_UNDECODABLE_NAME, EXEXTRA_ERROR_SPECIAL_ENTRY,      EXEXTRA_ERROR_DUPLICATE_ENTRY,
        EXEXTRA_ERROR_ENCRYPTED,        EXEXTRA_ERROR_UNSUPPORTED_METHOD, EXEXTRA_ERROR_ARCHIVE_LIMIT,
    };
    for (DWORD code : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(code & 0x20000000u, 0x20000000u) << "not in the range left to applications";
        wchar_t text[512] = {};
        DWORD const length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                            exextra_module(), code, 0, text, 512, nullptr);
        EXPECT_GT(length, 10u);
    }
    wchar_t text[512] = {};
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, exextra_module(),
                             0x2000E0FFu, 0, text, 512, nullptr),
              0u)
        << "a code the table does not know";
}
