// The reference worker makes, copies and removes only through handles it
// holds: links planted or swapped in at the worst moment (the gated worker
// stops at one of its opens, see gated_worker.cpp) never take it outside the
// folder it works in. The "user" folder and file of each test stand for what
// the worker must never touch.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <exextra.h>

#include "extraction_files.h"
#include "links.h"
#include "gated_test.h"
#include "worker_host.h"

namespace {

std::wstring wide(std::string const& text)
{
    return std::wstring(text.begin(), text.end());
}

std::wstring full_path(std::string const& relative)
{
    wchar_t current[1024];
    DWORD const length = GetCurrentDirectoryW(1024, current);
    return std::wstring(current, length) + L"\\" + wide(relative);
}

std::string corpus(char const* name)
{
    return std::string("..\\corpus\\held\\") + name;
}

class HeldTree : public GatedTest {
protected:
    void SetUp() override
    {
        GatedTest::SetUp();
        // What the worker must never touch.
        ASSERT_TRUE(CreateDirectoryA(path("user").c_str(), nullptr));
        for (char const* name : {"one.txt", "two.txt", "three.txt"}) {
            write_file(path("user\\") + name, std::string("the user's ") + name);
        }
        write_file(path("user.txt"), "the user's file\n");
    }

    void expect_user_data_untouched()
    {
        EXPECT_EQ(files_in(path("user")), (std::set<std::string>{"one.txt", "three.txt", "two.txt"}));
        for (char const* name : {"one.txt", "two.txt", "three.txt"}) {
            std::string data;
            EXPECT_TRUE(read_file(path("user\\") + name, data)) << name;
            EXPECT_EQ(data, std::string("the user's ") + name);
        }
        std::string data;
        EXPECT_TRUE(read_file(path("user.txt"), data));
        EXPECT_EQ(data, "the user's file\n");
    }

    // The one temporary folder or file of the worker in the test's folder.
    std::string temporary() const
    {
        std::string found;
        for (std::string const& name : files_in(folder)) {
            if (name[0] == '~') {
                EXPECT_TRUE(found.empty()) << "two temporaries: " << found << " and " << name;
                found = name;
            }
        }
        return found;
    }

    // Runs `request` on a thread of its own, does `meanwhile` once the worker
    // stands at the gate, then lets the worker go on; the request's answer.
    bool at_gate(wchar_t const* how, wchar_t const* element, std::function<bool()> const& request,
                 std::function<void()> const& meanwhile)
    {
        WorkerGate gate(L"open");
        EXPECT_TRUE(gate.ready());
        control(L"EXEXTRA_TEST_OPEN_GATE", (gate.name + L":" + how + L":" + element).c_str());
        bool answer = false;
        std::thread thread([&] { answer = request(); });
        bool const reached = gate.wait_until_reached();
        if (reached) {
            meanwhile();
        }
        gate.open();
        thread.join();
        EXPECT_TRUE(reached) << "the worker never reached its open of " << wide_to_narrow(element);
        return answer;
    }

    static std::string wide_to_narrow(wchar_t const* text) { return std::string(text, text + std::wcslen(text)); }
};

// The machine field of this machine's workers' temporary names, read off a
// temporary file while the worker stands at its rename.
std::string machine_of_workers(ExExtra& extractor, std::string const& folder)
{
    WorkerGate gate(L"rename");
    if (!gate.ready() || !SetEnvironmentVariableW(L"EXEXTRA_TEST_RENAME_GATE", gate.name.c_str())) {
        return std::string();
    }
    extractor.Terminate(10000);
    write_file(folder + "\\machine.gz", gzip_of("machine\n"));
    std::thread request([&] { (void)extractor.extract_file((folder + "\\machine.gz").c_str(), (folder + "\\machine.txt").c_str()); });
    std::string machine;
    if (gate.wait_until_reached()) {
        for (std::string const& name : files_in(folder)) {
            // "~PPPPPPPP-TTTTTTTTTTTTTTTT-MMMMMMMMMMMMMMMM-RRRRRRRR.tmp"
            if (name[0] == '~' && name.size() == 56) {
                machine = name.substr(27, 16);
            }
        }
    }
    gate.open();
    request.join();
    (void)SetEnvironmentVariableW(L"EXEXTRA_TEST_RENAME_GATE", nullptr);
    extractor.Terminate(10000);
    (void)DeleteFileA((folder + "\\machine.gz").c_str());
    (void)DeleteFileA((folder + "\\machine.txt").c_str());
    return machine;
}

std::string hexadecimal(unsigned long long value, int digits)
{
    char text[17];
    (void)std::snprintf(text, sizeof text, "%0*llX", digits, value);
    return text;
}

std::string leftover_name(DWORD process, unsigned long long start, std::string const& machine)
{
    return "~" + hexadecimal(process, 8) + "-" + hexadecimal(start, 16) + "-" + machine + "-0000ABCD.tmp";
}

// A process id that no process has.
DWORD const DEAD_PROCESS = 0x7FFFFFFC;

} // namespace

