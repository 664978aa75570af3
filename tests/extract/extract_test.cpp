// extract_file from end to end, through the shipped DLL, with the scripted
// worker as Brindlecot.exe beside the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "exextra.h"
#include "exextra_wire.h"
#include "import_patch.h"
#include "scripted_worker_codes.h"
#include "worker_reports.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Three little-endian 32-bit numbers: 8, 1 and 0. The 8 is the length of the record that follows
// it. The strings are not in these bytes but in the request block, so the same bytes are expected
// whatever the arguments.
std::vector<unsigned char> const EXTRACT_REQUEST = {8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};

// Copies the strings without their terminators into a block of zeros, the second at
// STRING_SLOT_SIZE. The zeros stand for the terminators and the unused rest of both slots, so a
// comparison also catches bytes left over from an earlier, longer request. Each string must be
// shorter than its slot, as the copies check no length.
std::vector<unsigned char> expected_block(std::string const& first, std::string const& second)
{
    std::vector<unsigned char> block(REQUEST_BLOCK_SIZE, 0);
    std::memcpy(block.data(), first.data(), first.size());
    std::memcpy(block.data() + STRING_SLOT_SIZE, second.data(), second.size());
    return block;
}

// A process handle to a worker by the id it reported, to see how it ended.
HANDLE open_worker(WorkerReports const& reports, int run)
{
    // Call it while the worker still runs: the open handle keeps the process object, so the exit
    // code can be read after the end and the id is not given to another process. The caller closes
    // the handle; a failure gives null.
    return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, reports.pid(run));
}

// The wait comes first because a running process reports STILL_ACTIVE as its exit code. It has no
// time limit, so a worker that fails to end holds up the test here. The handle stays open.
DWORD exit_code_after_end(HANDLE process)
{
    EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
}

// Counts calls that the DLL makes of one import, passing them on.
std::atomic<int> sleep_calls{0};
std::atomic<int> create_pipe_calls{0};
std::atomic<int> create_process_calls{0};
std::atomic<int> write_file_calls{0};
std::atomic<int> read_file_calls{0};
// The replacements must have exactly the signature of the import and cannot carry an object, so
// they find their patch through these pointers. CountedImports sets them, and they are valid only
// as long as that object lives.
ImportPatch* sleep_patch = nullptr;
ImportPatch* create_pipe_patch = nullptr;
ImportPatch* create_process_patch = nullptr;
ImportPatch* write_file_patch = nullptr;
ImportPatch* read_file_patch = nullptr;

VOID WINAPI counted_sleep(DWORD duration)
{
    ++sleep_calls;
    sleep_patch->original<decltype(&Sleep)>()(duration);
}

BOOL WINAPI counted_create_pipe(PHANDLE read, PHANDLE write, LPSECURITY_ATTRIBUTES attributes, DWORD size)
{
    ++create_pipe_calls;
    return create_pipe_patch->original<decltype(&CreatePipe)>()(read, write, attributes, size);
}

BOOL WINAPI counted_create_process(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process,
                                   LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                   LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information)
{
    ++create_process_calls;
    return create_process_patch->original<decltype(&CreateProcessW)>()(
        application, command_line, process, thread, inherit, flags, environment, directory, startup, information);
}

BOOL WINAPI counted_write_file(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    ++write_file_calls;
    return write_file_patch->original<decltype(&WriteFile)>()(file, data, size, written, overlapped);
}

BOOL WINAPI counted_read_file(HANDLE file, LPVOID data, DWORD size, LPDWORD read, LPOVERLAPPED overlapped)
{
    ++read_file_calls;
    return read_file_patch->original<decltype(&ReadFile)>()(file, data, size, read, overlapped);
}

// Reroutes five imports of the DLL to the counting functions above. The patches go in before the
// constructor's body sets the pointers, so no other thread may be inside the DLL while one is
// built. Pointers and counts are shared globals, so use one instance at a time. Each construction
// sets the counts back to zero.
class CountedImports {
public:
    CountedImports()
        : sleep(exextra_module(), "KERNEL32.dll", "Sleep", reinterpret_cast<void const*>(&counted_sleep)),
          create_pipe(exextra_module(), "KERNEL32.dll", "CreatePipe",
                      reinterpret_cast<void const*>(&counted_create_pipe)),
          create_process(exextra_module(), "KERNEL32.dll", "CreateProcessW",
                         reinterpret_cast<void const*>(&counted_create_process)),
          write_file(exextra_module(), "KERNEL32.dll", "WriteFile",
                     reinterpret_cast<void const*>(&counted_write_file)),
          read_file(exextra_module(), "KERNEL32.dll", "ReadFile", reinterpret_cast<void const*>(&counted_read_file))
    {
        sleep_patch = &sleep;
        create_pipe_patch = &create_pipe;
        create_process_patch = &create_process;
        write_file_patch = &write_file;
        read_file_patch = &read_file;
        sleep_calls = create_pipe_calls = create_process_calls = write_file_calls = read_file_calls = 0;
    }

