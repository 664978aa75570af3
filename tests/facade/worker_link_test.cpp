// The worker link's own operations, on links whose fields the tests fill with
// children and pipes of their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/worker_link.h"
#include "import_patch.h"
#include "probe.h"
#include "process/host_process.h"

namespace {

// What the library asked of the system, seen through its imports.
struct Calls {
    // Values noted in call order. They are compared as numbers only, as the handles may be closed
    // by the time a test looks.
    std::vector<HANDLE> set_events;
    // The milliseconds the library asked for, not the possibly shortened time really waited.
    std::vector<DWORD> waits;
    std::vector<HANDLE> terminated;
    // Filled together with `terminated`: entries at the same index belong to the same call.
    std::vector<UINT> kill_codes;
    std::vector<HANDLE> closed;
    int pipes = 0;
    int processes = 0;
    // An input and not a record: a test sets it to make the library's exit code queries fail.
    bool fail_exit_code_query = false;
};
// Shared by the tests in this file, so a test outside the fixture has to reset it before reading
// it.
Calls calls;

// Longer waits are recorded but not sat through.
DWORD const LONGEST_REAL_WAIT = 20000;

decltype(&SetEvent) real_set_event;
decltype(&WaitForSingleObject) real_wait;
decltype(&TerminateProcess) real_terminate;
decltype(&CloseHandle) real_close;
decltype(&GetExitCodeProcess) real_exit_code;

BOOL WINAPI recording_set_event(HANDLE event)
{
    calls.set_events.push_back(event);
    return real_set_event(event);
}

DWORD WINAPI recording_wait(HANDLE handle, DWORD milliseconds)
{
    calls.waits.push_back(milliseconds);
    // A wait of 2147483647 ms becomes one of 0 ms: a live child then gives WAIT_TIMEOUT at once,
    // as if the time had run out, and an ended child still gives WAIT_OBJECT_0. A wait of 10000 ms
    // is passed on unchanged.
    return real_wait(handle, milliseconds <= LONGEST_REAL_WAIT ? milliseconds : 0);
}

BOOL WINAPI recording_terminate(HANDLE process, UINT exit_code)
{
    calls.terminated.push_back(process);
    calls.kill_codes.push_back(exit_code);
    return real_terminate(process, exit_code);
}

BOOL WINAPI recording_close(HANDLE handle)
{
    // Noted before the close, so the list follows the order of the calls even if one of them
    // fails.
    calls.closed.push_back(handle);
    return real_close(handle);
}

BOOL WINAPI maybe_failing_exit_code(HANDLE process, LPDWORD exit_code)
{
    // Leaves `exit_code` unwritten on failure, so the caller has to go by the return value.
    if (calls.fail_exit_code_query) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return real_exit_code(process, exit_code);
}

HANDLE WINAPI failing_mapping(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCWSTR)
{
    // CreateFileMappingW reports failure with null, not with INVALID_HANDLE_VALUE, so null is what
    // the link has to handle.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

LPVOID WINAPI failing_view(HANDLE, DWORD, DWORD, DWORD, SIZE_T)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

BOOL WINAPI counting_pipe(PHANDLE, PHANDLE, LPSECURITY_ATTRIBUTES, DWORD)
{
    // Creates nothing and leaves both output handles unwritten, so an attempt is counted without
    // leaving anything to close.
    ++calls.pipes;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

BOOL WINAPI counting_process(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                             LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION)
{
    ++calls.processes;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

template <typename Function>
ImportPatch* patch(char const* name, Function replacement, Function* original)
{
    auto* const applied = new ImportPatch(whitebox_module(), "KERNEL32.dll", name,
                                          reinterpret_cast<void const*>(replacement));
    *original = applied->original<Function>();
    return applied;
}

// A child of the test's own, started from the test's folder, with
// `inherit_handles` passed on to CreateProcessW.
HANDLE start_child(std::wstring command_line, BOOL inherit_handles = FALSE)
{
    // The command line is taken by value because CreateProcessW may write into the buffer it is
    // given.
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // No console at all. With CREATE_NO_WINDOW Wine starts a headless console
    // host for the child that holds this test's standard error; a child killed
    // within a millisecond of its start (as StopWorkerKillsALiveChild does)
    // can leave that host running for good, and ctest then waits on the
    // test's output until its time-out. These children print nothing.
    if (!CreateProcessW(nullptr, &command_line[0], nullptr, nullptr, inherit_handles, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &process)) {
        // ASSERT macros need a function returning void, so the failure is added by hand and
        // callers have to test for null.
        ADD_FAILURE() << "cannot start a child, error " << GetLastError();
        return nullptr;
    }
    // The process handle passes to the caller, who must close it. The thread handle is of no use
    // to the tests.
    CloseHandle(process.hThread);
    return process.hProcess;
}

// Gives a second handle to the same object with the same access, not inheritable. Closing one
// leaves the other usable.
HANDLE duplicate(HANDLE handle)
{
    HANDLE copy = nullptr;
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    return copy;
}

DWORD exit_code_after_end(HANDLE process)
{
    // A bounded wait, so a child that hangs fails the test. Coming from the test itself, it does
    // not appear in `calls.waits`.
    EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0) << "the child did not end";
    // A value no test expects, so a failed query cannot pass for a real exit code.
    DWORD code = 12345;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
}

std::wstring with_handle(wchar_t const* program, HANDLE handle)
{
    wchar_t text[64];
    // Eight hexadecimal digits, which the child programs read back in base 16: handle 0x1A4 gives
    // "stop_waiter.exe 000001A4". The cast to 32 bits loses nothing, as Windows handles have only
    // 32 significant bits.
    std::swprintf(text, 64, L"%ls %08lX", program, static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(handle)));
    return text;
}

// Records what the library's code calls while a test works on `link`. The test's own calls to the
// same functions go past the patches, so they do not disturb the lists. The link is a member and
// hence constructed before SetUp, which keeps its constructor's calls out of the records.
class WorkerLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears what the previous test recorded, including a failure switch left on.
        calls = Calls();
        patches.push_back(patch("SetEvent", &recording_set_event, &real_set_event));
        patches.push_back(patch("WaitForSingleObject", &recording_wait, &real_wait));
        patches.push_back(patch("TerminateProcess", &recording_terminate, &real_terminate));
        patches.push_back(patch("CloseHandle", &recording_close, &real_close));
        patches.push_back(patch("GetExitCodeProcess", &maybe_failing_exit_code, &real_exit_code));
    }