// A leftover goes only when its maker provably no longer runs: it ran on
// this machine, and no process of that id and start time is alive.
TEST_F(HeldTree, TheSweepTakesOnlyWhatDeadWorkersOfThisMachineLeft)
{
    std::string const machine = machine_of_workers(extractor, folder);
    ASSERT_EQ(machine.size(), 16u);
    std::string other_machine = machine;
    other_machine[15] = other_machine[15] == '0' ? '1' : '0';
    FILETIME created;
    FILETIME unused[3];
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &unused[0], &unused[1], &unused[2]));
    unsigned long long const start = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    struct Case {
        char const* name;
        std::string leftover;
        bool removed;
    };
    std::vector<Case> const cases = {
        {"a dead worker of this machine", leftover_name(DEAD_PROCESS, 1, machine), true},
        {"a dead worker's id on another machine", leftover_name(DEAD_PROCESS, 1, other_machine), false},
        {"a live process", leftover_name(GetCurrentProcessId(), start, machine), false},
        {"a live process's id, started at another time", leftover_name(GetCurrentProcessId(), start + 1, machine), true},
    };
    for (Case const& c : cases) {
        write_file(path(c.leftover), "left");
    }
    write_file(path("source.gz"), gzip_of("content\n"));
    ASSERT_TRUE(extractor.extract_file(path("source.gz").c_str(), path("out.txt").c_str()));
    std::set<std::string> const after = files_in(folder);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(after.count(c.leftover), c.removed ? 0u : 1u);
    }
}

// Links in a dead worker's leftover, or a leftover that is a link, planted
// before the request: the links go (Windows) or stay (Wine hands out their
// targets), and what they point to stays.
TEST_F(HeldTree, TheSweepNeverFollowsAPlantedLink)
{
    std::string const machine = machine_of_workers(extractor, folder);
    ASSERT_EQ(machine.size(), 16u);
    std::string const holding = leftover_name(DEAD_PROCESS, 1, machine);
    std::string const itself = leftover_name(DEAD_PROCESS, 2, machine);
    ASSERT_TRUE(CreateDirectoryA(path(holding).c_str(), nullptr));
    write_file(path(holding + "\\plain.txt"), "left");
    ASSERT_TRUE(make_link(full_path(path(holding + "\\file-link")), full_path(path("user.txt")), false));
    ASSERT_TRUE(make_link(full_path(path(holding + "\\folder-link")), full_path(path("user")), true));
    ASSERT_TRUE(make_link(full_path(path(itself)), full_path(path("user")), true));

    write_file(path("source.gz"), gzip_of("content\n"));
    for (char const* destination : {"out.txt", "out\\"}) {
        SCOPED_TRACE(destination);
        EXPECT_TRUE(extractor.extract_file(path("source.gz").c_str(), path(destination).c_str()));
        expect_user_data_untouched();
        EXPECT_EQ(files_in(path(holding)).count("plain.txt"), 0u) << "what is no link goes";
    }
}