    int total() const
    {
        return sleep_calls + create_pipe_calls + create_process_calls + write_file_calls + read_file_calls;
    }

private:
    ImportPatch sleep;
    ImportPatch create_pipe;
    ImportPatch create_process;
    ImportPatch write_file;
    ImportPatch read_file;
};

} // namespace

TEST(ExtractFile, FirstRequestTakesThePauseAndASecondLaunchesNothing)
{
    WorkerReports reports;
    ExExtra facade;

    // A steady clock is not moved by changes of the system time. The first request includes the
    // launch and its pause; just a lower bound is checked, as a busy machine may take longer.
    Clock::time_point const begin = Clock::now();
    EXPECT_TRUE(facade.extract_file("in", "out"));
    EXPECT_GE(Clock::now() - begin, milliseconds(2000));

    {
        CountedImports counted;
        EXPECT_TRUE(facade.extract_file("in", "out"));
        EXPECT_EQ(sleep_calls, 0);
        EXPECT_EQ(create_pipe_calls, 0);
        EXPECT_EQ(create_process_calls, 0);
    }
    EXPECT_EQ(reports.runs(), 1);
    EXPECT_EQ(reports.requests(1), 2);
    facade.Terminate(0);
}

// What the worker finds in its command line and handles at its start.
TEST(WorkerStart, SeesItsFiveHandlesAsTheyShouldBe)
{
    WorkerReports reports;
    ExExtra facade;
    ASSERT_TRUE(facade.extract_file("a", "b"));
    auto start = reports.start(1);

    std::string const& command_line = start["command_line"];
    // Brindlecot.exe has 14 characters, and five groups of a space and eight digits follow: 14 + 5
    // * 9 = 59.
    EXPECT_EQ(command_line.size(), 59u) << command_line;
    // regex_match covers the whole line, so text before or after the five groups fails. Eight
    // digits are enough on 64-bit Windows too, where handle values have 32 significant bits.
    EXPECT_TRUE(std::regex_match(command_line, std::regex("Brindlecot\\.exe( [0-9A-F]{8}){5}"))) << command_line;
    EXPECT_EQ(start["handles_valid"], "11111");
    EXPECT_EQ(start["stop_clear"], "1");

    // host_process, first on the line: waitable, and nothing more.
    EXPECT_EQ(start["host_wait"], std::to_string(WAIT_TIMEOUT));
    // Access denied, rather than an invalid handle, shows that the handle is good but lacks the
    // right. The timed-out wait above shows that waiting is allowed and that the host still runs.
    EXPECT_EQ(start["host_terminate_error"], std::to_string(ERROR_ACCESS_DENIED));
    EXPECT_EQ(start["host_read_memory_error"], std::to_string(ERROR_ACCESS_DENIED));

    // request_read, third, is a read end; reply_write, fourth, a write end.
    EXPECT_EQ(start["request_read_peek"], "1");
    EXPECT_EQ(start["request_read_write_error"], std::to_string(ERROR_ACCESS_DENIED));
    EXPECT_EQ(start["reply_write_peek_error"], std::to_string(ERROR_ACCESS_DENIED));
    facade.Terminate(0);
}