    void TearDown() override
    {
        // The failed-query case leaves this set; cleanup should get real answers again.
        calls.fail_exit_code_query = false;
        // Kills whatever child a test left in the link, before the patches go.
        link.stop_worker(0);
        // Removed in the reverse of the order in which they were put in; the vector holds plain
        // pointers, so each must be deleted here.
        for (auto it = patches.rbegin(); it != patches.rend(); ++it) {
            delete *it;
        }
        // The test's own handles come last. Terminating a child that has already ended fails
        // without effect, so the result is ignored.
        for (HANDLE child : children) {
            (void)TerminateProcess(child, 0);
            CloseHandle(child);
        }
    }

    // Gives the link a handle of its own to `child`; the test keeps `child`.
    void hold_in_link(HANDLE child)
    {
        // The fixture takes over `child` and closes it in TearDown, so a test must not close it as
        // well.
        children.push_back(child);
        // The link gets a duplicate because stop_worker closes what it holds; the test can still
        // read the exit code through its own handle. Expects a link without a worker, as an
        // earlier handle would be overwritten and lost.
        link.worker_process = duplicate(child);
    }

    WorkerLink link;
    std::vector<ImportPatch*> patches;
    std::vector<HANDLE> children;
};

// `wait` is the time the link should ask for when stop_worker is given `timeout`: half of it,
// rounded down.
struct HalvedWait {
    DWORD timeout;
    DWORD wait;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be shown as raw bytes.
void PrintTo(HalvedWait const& example, std::ostream* out)
{
    *out << "time-out " << example.timeout << " waits " << example.wait;
}

class StopWorkerKillsALiveChild : public WorkerLinkTest,
                                  public ::testing::WithParamInterface<HalvedWait> {};

// The sleeper ignores the stop event, so the link has to go the whole way: set the event, wait,
// kill, then close its handles.
TEST_P(StopWorkerKillsALiveChild, AfterWaitingHalfTheTimeout)
{
    HANDLE const child = start_child(L"sleeper.exe");
    ASSERT_NE(child, nullptr);
    hold_in_link(child);
    // The far ends of the two pipes stay with the test, which closes them itself at the end.
    HANDLE reply_write = nullptr;
    HANDLE request_read = nullptr;
    ASSERT_TRUE(CreatePipe(&link.reply_read, &reply_write, nullptr, 0));
    ASSERT_TRUE(CreatePipe(&request_read, &link.request_write, nullptr, 0));
    // Copied before the call, since stop_worker resets these fields. The array also gives the
    // expected order of closing: process, reply end, request end.
    HANDLE const held[] = {link.worker_process, link.reply_read, link.request_write};

    link.stop_worker(GetParam().timeout);

    EXPECT_EQ(calls.set_events, std::vector<HANDLE>{link.stop_event});
    // One entry exactly, so a second wait after the kill would fail the test as well.
    EXPECT_EQ(calls.waits, std::vector<DWORD>{GetParam().wait});
    EXPECT_EQ(calls.terminated, std::vector<HANDLE>{held[0]});
    EXPECT_EQ(calls.kill_codes, std::vector<UINT>{0});
    EXPECT_EQ(calls.closed, std::vector<HANDLE>(std::begin(held), std::end(held)));
    EXPECT_EQ(link.worker_process, nullptr);
    EXPECT_EQ(link.reply_read, INVALID_HANDLE_VALUE);
    EXPECT_EQ(link.request_write, INVALID_HANDLE_VALUE);
    // Zero comes from the kill; a sleeper that ran to its own end would give 3.
    EXPECT_EQ(exit_code_after_end(child), 0u);
    EXPECT_EQ(WaitForSingleObject(link.stop_event, 0), WAIT_OBJECT_0) << "the stop event stays set";
    CloseHandle(reply_write);
    CloseHandle(request_read);
}

// Halving is integer division: 1 gives 0, 3 gives 1 and 4294967295 gives 2147483647. The last pair
// also shows that the largest value is halved like the others and not passed on as INFINITE.
INSTANTIATE_TEST_SUITE_P(Timeouts, StopWorkerKillsALiveChild,
                         ::testing::Values(HalvedWait{0, 0}, HalvedWait{1, 0}, HalvedWait{3, 1},
                                           HalvedWait{4294967295u, 2147483647u}),
                         [](::testing::TestParamInfo<HalvedWait> const& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // differ within the suite, so the time-out itself serves: "Timeout3".
                             return "Timeout" + std::to_string(info.param.timeout);
                         });

TEST_F(WorkerLinkTest, StopWorkerDoesNotKillAChildThatAlreadyEnded)
{
    HANDLE const child = start_child(L"exit_code.exe 7");
    ASSERT_NE(child, nullptr);
    // Makes sure the child is gone before the link gets it, so the link's wait finds the process
    // handle signalled.
    ASSERT_EQ(exit_code_after_end(child), 7u);
    hold_in_link(child);
    HANDLE const held = link.worker_process;

    link.stop_worker(60000);

    EXPECT_EQ(calls.set_events.size(), 1u);
    // Half of 60000. This is above the longest real wait and so is carried out as 0 ms, which is
    // enough for a process that has ended.
    EXPECT_EQ(calls.waits, std::vector<DWORD>{30000});
    EXPECT_TRUE(calls.terminated.empty());
    // The link's pipe ends were not filled in, so the process handle is the one thing to close.
    EXPECT_EQ(calls.closed, std::vector<HANDLE>{held});
    EXPECT_EQ(link.worker_process, nullptr);
    EXPECT_EQ(exit_code_after_end(child), 7u);
}

TEST_F(WorkerLinkTest, StopWorkerLetsAChildThatQuitsWhenAskedEnd)
{
    // A launch would make the stop event inheritable; this test stands in for it.
    ASSERT_TRUE(SetHandleInformation(link.stop_event, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    // An inherited handle has the same value in the child, which is why its number can be passed
    // on the command line.
    HANDLE const child = start_child(with_handle(L"stop_waiter.exe", link.stop_event), TRUE);
    ASSERT_NE(child, nullptr);
    hold_in_link(child);

    // Half of 20000 is 10000, which is within the longest real wait. The child therefore really
    // has up to ten seconds to notice the event and end.
    link.stop_worker(20000);

    EXPECT_EQ(calls.waits, std::vector<DWORD>{10000});
    EXPECT_TRUE(calls.terminated.empty());
    EXPECT_EQ(link.worker_process, nullptr);
    // 5 means the child saw the event, 2 that its own wait failed or timed out, and 0 that it was
    // killed.
    EXPECT_EQ(exit_code_after_end(child), 5u) << "the child did not see the stop event";
}

// Covers a link without a worker process: there is nobody to signal or wait for, but the pipe ends
// still have to be closed.
TEST_F(WorkerLinkTest, StopWorkerClosesLeftoverPipeEndsWithoutSettingTheStopEvent)
{
    HANDLE reply_write = nullptr;
    HANDLE request_read = nullptr;
    ASSERT_TRUE(CreatePipe(&link.reply_read, &reply_write, nullptr, 0));
    ASSERT_TRUE(CreatePipe(&request_read, &link.request_write, nullptr, 0));
    std::vector<HANDLE> const held = {link.reply_read, link.request_write};

    link.stop_worker(0);
    // The second call finds both fields reset; had they kept their values, each handle would
    // appear twice in `calls.closed`.
    link.stop_worker(0);

    EXPECT_TRUE(calls.set_events.empty());
    EXPECT_TRUE(calls.waits.empty());
    EXPECT_EQ(calls.closed, held) << "each end closed once, nothing else";
    EXPECT_EQ(link.reply_read, INVALID_HANDLE_VALUE);
    EXPECT_EQ(link.request_write, INVALID_HANDLE_VALUE);
    // WAIT_TIMEOUT for a zero wait means the event is not set.
    EXPECT_EQ(WaitForSingleObject(link.stop_event, 0), WAIT_TIMEOUT);
    // The far ends find the pipes broken, so the ends really were closed.
    DWORD done = 0;
    char byte = 0;
    // Writing fails once no reading end is open, and reading from an empty pipe fails once no
    // writing end is. If the link's writing end were still open, the read below would block
    // instead of failing.
    EXPECT_FALSE(WriteFile(reply_write, &byte, 1, &done, nullptr));
    EXPECT_FALSE(ReadFile(request_read, &byte, 1, &done, nullptr));
    CloseHandle(reply_write);
    CloseHandle(request_read);
}

struct RunningCase {
    char const* name;
    wchar_t const* command_line;
    // Tells the test to let the child end before the link gets its handle, so the exit code is
    // final.
    bool wait_for_end;
    bool fail_exit_code_query;
    // What is_worker_running should answer, which is not the same as whether the child is really
    // alive.
    BOOL running;
};

void PrintTo(RunningCase const& example, std::ostream* out)
{
    *out << example.name;
}

class IsWorkerRunning : public WorkerLinkTest, public ::testing::WithParamInterface<RunningCase> {};

// The question must be free of side effects: it closes, waits for and terminates nothing, whatever
// the answer is.
TEST_P(IsWorkerRunning, AnswersFromTheExitCodeAndKeepsTheHandle)
{
    RunningCase const& example = GetParam();
    HANDLE const child = start_child(example.command_line);
    ASSERT_NE(child, nullptr);
    if (example.wait_for_end) {
        exit_code_after_end(child);
    }
    hold_in_link(child);
    // Compared afterwards to show that the link neither drops nor replaces its handle, even when
    // it answers FALSE.
    HANDLE const held = link.worker_process;
    // Switched on only after the setup and just before the call under test.
    calls.fail_exit_code_query = example.fail_exit_code_query;

    EXPECT_EQ(link.is_worker_running(), example.running);

    EXPECT_EQ(link.worker_process, held);
    EXPECT_TRUE(calls.closed.empty());
    EXPECT_TRUE(calls.waits.empty());
    EXPECT_TRUE(calls.terminated.empty());
}

// 259 is STILL_ACTIVE, the code GetExitCodeProcess gives for a running process, so a child that
// ended with it counts as running. A failed query counts as not running, although that sleeper is
// alive.
INSTANTIATE_TEST_SUITE_P(
    Children, IsWorkerRunning,
    ::testing::Values(RunningCase{"LiveChild", L"sleeper.exe", false, false, TRUE},
                      RunningCase{"EndedChild", L"exit_code.exe 0", true, false, FALSE},
                      RunningCase{"ChildEndedWith259", L"exit_code.exe 259", true, false, TRUE},
                      RunningCase{"FailedExitCodeQuery", L"sleeper.exe", false, true, FALSE}),
    [](::testing::TestParamInfo<RunningCase> const& info) { return std::string(info.param.name); });

// A newly constructed link holds a null process handle, which has to give FALSE and not an error.
TEST_F(WorkerLinkTest, IsWorkerRunningWithoutAWorkerIsFalse)
{
    EXPECT_EQ(link.is_worker_running(), FALSE);
}

struct FailedCreation {
    char const* function;
    // A failed mapping leaves both fields null, whereas a failed view comes after the mapping was
    // made and leaves that handle in the link.
    bool mapping_exists;
};

void PrintTo(FailedCreation const& example, std::ostream* out)
{
    *out << "failing " << example.function;
}

// Does not build on WorkerLinkTest, whose link is constructed before a test body can make a call
// fail.
class ConstructionWith : public ::testing::TestWithParam<FailedCreation> {};

TEST_P(ConstructionWith, FailedSharedBlockCompletesAndNeverLaunches)
{
    calls = Calls();
    // Held by pointer so that the patch can be chosen by the case and taken out before the test
    // ends.
    std::unique_ptr<ImportPatch> failure;
    if (std::string(GetParam().function) == "CreateFileMappingW") {
        failure.reset(new ImportPatch(whitebox_module(), "KERNEL32.dll", "CreateFileMappingW",
                                      reinterpret_cast<void const*>(&failing_mapping)));
    } else {
        failure.reset(new ImportPatch(whitebox_module(), "KERNEL32.dll", "MapViewOfFile",
                                      reinterpret_cast<void const*>(&failing_view)));
    }
    WorkerLink link;
    // Taken out as soon as the link is built. A refusal below then follows from the state the link
    // was left in, not from a call that still fails.
    failure.reset();

    EXPECT_NE(link.stop_event, nullptr);
    EXPECT_EQ(link.block_mapping != nullptr, GetParam().mapping_exists);
    EXPECT_EQ(link.block_view, nullptr);
    EXPECT_EQ(link.reply_read, INVALID_HANDLE_VALUE);
    EXPECT_EQ(link.request_write, INVALID_HANDLE_VALUE);
    EXPECT_EQ(link.worker_process, nullptr);

    ImportPatch pipes(whitebox_module(), "KERNEL32.dll", "CreatePipe",
                      reinterpret_cast<void const*>(&counting_pipe));
    ImportPatch processes(whitebox_module(), "KERNEL32.dll", "CreateProcessW",
                          reinterpret_cast<void const*>(&counting_process));
    EXPECT_FALSE(link.run_extract("source", "destination"));
    EXPECT_EQ(calls.pipes, 0);
    EXPECT_EQ(calls.processes, 0);
}

INSTANTIATE_TEST_SUITE_P(Failures, ConstructionWith,
                         ::testing::Values(FailedCreation{"CreateFileMappingW", false},
                                           FailedCreation{"MapViewOfFile", true}),
                         [](::testing::TestParamInfo<FailedCreation> const& info) {
                             return std::string(info.param.function);
                         });

TEST(HostProcess, IsAnInheritableWaitOnlyHandleToThisProcess)
{
    // Reading host_process() does not create the handle, so a link is constructed first.
    WorkerLink link;
    HANDLE const host = host_process();
    ASSERT_NE(host, nullptr);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(host, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
    // Before any child gets it: with more access the child's last check would end this test.
    ASSERT_EQ(granted_access(host), static_cast<ACCESS_MASK>(SYNCHRONIZE));
    // A process handle is signalled when the process ends, so a zero wait on this running process
    // has to time out.
    EXPECT_EQ(WaitForSingleObject(host, 0), WAIT_TIMEOUT);

    // A child inheriting it can wait on this process and do nothing else.
    HANDLE const child = start_child(with_handle(L"host_handle_child.exe", host), TRUE);
    ASSERT_NE(child, nullptr);
    // The codes are bits and add up: 12 would mean that both the memory read and the exit code
    // query succeeded.
    EXPECT_EQ(exit_code_after_end(child), 0u)
        << "1: not inherited, 2: no wait, 4: memory read, 8: exit code read, 16: terminated";
    CloseHandle(child);
}

class FirstHostProcessUse : public ::testing::TestWithParam<char const*> {};

// Each check needs a process in which no facade was made before.
TEST_P(FirstHostProcessUse, InAFreshProcess)
{
    std::string const check = GetParam();
    // Widens character by character, which is right for the plain ASCII names used here.
    ProgramResult const result = run_program(L"first_use_probe.exe " + std::wstring(check.begin(), check.end()));
    EXPECT_EQ(result.exit_code, 0u) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Checks, FirstHostProcessUse,
                         ::testing::Values("shared", "failed-duplication", "concurrent"),
                         [](::testing::TestParamInfo<char const*> const& info) {
                             // Turns a check's name into a valid test name: "failed-duplication"
                             // becomes "FailedDuplication".
                             std::string name;
                             bool upper = true;
                             for (char const* c = info.param; *c != '\0'; ++c) {
                                 if (*c == '-') {
                                     // The hyphen is dropped and makes the next letter a capital;
                                     // `upper` starts as true so that the first letter becomes one
                                     // too.
                                     upper = true;
                                     continue;
                                 }
                                 // The arithmetic holds for the letters a to z only, so a check's
                                 // name must not have a digit or capital at the start or after a
                                 // hyphen.
                                 name += upper ? static_cast<char>(*c - 'a' + 'A') : *c;
                                 upper = false;
                             }
                             return name;
                         });

} // namespace
