// What a launch leaves in the link when each of its steps fails, and when it
// succeeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "client/worker_link.h"
#include "handle_count.h"
#include "import_patch.h"
#include "process/host_process.h"
#include "worker_reports.h"

namespace {

// Each case makes one step of a launch fail, or none, by replacing CreatePipe or CreateProcessW
// while launch_worker runs, then compares the link's fields, its stop event and the process's
// handle count with a table row. The steps stand in the order a launch takes them, so a later
// failure leaves more behind. The stop event is set and the handles are counted before the launch,
// since both checks measure a change.
enum class FailingStep { NONE, REPLY_PIPE, REQUEST_PIPE, PROCESS_CREATION };

struct LaunchCase {
    char const* name;
    FailingStep failing;
    bool launched;
    bool reply_read_open;
    bool request_write_open;
    bool stop_signalled;
    // Handles the link holds afterwards beyond those it had: worker process
    // and host pipe ends; the worker's own pipe ends never stay.
    long handles_held;
};

// Set before the launch: only a launch that gets as far as creating the
// process resets it.
LaunchCase const CASES[] = {
    {"ReplyPipeFails", FailingStep::REPLY_PIPE, false, false, false, true, 0},
    {"RequestPipeFails", FailingStep::REQUEST_PIPE, false, true, false, true, 1},
    {"ProcessCreationFails", FailingStep::PROCESS_CREATION, false, true, true, false, 2},
    {"WorkerCreated", FailingStep::NONE, true, true, true, false, 3},
};

int create_pipe_calls = 0;
// Counts from 1. Zero lets every call through, because the counter is already 1 at its first
// comparison.
int failing_create_pipe_call = 0;
ImportPatch* create_pipe_patch = nullptr;

BOOL WINAPI failing_create_pipe(PHANDLE read, PHANDLE write, LPSECURITY_ATTRIBUTES attributes, DWORD size)
{
    if (++create_pipe_calls == failing_create_pipe_call) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return create_pipe_patch->original<decltype(&CreatePipe)>()(read, write, attributes, size);
}

// Does not forward, so it needs no patch pointer, and it leaves the process information as the
// launch prepared it.
BOOL WINAPI failing_create_process(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                                   LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION)
{
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}

bool is_open(HANDLE handle)
{
    DWORD flags = 0;
    // INVALID_HANDLE_VALUE is ruled out first because the same value is the pseudo-handle of the
    // current process, so the system's answer would not settle whether a pipe end is open.
    return handle != INVALID_HANDLE_VALUE && GetHandleInformation(handle, &flags) != 0;
}

// Also false for a closed handle, so a false answer means something only where the handle is known
// to be open.
bool is_inheritable(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

std::string hex(HANDLE handle)
{
    char text[16];
    // Takes the low 32 bits in upper case, the form used on the worker's command line: eight
    // digits and a terminator fit easily in 16 characters.
    std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(handle)));
    return text;
}

class LaunchState : public testing::TestWithParam<LaunchCase> {};

} // namespace

TEST_P(LaunchState, LinkHoldsWhatTheLaunchLeft)
{
    LaunchCase const& expected = GetParam();
    WorkerReports reports;
    WorkerLink link;
    ASSERT_TRUE(SetEvent(link.stop_event));
    // Taken after the reports and the link exist, so the handles they already hold cancel out of
    // both later comparisons.
    long const baseline = count_process_handles();

    create_pipe_calls = 0;
    // The reply pipe is the first CreatePipe call of a launch and the request pipe the second.
    failing_create_pipe_call = expected.failing == FailingStep::REPLY_PIPE     ? 1
                               : expected.failing == FailingStep::REQUEST_PIPE ? 2
                                                                                : 0;
    BOOL launched = FALSE;
    {
        ImportPatch pipes(whitebox_module(), "KERNEL32.dll", "CreatePipe",
                          reinterpret_cast<void const*>(&failing_create_pipe));
        create_pipe_patch = &pipes;
        if (expected.failing == FailingStep::PROCESS_CREATION) {
            // Lives in this branch alone, so the launch has to be called inside it while the
            // replacement is in place.
            ImportPatch process(whitebox_module(), "KERNEL32.dll", "CreateProcessW",
                                reinterpret_cast<void const*>(&failing_create_process));
            launched = link.launch_worker();
        } else {
            launched = link.launch_worker();
        }
    }
    // Before any expectation: gtest's first report of a failure opens handles.
    long const held = count_process_handles();

    EXPECT_EQ(launched != FALSE, expected.launched);
    EXPECT_EQ(link.worker_process != nullptr, expected.launched);
    EXPECT_EQ(is_open(link.reply_read), expected.reply_read_open);
    EXPECT_EQ(is_open(link.request_write), expected.request_write_open);
    if (!expected.reply_read_open) {
        // A closed handle's number can be given to another object, so the field must not keep the
        // old value.
        EXPECT_EQ(link.reply_read, INVALID_HANDLE_VALUE);
    }
    if (!expected.request_write_open) {
        EXPECT_EQ(link.request_write, INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(WaitForSingleObject(link.stop_event, 0) == WAIT_OBJECT_0, expected.stop_signalled);
    // With the request pipe failing, the reply read end remains, giving 1; a failed process
    // creation adds the request write end, giving 2; success adds the process handle, giving 3.
    EXPECT_EQ(held, baseline + expected.handles_held);

    // The host's ends stay out of every later child.
    if (expected.reply_read_open) {
        EXPECT_FALSE(is_inheritable(link.reply_read));
    }
    if (expected.request_write_open) {
        EXPECT_FALSE(is_inheritable(link.request_write));
    }

    // Without a worker nobody holds the far ends: the host kept none of them.
    DWORD available = 0;
    DWORD written = 0;
    if (!expected.launched && expected.reply_read_open) {
        // If the host still had a write end open, the peek would succeed and report zero bytes
        // instead of a broken pipe.
        EXPECT_FALSE(PeekNamedPipe(link.reply_read, nullptr, 0, nullptr, &available, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    }
    if (!expected.launched && expected.request_write_open) {
        EXPECT_FALSE(WriteFile(link.request_write, "x", 1, &written, nullptr));
        // A write without a reader reports the pipe as closing.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    }

    if (expected.launched) {
        EXPECT_TRUE(link.run_extract("a", "b"));
        std::string const values = reports.start(1)["command_line"];
        // "Brindlecot.exe" has 14 characters and each of the five values takes a space and eight
        // digits: 14 + 5 * 9 = 59. The values therefore start at 15, 24, 33, 42 and 51.
        ASSERT_EQ(values.size(), 59u) << values;
        EXPECT_EQ(values.substr(15, 8), hex(host_process()));
        EXPECT_EQ(values.substr(24, 8), hex(link.stop_event));
        EXPECT_EQ(values.substr(51, 8), hex(link.block_mapping));
    }
    // Called after failed launches as well, where it has to release whatever pipe ends were left
    // for the count to return to the baseline.
    link.stop_worker(0);
    EXPECT_EQ(count_process_handles(), baseline);
}

INSTANTIATE_TEST_SUITE_P(Steps, LaunchState, testing::ValuesIn(CASES),
                         [](testing::TestParamInfo<LaunchCase> const& info) { return std::string(info.param.name); });