namespace {

// An inheritable named event and an inheritable pipe end whose other end the
// test holds: objects a child inherits without a handle list.
struct UnlistedObjects {
    // The process id and the counter keep names apart between test processes and between two
    // instances in one test. A shared name would make CreateEventW open the existing event, and
    // the later probe could find a holder that has nothing to do with the worker.
    UnlistedObjects()
        : name(L"exextra-unlisted-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++made))
    {
        SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
        event = CreateEventW(&inheritable, TRUE, FALSE, name.c_str());
        // CreatePipe makes both ends inheritable; the SetHandleInformation call after it clears
        // the flag on the read end, so a child can inherit just the write end.
        if (!CreatePipe(&pipe_read, &pipe_write, &inheritable, 0)) {
            pipe_read = pipe_write = nullptr;
        }
        (void)SetHandleInformation(pipe_read, HANDLE_FLAG_INHERIT, 0);
    }

    // Lets go of the host's handles; true for each object someone else still holds.
    void release(bool& event_held, bool& pipe_held)
    {
        (void)CloseHandle(event);
        // A named event exists as long as some handle to it is open. The host's own handle has
        // just been closed, so opening the name succeeds only if someone else still holds the
        // event. In the other order the host would find its own handle.
        HANDLE const reopened = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        event_held = reopened != nullptr;
        if (reopened != nullptr) {
            (void)CloseHandle(reopened);
        }
        (void)CloseHandle(pipe_write);
        DWORD available = 0;
        // Peeking succeeds while some write end is open, even with no bytes waiting, and fails
        // once the last one is closed. It returns at once, where a read would block on a pipe
        // still held.
        pipe_held = PeekNamedPipe(pipe_read, nullptr, 0, nullptr, &available, nullptr) != 0;
        (void)CloseHandle(pipe_read);
    }

    static int made;
    std::wstring name;
    HANDLE event = nullptr;
    HANDLE pipe_read = nullptr;
    HANDLE pipe_write = nullptr;
};
int UnlistedObjects::made = 0;

} // namespace

// Once the host lets go of its inheritable objects that are not in the list,
// nobody holds them: the worker never had them.
TEST(WorkerStart, InheritsNoUnlistedObjectOfTheHost)
{
    {
        // The probe sees objects that a child started without a list holds:
        // this one waits on a request pipe of the test's.
        UnlistedObjects objects;
        ASSERT_NE(objects.event, nullptr);
        ASSERT_NE(objects.pipe_read, nullptr);
        SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
        HANDLE request_read = nullptr;
        HANDLE request_write = nullptr;
        // The child blocks reading this pipe, which keeps it alive during the probe. The write end
        // is made non-inheritable next: if the child held a copy, closing the host's would not end
        // its read, and the wait for the child below would not return.
        ASSERT_TRUE(CreatePipe(&request_read, &request_write, &inheritable, 0));
        (void)SetHandleInformation(request_write, HANDLE_FLAG_INHERIT, 0);
        // CreateProcessW may write into its command line, so this is an array and not a literal.
        // The longest text is 19 characters, up to eight digits and four more, 31 in all. The
        // request pipe goes third, where the worker expects it.
        wchar_t command_line[64];
        std::swprintf(command_line, 64, L"Brindlecot.exe 0 0 %lX 0 0",
                      static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(request_read)));
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child = {};
        // TRUE with a plain STARTUPINFOW passes on every inheritable handle of the process, the
        // event and the pipe's write end among them.
        ASSERT_TRUE(CreateProcessW(L"Brindlecot.exe", command_line, nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                   nullptr, nullptr, &startup, &child));
        (void)CloseHandle(request_read);
        bool event_held = false;
        bool pipe_held = false;
        // Probe first, then close request_write: closing it ends the child's input, and a child
        // that had already ended would hold nothing.
        objects.release(event_held, pipe_held);
        (void)CloseHandle(request_write);
        (void)WaitForSingleObject(child.hProcess, INFINITE);
        (void)CloseHandle(child.hThread);
        (void)CloseHandle(child.hProcess);
        ASSERT_TRUE(event_held && pipe_held) << "the probe cannot see inherited objects";
    }

    WorkerReports reports;
    // Made before the first request, because that is when the worker is launched; objects made
    // later could not have been inherited.
    UnlistedObjects objects;
    ExExtra facade;
    ASSERT_TRUE(facade.extract_file("a", "b"));
    bool event_held = true;
    bool pipe_held = true;
    objects.release(event_held, pipe_held);
    EXPECT_FALSE(event_held) << "the worker holds the named event";
    EXPECT_FALSE(pipe_held) << "the worker keeps the pipe's write end open";

    // The worker was alive all along.
    EXPECT_TRUE(facade.extract_file("a", "b"));
    EXPECT_EQ(reports.runs(), 1);
    facade.Terminate(0);
}

