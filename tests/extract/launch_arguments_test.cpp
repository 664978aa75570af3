// What a real launch hands the system: the process-creation arguments, the
// startup record, the inherited-handle list against the command line, and a
// launch that finds its worker running after the pause.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "client/launch.h"
#include "client/worker_link.h"
#include "import_patch.h"
#include "process/host_process.h"
#include "worker_reports.h"

namespace {

// Each replacement function below stands in for a system call during the launch, copies its
// arguments into the globals and then forwards to the real one, so a real worker still starts and
// the test can compare the copies afterwards. The strings are held by value because the caller's
// buffers need not outlive the call. A null application and an empty one both give an empty
// application_name, and application_named tells them apart.
struct CreateCall {
    bool application_named;
    std::wstring application_name;
    std::wstring command_line;
    LPSECURITY_ATTRIBUTES process_attributes;
    LPSECURITY_ATTRIBUTES thread_attributes;
    BOOL inherit_handles;
    DWORD creation_flags;
    LPVOID environment;
    LPCWSTR current_directory;
    STARTUPINFOEXW startup_info;
};

// The recordings are globals because the system calls these functions replace have no parameter
// through which a test could pass its own state. They outlive a test, so a test must clear what it
// is going to read.
std::vector<CreateCall> creates;
std::vector<HANDLE> marked;       // made inheritable, in order
std::vector<HANDLE> listed;       // the handle list as the system got it
SIZE_T listed_size = 0;
// Stays false when the launch never reached recording_update, which the test needs to tell an
// unrecorded list from a wrong one.
bool update_seen = false;
int create_pipe_calls = 0;

// These point at ImportPatch objects on a test's stack and own nothing. Each must be set before
// the launch, since the replacements dereference it to reach the real function, and none may be
// used after the patch's scope has ended.
ImportPatch* create_process_patch = nullptr;
ImportPatch* mark_patch = nullptr;
ImportPatch* lookup_patch = nullptr;
ImportPatch* create_pipe_patch = nullptr;
// Filled by recording_lookup when it hands out recording_update, so it is set before
// recording_update can be called through that answer.
decltype(&UpdateProcThreadAttribute) real_update = nullptr;

BOOL WINAPI recording_create_process(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process,
                                     LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                     LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information)
{
    // Recorded before forwarding, because CreateProcessW may write into the command line buffer it
    // is given.
    CreateCall call = {application != nullptr, application != nullptr ? application : L"", command_line,
                       process, thread, inherit, flags, environment, directory, {}};
    // Copies the extended size although the parameter is typed as the plain record, so the launch
    // has to pass a whole STARTUPINFOEXW on both paths. The attribute list pointer inside is
    // copied as a pointer and not followed.
    std::memcpy(&call.startup_info, startup, sizeof call.startup_info);
    creates.push_back(call);
    return create_process_patch->original<decltype(&CreateProcessW)>()(
        application, command_line, process, thread, inherit, flags, environment, directory, startup, information);
}

BOOL WINAPI recording_mark(HANDLE handle, DWORD mask, DWORD flags)
{
    // Calls that clear the inherit flag, with the same mask but flags of zero, are forwarded
    // without being recorded.
    if (mask == HANDLE_FLAG_INHERIT && flags == HANDLE_FLAG_INHERIT) {
        marked.push_back(handle);
    }
    return mark_patch->original<decltype(&SetHandleInformation)>()(handle, mask, flags);
}

BOOL WINAPI recording_update(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute, PVOID value,
                             SIZE_T size, PVOID previous_value, PSIZE_T returned_size)
{
    update_seen = true;
    auto const* const handles = static_cast<HANDLE const*>(value);
    // The size is in bytes: five handles are 40 bytes in a 64-bit process and 20 in a 32-bit one,
    // and both divide to 5. A second call would replace the list, not extend it.
    listed.assign(handles, handles + size / sizeof(HANDLE));
    listed_size = size;
    return real_update(list, flags, attribute, value, size, previous_value, returned_size);
}

// The launch finds UpdateProcThreadAttribute by name at run time, so the way to intercept it is to
// change the answer of the lookup. Other names get their real address, and a function the system
// lacks is still reported as null.
FARPROC WINAPI recording_lookup(HMODULE module, LPCSTR name)
{
    FARPROC const found = lookup_patch->original<decltype(&GetProcAddress)>()(module, name);
    if (found != nullptr && std::strcmp(name, "UpdateProcThreadAttribute") == 0) {
        real_update = reinterpret_cast<decltype(&UpdateProcThreadAttribute)>(reinterpret_cast<void*>(found));
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&recording_update));
    }
    return found;
}

