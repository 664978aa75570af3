// Real children: what they inherit with a handle list and without one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "import_patch.h"
#include "inheritance_report.h"
#include "handle.h"
#include "process/handle_list_process.h"

namespace {

// A handle that GetHandleInformation rejects, such as a closed one, counts as not inheritable, so
// callers must ask while the handle is still open.
bool inheritable(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

ULONG_PTR value_of(HANDLE handle)
{
    return reinterpret_cast<ULONG_PTR>(handle);
}

// Writes the value in base 16 without a prefix, the form the child reads back with strtoul. Digits
// come out lowest first and go in at the front: 420 gives 4, then A, then 1, hence "1A4". The do
// loop makes zero come out as "0" and not as an empty argument.
std::wstring hex(ULONG_PTR value)
{
    std::wstring digits;
    do {
        digits.insert(digits.begin(), L"0123456789ABCDEF"[value % 16]);
        value /= 16;
    } while (value != 0);
    return digits;
}

// Two objects the child is given, and two inheritable ones it is not: a pipe
// whose other end the test keeps, and a named event.
class Objects {
public:
    Objects()
    {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        (void)CreatePipe(&listed_read, &listed_write, nullptr, 0);
        // Made without security attributes, like the listed pipe, so neither starts out
        // inheritable. A mark found on them later must come from the call under test.
        listed_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        (void)CreatePipe(&unlisted_read, &unlisted_write, &inherit, 0);
        (void)SetHandleInformation(unlisted_read, HANDLE_FLAG_INHERIT, 0);
        char name[64];
        // Process id and tick count keep runs at the same time from opening each other's event.
        // The longest result is 38 characters, well inside the buffer.
        std::snprintf(name, sizeof name, "exextra-unlisted-%lu-%lu", GetCurrentProcessId(), GetTickCount());
        unlisted_event_name = name;
        unlisted_event = CreateEventA(&inherit, TRUE, FALSE, name);
    }
    ~Objects()
    {
        close_handle(listed_read, nullptr);
        close_handle(listed_write, nullptr);
        close_handle(listed_event, nullptr);
        close_handle(unlisted_read, nullptr);
        close_handle(unlisted_write, nullptr);
        close_handle(unlisted_event, nullptr);
    }
    Objects(Objects const&) = delete;
    Objects& operator=(Objects const&) = delete;

    // The constructor ignores failures, so a test has to check this before it uses the handles.
    bool made() const
    {
        return listed_read != nullptr && listed_write != nullptr && listed_event != nullptr
            && unlisted_read != nullptr && unlisted_write != nullptr && unlisted_event != nullptr;
    }

    HANDLE listed_read = nullptr;
    HANDLE listed_write = nullptr;
    HANDLE listed_event = nullptr;
    HANDLE unlisted_read = nullptr;
    HANDLE unlisted_write = nullptr;
    HANDLE unlisted_event = nullptr;
    std::string unlisted_event_name;
};

struct ChildRun {
    BOOL created = FALSE;
    bool listed_marked = false;
    bool report_read = false;
    InheritanceReport report{};
    bool child_ran_during_check = false;
    bool unlisted_pipe_broken = false;
    // Stays STILL_ACTIVE when the child does not end in time, which fails a test that expects 0.
    DWORD exit_code = STILL_ACTIVE;
};

// Starts the child, reads its report, probes the unlisted pipe while the child is held at the
// listed event, and only then releases it. Two of the write ends in `objects` are closed on the
// way, so each Objects serves one run. If creation fails, the remaining fields keep their
// defaults.
ChildRun run_child(Objects& objects)
{
    ChildRun run;
    // Inherited handles keep their values: well past the largest covers them all.
    ULONG_PTR const largest = std::max({value_of(objects.listed_write), value_of(objects.listed_event),
                                        value_of(objects.unlisted_write), value_of(objects.unlisted_event)});
    // The last argument is the scan limit: with a largest handle value of 0x1A4 it is 0x348 +
    // 0x400, or 748 in hex. The event name can go in unquoted because it has no spaces.
    std::wstring text = L"inheritance_child.exe " + hex(value_of(objects.listed_write)) + L" "
        + hex(value_of(objects.listed_event)) + L" "
        + std::wstring(objects.unlisted_event_name.begin(), objects.unlisted_event_name.end()) + L" "
        + hex(largest * 2 + 0x400);
    // CreateProcessW may write into its command line, so it gets a modifiable, terminated copy.
    std::vector<wchar_t> command_line(text.begin(), text.end());
    command_line.push_back(L'\0');
    STARTUPINFOW startup_info;
    ZeroMemory(&startup_info, sizeof startup_info);
    startup_info.cb = sizeof startup_info;
    PROCESS_INFORMATION process_information;
    ZeroMemory(&process_information, sizeof process_information);
    HANDLE const listed[2] = {objects.listed_write, objects.listed_event};

    run.created = create_process_with_handle_list(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                                  CREATE_NO_WINDOW, nullptr, nullptr, &startup_info,
                                                  &process_information, 2, listed);
    if (!run.created) {
        return run;
    }
    // Has to come before listed_write is closed below, or the query on it would fail.
    run.listed_marked = inheritable(objects.listed_write) && inheritable(objects.listed_event);
    close_handle(process_information.hThread, nullptr);
    // Should the child die before it reports, the read breaks instead of hanging.
    close_handle(objects.listed_write, nullptr);

    DWORD read = 0;
    // A short read counts as no report, so the fields are only meaningful when all of it arrived.
    run.report_read = ReadFile(objects.listed_read, &run.report, sizeof run.report, &read, nullptr)
        && read == sizeof run.report;

    // The child now waits for the listed event, holding whatever it inherited.
    close_handle(objects.unlisted_write, nullptr);
    DWORD available = 0;
    // With the test's own write end closed above, the peek fails with ERROR_BROKEN_PIPE only if no
    // other process holds one. A success therefore means that the child inherited a copy.
    run.unlisted_pipe_broken = !PeekNamedPipe(objects.unlisted_read, nullptr, 0, nullptr, &available, nullptr)
        && GetLastError() == ERROR_BROKEN_PIPE;
    // An exited child would have dropped its handles and broken the pipe whatever it had
    // inherited. The zero timeout shows that it was still alive after the peek, and it must be
    // asked before the event lets the child go.
    run.child_ran_during_check = WaitForSingleObject(process_information.hProcess, 0) == WAIT_TIMEOUT;

    (void)SetEvent(objects.listed_event);
    // On a timeout the child is killed so that it does not outlive the test, and exit_code is left
    // as it was.
    if (WaitForSingleObject(process_information.hProcess, 20000) == WAIT_OBJECT_0) {
        (void)GetExitCodeProcess(process_information.hProcess, &run.exit_code);
    } else {
        (void)TerminateProcess(process_information.hProcess, 1);
    }
    close_handle(process_information.hProcess, nullptr);
    return run;
}

TEST(InheritedHandles, OnlyListedObjectsReachTheChild)
{
    Objects objects;
    ASSERT_TRUE(objects.made());
    // Without these preconditions the test could pass for the wrong reason: unlisted objects that
    // were never inheritable would stay out of the child even if the list did nothing.
    ASSERT_TRUE(inheritable(objects.unlisted_write));
    ASSERT_TRUE(inheritable(objects.unlisted_event));
    ASSERT_FALSE(inheritable(objects.listed_write));
    ASSERT_FALSE(inheritable(objects.listed_event));

    ChildRun const run = run_child(objects);

    ASSERT_TRUE(run.created) << GetLastError();
    EXPECT_TRUE(run.listed_marked);
    ASSERT_TRUE(run.report_read);
    EXPECT_EQ(run.report.magic, INHERITANCE_REPORT_MAGIC);
    EXPECT_TRUE(run.report.listed_event_was_clear);
    EXPECT_EQ(run.report.named_event_handles, 0u);
    EXPECT_TRUE(run.child_ran_during_check);
    EXPECT_TRUE(run.unlisted_pipe_broken);
    EXPECT_EQ(run.exit_code, 0u);
    // Only the event can be asked here, since run_child has closed listed_write.
    EXPECT_TRUE(inheritable(objects.listed_event)) << "the mark outlives the call";
}

// Answers as VerifyVersionInfoW does when the system does not meet the asked version: FALSE, with
// ERROR_OLD_WIN_VERSION as the reason.
BOOL WINAPI before_vista(LPOSVERSIONINFOEXW, DWORD, DWORDLONG)
{
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
}

// Also shows that the checks above would see an unlisted object in the child.
TEST(InheritedHandles, WithoutListEveryInheritableObjectReachesTheChild)
{
    // Has to be in place before run_child, so that the library's version check gets the fake
    // answer during the creation.
    ImportPatch patch(whitebox_module(), "KERNEL32.dll", "VerifyVersionInfoW",
                      reinterpret_cast<void const*>(&before_vista));
    Objects objects;
    ASSERT_TRUE(objects.made());

    ChildRun const run = run_child(objects);

    ASSERT_TRUE(run.created) << GetLastError();
    EXPECT_TRUE(run.listed_marked);
    ASSERT_TRUE(run.report_read);
    EXPECT_EQ(run.report.magic, INHERITANCE_REPORT_MAGIC);
    // The child leaves out the handle it opened by name, so one found here was inherited.
    EXPECT_GE(run.report.named_event_handles, 1u);
    EXPECT_TRUE(run.child_ran_during_check);
    // The child's inherited write end keeps the pipe whole after the test has closed its own.
    EXPECT_FALSE(run.unlisted_pipe_broken);
    EXPECT_EQ(run.exit_code, 0u);
}

} // namespace