TEST(RequestBlock, CarriesEachRequestsStringsAndNothingElse)
{
    struct Request {
        char const* what;
        std::string first;
        std::string second;
    };
    // The order matters: short strings come right after the longest ones, so leftovers in the
    // block would show. 779 is the longest length that fits, as the slot of 780 bytes also holds
    // the terminator.
    std::vector<Request> const requests = {
        {"3 and 5 bytes", "abc", "defgh"},
        {"779 bytes each", std::string(779, 'x'), std::string(779, 'y')},
        {"short after long", "a", "b"},
        {"both empty", "", ""},
        {"bytes above 127", "\xff\x80\xe9 caf\xc3\xa9", "\x81\xfe"},
        {"empty first", "", "second"},
    };
    WorkerReports reports;
    ExExtra facade;
    for (Request const& request : requests) {
        EXPECT_TRUE(facade.extract_file(request.first.c_str(), request.second.c_str())) << request.what;
    }
    ASSERT_EQ(reports.runs(), 1);
    ASSERT_EQ(reports.requests(1), static_cast<int>(requests.size()));
    for (size_t index = 0; index < requests.size(); ++index) {
        SCOPED_TRACE(requests[index].what);
        int const number = static_cast<int>(index) + 1;
        EXPECT_EQ(reports.request_bytes(1, number), EXTRACT_REQUEST);
        EXPECT_EQ(reports.block(1, number), expected_block(requests[index].first, requests[index].second));
    }
    facade.Terminate(0);
}

TEST(Replies, ValueDecidesTheAnswerWhateverTheCommandAndTheSplitting)
{
    struct Reply {
        char const* step;
        bool answer;
    };
    // One worker serves the whole list, so a reply read short or long would shift the ones after
    // it. 7 and 4294967295, with all 32 bits set, show that a value need not be 1 to mean true.
    // The last plain 0 follows replies sent in pieces and shows that the stream is still in step.
    std::vector<Reply> const replies = {
        {"value=0", false},
        {"value=1", true},
        {"value=7", true},
        {"value=4294967295", true},
        {"value=0,command=1", false},
        {"value=1,command=0", true},
        {"value=2,command=99", true},
        {"value=0,split", false},
        {"value=3,split", true},
        {"value=1,command=77,split", true},
        {"value=0", false},
    };
    std::string script;
    for (Reply const& reply : replies) {
        script += std::string(reply.step) + ";";
    }
    WorkerReports reports;
    reports.script(script.c_str());
    ExExtra facade;
    for (Reply const& reply : replies) {
        EXPECT_EQ(facade.extract_file("a", "b"), reply.answer) << reply.step;
    }
    EXPECT_EQ(reports.runs(), 1);
    for (int request = 1; request <= reports.requests(1); ++request) {
        EXPECT_EQ(reports.request_bytes(1, request), EXTRACT_REQUEST) << "request " << request;
    }
    EXPECT_EQ(reports.requests(1), static_cast<int>(replies.size()));
    facade.Terminate(0);
}

// The parameter is a piece of script added to the second reply. With "length=4,split" the script
// is "value=1;value=1,length=4,split": one good reply, then one of the wrong length.
class WrongReplyLength : public testing::TestWithParam<char const*> {};

// The surplus or missing bytes must never be read as the next reply: the
// worker is stopped and the next request gets a new one.
TEST_P(WrongReplyLength, FailsTheRequestAndReplacesTheWorker)
{
    WorkerReports reports;
    reports.script((std::string("value=1;value=1,") + GetParam()).c_str(), true);
    ExExtra facade;
    ASSERT_TRUE(facade.extract_file("a", "b"));
    // Opened after the good reply and before the bad one; once the worker has been replaced, its
    // id may no longer lead to it.
    HANDLE const first_worker = open_worker(reports, 1);
    ASSERT_NE(first_worker, nullptr);

    EXPECT_FALSE(facade.extract_file("a", "b"));
    reports.script("value=1");
    EXPECT_TRUE(facade.extract_file("c", "d"));
    ASSERT_EQ(reports.runs(), 2);
    EXPECT_EQ(reports.request_bytes(2, 1), EXTRACT_REQUEST);
    EXPECT_EQ(reports.block(2, 1), expected_block("c", "d"));
    // It ignores the stop event, so only a kill ends it.
    EXPECT_EQ(exit_code_after_end(first_worker), 0u);
    (void)CloseHandle(first_worker);
    facade.Terminate(0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, WrongReplyLength,
                         testing::Values("length=0", "length=4", "length=12", "length=1000",
                                         "length=4,split", "length=12,split"),
                         [](testing::TestParamInfo<char const*> const& info) {
                             // The name may hold letters, digits and underscores, so other
                             // characters are replaced: "length=4,split" becomes length_4_split.
                             // The cast is needed because isalnum is undefined for negative char
                             // values.
                             std::string name = info.param;
                             for (char& character : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(character))) {
                                     character = '_';
                                 }
                             }
                             return name;
                         });