// Gives the answer VerifyVersionInfoW has for a system that is too old, whatever version is asked
// for, which sends the launch down its path without a handle list.
BOOL WINAPI old_windows(LPOSVERSIONINFOEXW, DWORD, DWORDLONG)
{
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
}

BOOL WINAPI counted_create_pipe(PHANDLE read, PHANDLE write, LPSECURITY_ATTRIBUTES attributes, DWORD size)
{
    ++create_pipe_calls;
    return create_pipe_patch->original<decltype(&CreatePipe)>()(read, write, attributes, size);
}

// The five values of a command line "Brindlecot.exe V V V V V".
std::vector<HANDLE> command_line_values(std::wstring const& line)
{
    std::vector<HANDLE> values;
    // Starts at the first space, which skips the program name; that works because the name has no
    // space in it. Each conversion stops by itself at the next space.
    for (size_t position = line.find(L' '); position != std::wstring::npos; position = line.find(L' ', position + 1)) {
        // The 32-bit value is widened with zeros, so "000001A4" becomes handle 0x1A4. The result
        // equals the original handle for values below 0x80000000.
        values.push_back(reinterpret_cast<HANDLE>(
            static_cast<ULONG_PTR>(std::wcstoul(line.c_str() + position + 1, nullptr, 16))));
    }
    return values;
}

std::wstring worker_beside_this_program()
{
    wchar_t path[MAX_PATH];
    DWORD const length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    // Keeps the backslash: for "C:\t\x.exe" the last one is at index 4, so the first 5 characters,
    // "C:\t\", go in front of the worker's name.
    return folder.substr(0, folder.rfind(L'\\') + 1) + L"Brindlecot.exe";
}

struct PathCase {
    char const* name;
    bool with_list;
};

// Without this, gtest would print a failing parameter as raw bytes, including the address of its
// name.
void PrintTo(PathCase const& path, std::ostream* out)
{
    *out << path.name;
}

class LaunchArguments : public testing::TestWithParam<PathCase> {};

} // namespace