// A folder of a dead worker's leftover, swapped for a link between the
// sweep's listing and its open.
TEST_F(HeldTree, TheSweepNeverEntersAFolderSwappedForALink)
{
    std::string const machine = machine_of_workers(extractor, folder);
    ASSERT_EQ(machine.size(), 16u);
    std::string const leftover = leftover_name(DEAD_PROCESS, 1, machine);
    ASSERT_TRUE(CreateDirectoryA(path(leftover).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(path(leftover + "\\sub").c_str(), nullptr));
    write_file(path(leftover + "\\sub\\left.txt"), "left");
    write_file(path("source.gz"), gzip_of("content\n"));
    bool const answer = at_gate(
        L"delete", L"sub",
        [&] { return extractor.extract_file(path("source.gz").c_str(), path("out.txt").c_str()); },
        [&] {
            ASSERT_TRUE(MoveFileA(path(leftover + "\\sub").c_str(), path("moved-away").c_str()));
            ASSERT_TRUE(make_link(full_path(path(leftover + "\\sub")), full_path(path("user")), true));
        });
    EXPECT_TRUE(answer);
    expect_user_data_untouched();
}

// While the worker fills a folder, nobody can swap it for a link: the
// folder is held without delete sharing, and the file goes into it.
TEST_F(HeldTree, AFolderBeingFilledCannotBeSwapped)
{
    bool const answer = at_gate(
        L"create", L"b.txt",
        [&] { return extractor.extract_file(corpus("tree.tar").c_str(), path("out\\").c_str()); },
        [&] {
            std::string const sub = path(temporary() + "\\dir\\sub");
            if (MoveFileA(sub.c_str(), path("moved-away").c_str())) {
                ADD_FAILURE() << "a folder being filled was renamed";
                (void)make_link(full_path(sub), full_path(path("user")), true);
            }
        });
    EXPECT_TRUE(answer);
    std::string data;
    EXPECT_TRUE(read_file(path("out\\dir\\sub\\b.txt"), data));
    EXPECT_EQ(data, "b\n");
    expect_user_data_untouched();
}

// A hard link's copy reads the file the request made, and nothing that was
// put in its place: a link to the user's file fails the request.
TEST_F(HeldTree, AHardLinksCopyReadsOnlyTheFileMade)
{
    bool const answer = at_gate(
        L"open", L"a.txt",
        [&] { return extractor.extract_file(corpus("hard-link.tar").c_str(), path("out\\").c_str()); },
        [&] {
            std::string const made = path(temporary() + "\\a.txt");
            // The file may still be on its way to the disk for a moment.
            bool moved = false;
            for (int attempt = 0; attempt < 300 && !moved; ++attempt) {
                moved = MoveFileA(made.c_str(), path("moved-away.txt").c_str()) != 0;
                if (!moved) {
                    Sleep(10);
                }
            }
            ASSERT_TRUE(moved);
            ASSERT_TRUE(make_link(full_path(made), full_path(path("user.txt")), false));
        });
    EXPECT_FALSE(answer);
    EXPECT_EQ(files_in(folder).count("out"), 0u);
    expect_user_data_untouched();
}

// The removal of a failed request's tree walks through handles: a folder
// swapped for a link before the removal opens it is not entered.
TEST_F(HeldTree, TheCleanupNeverEntersAFolderSwappedForALink)
{
    bool const answer = at_gate(
        L"delete", L"dir",
        [&] { return extractor.extract_file(corpus("failing.tar").c_str(), path("out\\").c_str()); },
        [&] {
            std::string const dir = path(temporary() + "\\dir");
            ASSERT_TRUE(MoveFileA(dir.c_str(), path("moved-away").c_str()));
            ASSERT_TRUE(make_link(full_path(dir), full_path(path("user")), true));
        });
    EXPECT_FALSE(answer);
    EXPECT_EQ(files_in(folder).count("out"), 0u);
    expect_user_data_untouched();
}

// Folders are found by their handles, never walked to again from the top:
// the opens a tree costs grow with its entries, not with the square of its
// depth. Past the depth limit an archive fails.
TEST_F(HeldTree, DeepTreesCostWhatTheirEntriesDo)
{
    std::wstring const counter_name = L"exextra-test-opens-" + std::to_wstring(GetCurrentProcessId());
    HANDLE const counter_mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, counter_name.c_str());
    ASSERT_NE(counter_mapping, nullptr);
    auto* const opens = static_cast<LONG volatile*>(MapViewOfFile(counter_mapping, FILE_MAP_WRITE, 0, 0, 4));
    ASSERT_NE(opens, nullptr);
    control(L"EXEXTRA_TEST_OPEN_COUNTER", counter_name.c_str());

    ASSERT_TRUE(extractor.extract_file(corpus("deep-1000.tar.gz").c_str(), path("out\\").c_str()));
    // 999 folders and the file, each made once, a few opens for the request
    // itself, and room for some folders to be opened again; walking down
    // from the top again for even one deep entry would pass it.
    LONG const entries = 1000;
    EXPECT_LE(*opens, entries + entries / 2);
    std::string deep = path("out");
    for (int level = 1; level < 1000; ++level) {
        deep += "\\d";
    }
    HANDLE file = CreateFileW(extended(deep + "\\file.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "the deepest file is missing";
    char data[16] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(file, data, sizeof data, &read, nullptr));
    (void)CloseHandle(file);
    EXPECT_EQ(std::string(data, read), "deep\n");

    EXPECT_FALSE(extractor.extract_file(corpus("deep-1025.tar.gz").c_str(), path("out2\\").c_str()));
    EXPECT_EQ(files_in(folder).count("out2"), 0u);
    (void)UnmapViewOfFile(const_cast<LONG*>(opens));
    (void)CloseHandle(counter_mapping);
}
