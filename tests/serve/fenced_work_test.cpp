// Work that goes wrong inside a worker built on the serve loop: the worker
// ends at once with a code that says why, starts no debugger, never
// outlives its host, and the library's next request is served by a new one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <exextra.h>

#include "serve.h"
#include "serve_test_worker.h"
#include "worker_host.h"

namespace {

wchar_t const PLAIN_WORKER[] = L"serve_test_worker.exe";
wchar_t const PROGRESS_WORKER[] = L"serve_progress_worker.exe";

struct Failure {
    char const* work;
    int exit_code;
    int other_exit_code; // also right, or -1
};

std::vector<Failure> const FAILURES = {
    {"access-violation", WORKER_EXIT_CRASHED, -1},
    {"stack-overflow", WORKER_EXIT_CRASHED, -1},
    {"divide-by-zero", WORKER_EXIT_CRASHED, -1},
    {"throw", WORKER_EXIT_TERMINATE_CALLED, -1},
    {"abort", WORKER_EXIT_ABORT_CALLED, -1},
    // GCC's pure-call handler calls std::terminate; a static link that
    // leaves the handler out jumps to address 0.
    {"pure-call", WORKER_EXIT_TERMINATE_CALLED, WORKER_EXIT_CRASHED},
    {"runtime-pure-call", WORKER_EXIT_PURE_CALL, -1},
    {"invalid-parameter", WORKER_EXIT_INVALID_PARAMETER, -1},
};

// Sends a request for `work` without waiting for its answer.
void start_work(WorkerHost& host, char const* work)
{
    host.fill_block(work, "");
    ASSERT_TRUE(host.send_request());
}

long long milliseconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

TEST(FencedWork, EveryWayOfDyingEndsTheWorkerWithItsCode)
{
    for (wchar_t const* worker : {PLAIN_WORKER, PROGRESS_WORKER}) {
        for (Failure const& failure : FAILURES) {
            SCOPED_TRACE(failure.work);
            WorkerHost host(worker);
            ASSERT_TRUE(host.started());
            start_work(host, failure.work);
            PipeMessage reply = {};
            EXPECT_FALSE(host.read_reply(reply)) << "no answer from a worker that died";
            DWORD const exit_code = host.wait_for_exit(GENEROUS_MILLISECONDS);
            EXPECT_TRUE(exit_code == DWORD(failure.exit_code) || exit_code == DWORD(failure.other_exit_code))
                << "exit code " << exit_code;
            EXPECT_EQ(find_process(L"winedbg.exe"), 0u) << "a debugger started";
        }
    }
}

TEST(FencedWork, StopOrEndOfTheHostDuringWorkEndsTheWorker)
{
    struct Case {
        char const* name;
        void (WorkerHost::*act)();
        int exit_code;
    };
    std::vector<Case> const cases = {
        {"stop event", &WorkerHost::set_stop_event, WORKER_EXIT_STOPPED},
        {"host ended", &WorkerHost::end_host, WORKER_EXIT_HOST_ENDED},
    };
    for (wchar_t const* worker : {PLAIN_WORKER, PROGRESS_WORKER}) {
        for (Case const& c : cases) {
            SCOPED_TRACE(c.name);
            WorkerHost host(worker);
            ASSERT_TRUE(host.started());
            // Work that never returns: only the watch can end this worker.
            start_work(host, "hang");
            ASSERT_EQ(host.wait_for_exit(300), STILL_ACTIVE);
            (host.*c.act)();
            EXPECT_EQ(host.wait_for_exit(GENEROUS_MILLISECONDS), DWORD(c.exit_code));
        }
    }
}

TEST(FencedWork, WorkWithoutProgressEndsAtTheStallLimit)
{
    struct Case {
        wchar_t const* worker;
        char const* work;
        long long answer; // -1: the worker ends without one
    };
    std::vector<Case> const cases = {
        {PROGRESS_WORKER, "hang", -1},
        {PROGRESS_WORKER, "sleep:4000", -1},
        // Between one and two limits: a limit taken twice over lets it through.
        {PROGRESS_WORKER, "sleep:2250", -1},
        {PROGRESS_WORKER, "report:100:4000", 1},
        // The three-argument form has no limit.
        {PLAIN_WORKER, "sleep:4000", 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.work);
        WorkerHost host(c.worker);
        ASSERT_TRUE(host.started());
        // Two requests in a row: the clock starts anew with each.
        for (int round = 0; round < 2; ++round) {
            auto const start = std::chrono::steady_clock::now();
            start_work(host, c.work);
            PipeMessage reply = {};
            bool const answered = host.read_reply(reply);
            if (c.answer < 0) {
                EXPECT_FALSE(answered);
                EXPECT_EQ(host.wait_for_exit(GENEROUS_MILLISECONDS), DWORD(WORKER_EXIT_STALLED));
                EXPECT_GE(milliseconds_since(start), static_cast<long long>(STALL_LIMIT_MILLISECONDS));
                break;
            }
            ASSERT_TRUE(answered);
            EXPECT_EQ(reply.record.value, DWORD(c.answer));
        }
    }
}

// The watch wakes for the limit just as the work returns: the work was done
// in time, so it is answered, and the worker serves on.
TEST(FencedWork, WorkThatReturnsAsTheLimitPassesIsAnswered)
{
    WorkerHost host(L"serve_clock_worker.exe");
    ASSERT_TRUE(host.started());
    for (char const* work : {"finish-past-limit", "7"}) {
        SCOPED_TRACE(work);
        start_work(host, work);
        PipeMessage reply = {};
        ASSERT_TRUE(host.read_reply(reply)) << "exit code " << host.wait_for_exit(GENEROUS_MILLISECONDS);
        EXPECT_EQ(reply.record.value, std::string(work) == "7" ? 7u : 1u);
    }
    EXPECT_EQ(host.wait_for_exit(0), STILL_ACTIVE);
}

// Nobody is there to answer the system's dialogs for a worker.
TEST(FencedWork, SystemErrorDialogsAreOff)
{
    for (wchar_t const* worker : {PLAIN_WORKER, PROGRESS_WORKER}) {
        WorkerHost host(worker);
        ASSERT_TRUE(host.started());
        start_work(host, "error-mode");
        PipeMessage reply = {};
        ASSERT_TRUE(host.read_reply(reply));
        UINT const expected = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
        EXPECT_EQ(reply.record.value & expected, expected) << "error mode " << reply.record.value;
    }
}

// Through the library, with the test worker standing as its worker.
TEST(FencedWork, RequestThatKillsItsWorkerAnswersFalseAndTheNextIsServed)
{
    ExExtra extractor;
    for (Failure const& failure : FAILURES) {
        EXPECT_FALSE(extractor.extract_file(failure.work, "")) << failure.work;
        EXPECT_TRUE(extractor.extract_file("7", "")) << "served after " << failure.work;
        EXPECT_EQ(find_process(L"winedbg.exe"), 0u) << failure.work;
    }
    extractor.Terminate(10000);
}

TEST(FencedWork, WorkerEndsWhenItsHostIsKilledDuringWork)
{
    ChildProcess host(start_program(L"busy_host.exe hang out"));
    ASSERT_NE(host.get(), nullptr);
    DWORD const worker_id = wait_for_child(GetProcessId(host.get()), L"Brindlecot.exe", GENEROUS_MILLISECONDS);
    ASSERT_NE(worker_id, 0u);
    ChildProcess worker(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, worker_id));
    ASSERT_NE(worker.get(), nullptr);
    // Past its start, the worker is in the work that never returns.
    EXPECT_EQ(wait_for_exit(host.get(), 3000), STILL_ACTIVE);
    ASSERT_TRUE(TerminateProcess(host.get(), 9));
    EXPECT_EQ(wait_for_exit(worker.get(), GENEROUS_MILLISECONDS), DWORD(WORKER_EXIT_HOST_ENDED));
}