TEST_P(LaunchArguments, SystemGetsTheWorkersLineFlagsRecordAndHandlesInListOrder)
{
    bool const with_list = GetParam().with_list;
    WorkerReports reports;
    WorkerLink link;
    // The test runs once per path in the same process, so calls left from the first run would
    // break the count of exactly one creation in the second.
    creates.clear();
    marked.clear();
    listed.clear();
    update_seen = false;
    BOOL launched = FALSE;
    {
        ImportPatch create_process(whitebox_module(), "KERNEL32.dll", "CreateProcessW",
                                   reinterpret_cast<void const*>(&recording_create_process));
        ImportPatch mark(whitebox_module(), "KERNEL32.dll", "SetHandleInformation",
                         reinterpret_cast<void const*>(&recording_mark));
        ImportPatch lookup(whitebox_module(), "KERNEL32.dll", "GetProcAddress",
                           reinterpret_cast<void const*>(&recording_lookup));
        // Must come before launch_worker, as the replacements go through these pointers on their
        // first call.
        create_process_patch = &create_process;
        mark_patch = &mark;
        lookup_patch = &lookup;
        if (with_list) {
            launched = link.launch_worker();
        } else {
            ImportPatch version(whitebox_module(), "KERNEL32.dll", "VerifyVersionInfoW",
                                reinterpret_cast<void const*>(&old_windows));
            launched = link.launch_worker();
        }
    }
    ASSERT_TRUE(launched);
    // A function address kept from an earlier launch bypasses recording_lookup, so there is no
    // list to compare. The worker is already running by then and has to be stopped before the skip
    // leaves the test.
    if (with_list && !update_seen) {
        link.stop_worker(0);
        GTEST_SKIP() << "an earlier launch in this process looked the list functions up";
    }
    ASSERT_EQ(creates.size(), 1u);
    CreateCall const& create = creates[0];

    // The worker by its full path beside this program; nothing else searched.
    EXPECT_TRUE(create.application_named);
    EXPECT_EQ(create.application_name, worker_beside_this_program());
    EXPECT_EQ(create.process_attributes, nullptr);
    EXPECT_EQ(create.thread_attributes, nullptr);
    // Needed with the list as well: the list narrows what is inherited, but nothing is inherited
    // at all unless this is TRUE.
    EXPECT_EQ(create.inherit_handles, TRUE);
    EXPECT_EQ(create.creation_flags,
              static_cast<DWORD>(CREATE_NO_WINDOW | (with_list ? EXTENDED_STARTUPINFO_PRESENT : 0)));
    EXPECT_EQ(create.environment, nullptr);
    EXPECT_EQ(create.current_directory, nullptr);

    // No standard handles, window or title: only the feedback cursor is off.
    STARTUPINFOEXW const& startup = create.startup_info;
    EXPECT_EQ(startup.StartupInfo.cb, sizeof(STARTUPINFOEXW));
    // Compared with null and no more, because the list belonged to the launch and may be gone by
    // now.
    EXPECT_EQ(startup.lpAttributeList != nullptr, with_list);
    STARTUPINFOW expected;
    ZeroMemory(&expected, sizeof expected);
    expected.cb = sizeof(STARTUPINFOEXW);
    expected.dwFlags = STARTF_FORCEOFFFEEDBACK;
    // Comparing all the bytes also catches a field nobody thought to list here, which is why the
    // expected record is zeroed first.
    EXPECT_EQ(std::memcmp(&startup.StartupInfo, &expected, sizeof expected), 0)
        << "dwFlags " << startup.StartupInfo.dwFlags;

    // Command line: host, stop, request read, reply write, block.
    ASSERT_EQ(create.command_line.size(), 59u);
    std::vector<HANDLE> const line = command_line_values(create.command_line);
    ASSERT_EQ(line.size(), 5u);
    // The link has no fields for the worker's own pipe ends, so line[2] and line[3] are checked
    // through the order of the marks and the list instead.
    EXPECT_EQ(line[0], host_process());
    EXPECT_EQ(line[1], link.stop_event);
    EXPECT_EQ(line[4], link.block_mapping);
    // List: request read, reply write, block, host, stop.
    std::vector<HANDLE> const list_order = {line[2], line[3], line[4], line[0], line[1]};
    EXPECT_EQ(marked, list_order) << "the handles made inheritable";
    if (with_list) {
        EXPECT_EQ(listed, list_order) << "the handle list";
        EXPECT_EQ(listed_size, 5 * sizeof(HANDLE));
    }

    // A real request shows that the handle values on the line work inside the worker, beyond
    // having the right form.
    EXPECT_TRUE(link.run_extract("a", "b"));
    EXPECT_EQ(reports.start(1)["command_line"], std::string(create.command_line.begin(), create.command_line.end()));
    link.stop_worker(0);
}

INSTANTIATE_TEST_SUITE_P(Paths, LaunchArguments,
                         testing::Values(PathCase{"WithHandleList", true}, PathCase{"BeforeVista", false}),
                         [](testing::TestParamInfo<PathCase> const& info) { return std::string(info.param.name); });