namespace {

// A request goes out as two WriteFile calls, the length and then the record. BROKEN_LENGTH hits
// the first, the other two faults the second, so they differ in whether the worker has already
// received something. writes_seen must be zero when the request begins.
enum class WriteFault { NONE, SHORT_RECORD, FAILED_RECORD, BROKEN_LENGTH };
WriteFault write_fault = WriteFault::NONE;
int writes_seen = 0;
ImportPatch* faulty_write_patch = nullptr;

BOOL WINAPI faulty_write_file(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    ++writes_seen;
    auto const original = faulty_write_patch->original<decltype(&WriteFile)>();
    if (write_fault == WriteFault::BROKEN_LENGTH && writes_seen == 1) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    // For the 8-byte record, 4 bytes go out and the call succeeds with a count of 4, so the loss
    // shows only when that count is compared with the size asked for.
    if (write_fault == WriteFault::SHORT_RECORD && writes_seen == 2) {
        // Half the record goes out, and the call says so.
        return original(file, data, size / 2, written, overlapped);
    }
    if (write_fault == WriteFault::FAILED_RECORD && writes_seen == 2) {
        // The length went out; the record does not.
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return FALSE;
    }
    return original(file, data, size, written, overlapped);
}

} // namespace

// A worker left with part of a request would read the next request's bytes
// as this one's record; one that got nothing is still in step.
TEST(RequestWrite, WorkerLeftWithPartOfARequestIsReplacedAndOneThatGotNothingIsKept)
{
    struct Case {
        char const* what;
        WriteFault fault;
        bool replaced;
    };
    Case const cases[] = {
        {"short write of the record", WriteFault::SHORT_RECORD, true},
        {"failed write of the record after the length", WriteFault::FAILED_RECORD, true},
        {"failed write of the length", WriteFault::BROKEN_LENGTH, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        WorkerReports reports;
        ExExtra facade;
        ASSERT_TRUE(facade.extract_file("a", "b"));
        {
            ImportPatch patch(exextra_module(), "KERNEL32.dll", "WriteFile",
                              reinterpret_cast<void const*>(&faulty_write_file));
            faulty_write_patch = &patch;
            write_fault = c.fault;
            writes_seen = 0;
            EXPECT_FALSE(facade.extract_file("a", "b"));
            write_fault = WriteFault::NONE;
            EXPECT_TRUE(facade.extract_file("c", "d"));
        }
        // Reports number workers by run: a replaced worker leaves the follow-up request to run 2,
        // a kept one to run 1. The last request of that run is compared below.
        int const serving = c.replaced ? 2 : 1;
        ASSERT_EQ(reports.runs(), serving);
        // The request that followed reached its worker whole and in step.
        int const request = reports.requests(serving);
        ASSERT_GE(request, 1);
        EXPECT_EQ(reports.request_bytes(serving, request), EXTRACT_REQUEST);
        EXPECT_EQ(reports.block(serving, request), expected_block("c", "d"));
        facade.Terminate(0);
    }
}

TEST(WorkerEnd, ExitBeforeReplyFailsAndTheNextRequestStartsANewWorker)
{
    WorkerReports reports;
    reports.script("value=1;exit");
    ExExtra facade;
    EXPECT_TRUE(facade.extract_file("a", "b"));
    EXPECT_FALSE(facade.extract_file("a", "b"));

    reports.script("");
    EXPECT_TRUE(facade.extract_file("a", "b"));
    ASSERT_EQ(reports.runs(), 2);
    HANDLE const second_worker = open_worker(reports, 2);
    ASSERT_NE(second_worker, nullptr);

    // Terminate sets the stop event, on which this worker ends of itself.
    facade.Terminate(60000);
    // This code tells an end by the worker itself from a kill, for which WrongReplyLength expects
    // 0.
    EXPECT_EQ(exit_code_after_end(second_worker), static_cast<DWORD>(STOPPED_EXIT_CODE));
    (void)CloseHandle(second_worker);

    EXPECT_TRUE(facade.extract_file("a", "b"));
    ASSERT_EQ(reports.runs(), 3);
    EXPECT_EQ(reports.start(3)["stop_clear"], "1") << "the stop event was not reset for the new worker";
    facade.Terminate(0);
}

TEST(WorkerEnd, NeverReplyingWorkerHoldsTheRequestUntilKilled)
{
    WorkerReports reports;
    reports.script("hang", true);
    ExExtra facade;
    // Both threads touch the flag while running, so it is atomic. The plain answer is written
    // before the flag is set and read after join, which orders the two accesses.
    std::atomic<bool> answered{false};
    bool answer = true;
    std::thread request([&] {
        answer = facade.extract_file("a", "b");
        answered = true;
    });
    // Waits until the worker has recorded the request, and gives up if an answer comes first. The
    // further second leaves time for a wrong early answer to show.
    while (reports.requests(1) == 0 && !answered) {
        Sleep(50);
    }
    Sleep(1000);
    if (answered) {
        // Joined before FAIL, which returns from the test: destroying a thread that is still
        // joinable would end the whole process.
        request.join();
        FAIL() << "the request did not wait for the reply";
    }

    HANDLE const worker = open_worker(reports, 1);
    ASSERT_NE(worker, nullptr);
    // Killing the worker is what releases the request, which then answers false. The join must
    // come after it, or the test would wait for good.
    EXPECT_TRUE(TerminateProcess(worker, 0));
    (void)CloseHandle(worker);
    request.join();
    EXPECT_FALSE(answer);

    reports.script("");
    EXPECT_TRUE(facade.extract_file("a", "b"));
    EXPECT_EQ(reports.runs(), 2);
    facade.Terminate(0);
}

TEST(BadArguments, AnswerFalseAtOnceWithoutLaunchOrPipeTraffic)
{
    // 780 bytes without a zero, right before a page that cannot be read:
    // the length scan must stop before it.
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    auto* const pages = static_cast<char*>(
        VirtualAlloc(nullptr, 2 * system.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD old_protection = 0;
    ASSERT_TRUE(VirtualProtect(pages + system.dwPageSize, system.dwPageSize, PAGE_NOACCESS, &old_protection));
    // Ends exactly at the page boundary. With 4096-byte pages the text starts at offset 3316 and
    // its 780th byte is at 4095; reading one byte more touches the protected page and crashes the
    // test.
    char* const unterminated = pages + system.dwPageSize - STRING_SLOT_SIZE;
    std::memset(unterminated, 'u', STRING_SLOT_SIZE);

    std::string const too_long(780, 'x');
    std::string const huge(1 << 20, 'h');
    struct Arguments {
        char const* what;
        char const* first;
        char const* second;
    };
    Arguments const cases[] = {
        {"null first", nullptr, "b"},
        {"null second", "a", nullptr},
        {"both null", nullptr, nullptr},
        {"780-byte first", too_long.c_str(), "b"},
        {"780-byte second", "a", too_long.c_str()},
        {"unterminated first", unterminated, "b"},
        {"unterminated second", "a", unterminated},
        {"huge first", huge.c_str(), "b"},
    };

    WorkerReports reports;
    ExExtra facade;
    {
        CountedImports counted;
        for (Arguments const& arguments : cases) {
            EXPECT_FALSE(facade.extract_file(arguments.first, arguments.second)) << arguments.what;
        }
        // No worker runs yet, so zero shows that the arguments are refused before the pause, the
        // pipes and the launch.
        EXPECT_EQ(counted.total(), 0) << "sleep " << sleep_calls << ", pipes " << create_pipe_calls;
    }

    // With a worker running, they send it nothing either.
    ASSERT_TRUE(facade.extract_file("a", "b"));
    {
        CountedImports counted;
        for (Arguments const& arguments : cases) {
            EXPECT_FALSE(facade.extract_file(arguments.first, arguments.second)) << arguments.what;
        }
        EXPECT_EQ(counted.total(), 0);
    }
    EXPECT_TRUE(facade.extract_file("c", "d"));
    // The good requests before and after the refused ones are numbers 1 and 2, so none of the
    // refused reached the worker.
    ASSERT_EQ(reports.requests(1), 2);
    EXPECT_EQ(reports.block(1, 2), expected_block("c", "d"));
    facade.Terminate(0);
    (void)VirtualFree(pages, 0, MEM_RELEASE);
}