// Another caller may have started a worker during the pause: the launch then
// leaves it, and everything else, alone.
TEST(LaunchWhileWorkerRuns, PausesFirstThenAnswersZeroAndTouchesNothing)
{
    WorkerReports reports;
    WorkerLink link;
    ASSERT_TRUE(link.launch_worker());
    // A snapshot to compare with after the second launch. An array of handles has no padding, so
    // its bytes can be compared directly.
    HANDLE const fields[] = {link.stop_event, link.reply_read, link.request_write, link.block_mapping,
                             link.worker_process};
    RequestBlock* const view = link.block_view;

    create_pipe_calls = 0;
    auto const begin = std::chrono::steady_clock::now();
    // Starts as TRUE so that the check for a refusal cannot pass on the initial value.
    BOOL launched = TRUE;
    {
        ImportPatch pipes(whitebox_module(), "KERNEL32.dll", "CreatePipe",
                          reinterpret_cast<void const*>(&counted_create_pipe));
        create_pipe_patch = &pipes;
        launched = link.launch_worker();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(LAUNCH_PAUSE_MILLISECONDS));
    EXPECT_FALSE(launched);
    EXPECT_EQ(create_pipe_calls, 0);
    HANDLE const after[] = {link.stop_event, link.reply_read, link.request_write, link.block_mapping,
                            link.worker_process};
    EXPECT_EQ(std::memcmp(fields, after, sizeof fields), 0);
    EXPECT_EQ(link.block_view, view);
    EXPECT_TRUE(link.is_worker_running());
    // A zero timeout polls without waiting; a set event here would mean the refused launch had
    // told the running worker to stop.
    EXPECT_EQ(WaitForSingleObject(link.stop_event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // The same worker serves on.
    EXPECT_TRUE(link.run_extract("a", "b"));
    EXPECT_EQ(reports.runs(), 1);
    link.stop_worker(0);
}

// Bounded into the 260 characters, and always terminated.
TEST(CommandLineFormatting, StaysInsideItsBufferAndEndsWithATerminator)
{
    // Both members are wchar_t arrays, so after begins right behind buffer and takes the first
    // character of any overrun.
    struct Guarded {
        wchar_t buffer[COMMAND_LINE_CAPACITY];
        wchar_t after[8];
    };
    std::wstring const longest(COMMAND_LINE_CAPACITY - 1, L'x');
    std::wstring const too_long(COMMAND_LINE_CAPACITY + 40, L'y');
    struct Case {
        char const* what;
        std::wstring text;
        int result;
    };
    Case const cases[] = {
        {"the worker's line", L"Brindlecot.exe 000001A4 000001B0 000001C8 000001CC 000001B8", 59},
        {"259 characters", longest, 259},
        {"longer than the buffer", too_long, -1},
    };
    for (Case const& c : cases) {
        Guarded guarded;
        // No byte is zero beforehand, so a terminator found later must have been written by the
        // call. Two filler bytes make one wchar_t of 0xABAB.
        std::memset(&guarded, 0xAB, sizeof guarded);
        int const result = format_command_line(guarded.buffer, L"%ls", c.text.c_str());
        EXPECT_EQ(result, c.result) << c.what;
        // Holds for the short line too: its text ends at index 59, yet index 259 must also have
        // been set to zero.
        EXPECT_EQ(guarded.buffer[COMMAND_LINE_CAPACITY - 1], L'\0') << c.what;
        std::wstring const written(guarded.buffer);
        // The 300-character text is cut to its first 259 characters, while the two shorter ones
        // come through whole.
        EXPECT_EQ(written, c.text.substr(0, COMMAND_LINE_CAPACITY - 1)) << c.what;
        for (wchar_t character : guarded.after) {
            EXPECT_EQ(character, static_cast<wchar_t>(0xABAB)) << c.what << ": written past the buffer";
        }
    }
}

// Eight digits of the low 32 bits on either architecture; a 64-bit handle
// is the sign extension of those bits, which the digits alone carry.
TEST(CommandLineFormatting, WorkerLineHasFiveEightDigitValues)
{
    wchar_t line[COMMAND_LINE_CAPACITY];
    EXPECT_EQ(format_worker_command_line(line, reinterpret_cast<HANDLE>(0x1A4), reinterpret_cast<HANDLE>(0x1B0),
                                         reinterpret_cast<HANDLE>(0x1C8), reinterpret_cast<HANDLE>(0x1CC),
                                         reinterpret_cast<HANDLE>(0x1B8)),
              59);
    EXPECT_EQ(std::wstring(line), L"Brindlecot.exe 000001A4 000001B0 000001C8 000001CC 000001B8");
    // The edge values keep the width at eight digits: null is padded to 00000000, and in a 64-bit
    // process the first handle is 0xFFFFFFFF800001A4, of which the low half is printed.
    EXPECT_EQ(format_worker_command_line(line, LongToHandle(static_cast<LONG>(0x800001A4)), nullptr,
                                         INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0xFFFC),
                                         reinterpret_cast<HANDLE>(0x7FFFFFFF)),
              59);
    EXPECT_EQ(std::wstring(line), L"Brindlecot.exe 800001A4 00000000 FFFFFFFF 0000FFFC 7FFFFFFF");
}
