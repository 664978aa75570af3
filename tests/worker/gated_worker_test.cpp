// The reference worker's code with some of its system calls in the test's
// hands (see gated_worker.cpp), through exextra.dll.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <exextra.h>

#include "extraction_files.h"
#include "gated_test.h"
#include "serve.h"
#include "worker_host.h"

// The tests keep their suite name; the fixture is the shared one.
using GatedExtraction = GatedTest;

namespace {

// The names in `folder` that start with "~": temporary files.
std::set<std::string> temporaries_in(std::string const& folder)
{
    std::set<std::string> found;
    for (std::string const& name : files_in(folder)) {
        if (name[0] == '~') {
            found.insert(name);
        }
    }
    return found;
}

} // namespace

TEST_F(GatedExtraction, OutputStopsAtTheVolumesReserve)
{
    // 32 MiB with 8 MiB free: the reserve is 5% of the volume, 1.6 MiB.
    control(L"EXEXTRA_TEST_VOLUME", L"33554432:8388608");
    struct Case {
        char const* name;
        size_t size;
        bool answer;
    };
    std::vector<Case> const cases = {
        {"far below the reserve", 1024 * 1024, true},
        {"just below the reserve", 6 * 1024 * 1024, true},
        {"past the reserve", 7 * 1024 * 1024, false},
        {"a bomb", 64 * 1024 * 1024, false},
    };
    std::set<std::string> expected;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const source = std::string(c.name) + ".gz";
        std::string const destination = std::string(c.name) + ".txt";
        write_file(path(source), gzip_of(std::string(c.size, 'z')));
        expected.insert(source);
        EXPECT_EQ(extractor.extract_file(path(source).c_str(), path(destination).c_str()), c.answer);
        EXPECT_EQ(GetLastError(), c.answer ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_DISK_FULL));
        if (c.answer) {
            expected.insert(destination);
        }
        EXPECT_EQ(files_in(folder), expected) << "a refused extraction leaves nothing";
    }
}

// Archives whose entries together would pass the reserve, however they
// come: many entries, one large one, entries that share their data, or
// entries of no data at all, each of which costs the disk a cluster.
TEST_F(GatedExtraction, UnpackingStopsAtTheVolumesReserve)
{
    // 32 MiB with 8 MiB free: the reserve is 5% of the volume, 1.6 MiB, and
    // about 1,600 entries of 4 KiB fit.
    control(L"EXEXTRA_TEST_VOLUME", L"33554432:8388608");
    struct Case {
        char const* source;
        bool answer;
    };
    std::vector<Case> const cases = {
        {"..\\corpus\\formats\\tar.tar.gz", true},
        {"..\\corpus\\bombs\\zeros-64m.tar.gz", false},
        {"..\\corpus\\bombs\\overlapping.zip", false},
        // A 2 MiB file and copies of it for its hard links.
        {"..\\corpus\\bombs\\links-1.tar.gz", true},
        {"..\\corpus\\bombs\\links-3.tar.gz", false},
        {"..\\corpus\\held\\files-500.tar.gz", true},
        {"..\\corpus\\held\\folders-15000.tar.gz", false},
        {"..\\corpus\\held\\files-15000.tar.gz", false},
    };
    std::set<std::string> expected;
    int index = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.source);
        std::string const destination = "out" + std::to_string(index++);
        EXPECT_EQ(extractor.extract_file(c.source, path(destination + "\\").c_str()), c.answer);
        EXPECT_EQ(GetLastError(), c.answer ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_DISK_FULL));
        if (c.answer) {
            expected.insert(destination);
        }
        EXPECT_EQ(files_in(folder), expected) << "a refused request leaves nothing";
    }
}

// Where the system can flush a file without waiting for the device, every
// file and folder is flushed so, and one full flush at the end commits them
// all: a full flush each would wait for the device thousands of times.
TEST_F(GatedExtraction, UnpackingWaitsForTheDeviceOnceAtTheEnd)
{
    (void)DeleteFileA("flush.log");
    control(L"EXEXTRA_TEST_FLUSH_LOG", L"flush.log");
    ASSERT_TRUE(extractor.extract_file("..\\corpus\\formats\\tar.tar.gz", path("out\\").c_str()));
    extractor.Terminate(10000);
    std::string log;
    ASSERT_TRUE(read_file("flush.log", log));
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(log.substr(start, end - start));
    }
    // The tree holds seven files in three folders of its own, and the
    // temporary folder that becomes the destination.
    size_t const files = static_cast<size_t>(std::count(lines.begin(), lines.end(), "unsynced file"));
    size_t const folders = static_cast<size_t>(std::count(lines.begin(), lines.end(), "unsynced folder"));
    EXPECT_EQ(files, 7u);
    EXPECT_EQ(folders, 3u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "full file"), 0) << log;
    auto const last_unsynced = std::find_if(lines.rbegin(), lines.rend(), [](std::string const& line) {
        return line.compare(0, 8, "unsynced") == 0;
    });
    EXPECT_NE(std::find(lines.rbegin(), last_unsynced, "full folder"), last_unsynced)
        << "no full flush after the last flush without the device:\n" << log;
    (void)DeleteFileA("flush.log");
}

// The lines of the worker's flush log, in order.
std::vector<std::string> log_lines(std::string const& name)
{
    std::string log;
    std::vector<std::string> lines;
    if (read_file(name, log)) {
        for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(log.substr(start, end - start));
        }
    }
    return lines;
}

// A file reaches the disk before its rename, and its new name after it:
// the folder that holds it is flushed once the rename is done.
TEST_F(GatedExtraction, TheFolderIsFlushedAfterTheRename)
{
    (void)DeleteFileA("file-flush.log");
    control(L"EXEXTRA_TEST_FLUSH_LOG", L"file-flush.log");
    write_file(path("source.gz"), gzip_of(text_of(1000)));
    ASSERT_TRUE(extractor.extract_file(path("source.gz").c_str(), path("out.txt").c_str()));
    extractor.Terminate(10000);
    std::vector<std::string> const lines = log_lines("file-flush.log");
    std::vector<std::string> const expected = {"full file", "rename", "full folder"};
    EXPECT_EQ(lines, expected);
    (void)DeleteFileA("file-flush.log");
}

// Where the deletion mark is refused at first, a request that fails asks
// for it once more, through the file's handle, before it lets go: no
// temporary file is left.
TEST_F(GatedExtraction, WithoutADeletionMarkNothingIsLeft)
{
    control(L"EXEXTRA_TEST_FAIL", L"mark-once");
    std::string broken = gzip_of(text_of(100000));
    broken[broken.size() / 2] ^= 0x10;
    write_file(path("broken.gz"), broken);
    std::set<std::string> const expected = files_in(folder);
    EXPECT_FALSE(extractor.extract_file(path("broken.gz").c_str(), path("broken.txt").c_str()));
    EXPECT_EQ(files_in(folder), expected);
}

// Writing reports progress: with every write taking half the reference
// worker's stall limit (60 s) on its clock, large outputs come through,
// one stream and one archive's entry.
TEST_F(GatedExtraction, WritingDataReportsProgress)
{
    control(L"EXEXTRA_TEST_WRITE_TIME", L"30000");
    write_file(path("large.gz"), gzip_of(std::string(32 * 1024 * 1024, 'z')));
    EXPECT_TRUE(extractor.extract_file(path("large.gz").c_str(), path("large.txt").c_str()));
    EXPECT_TRUE(extractor.extract_file("..\\corpus\\bombs\\zeros-64m.tar.gz", path("large\\").c_str()));
}

// A source that stops delivering ends the worker at its stall limit.
TEST_F(GatedExtraction, AStalledSourceEndsTheWorker)
{
    control(L"EXEXTRA_TEST_STALL_SOURCE", L"stalled.gz");
    write_file(path("prompt.gz"), gzip_of("prompt\n"));
    write_file(path("stalled.gz"), gzip_of("stalled\n"));
    ASSERT_TRUE(extractor.extract_file(path("prompt.gz").c_str(), path("prompt.txt").c_str()));
    ChildProcess worker(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE,
                                    find_process(L"Brindlecot.exe", GetCurrentProcessId())));
    ASSERT_NE(worker.get(), nullptr);
    std::set<std::string> const expected = files_in(folder);
    EXPECT_FALSE(extractor.extract_file(path("stalled.gz").c_str(), path("stalled.txt").c_str()));
    EXPECT_EQ(wait_for_exit(worker.get(), GENEROUS_MILLISECONDS), DWORD(WORKER_EXIT_STALLED));
    EXPECT_EQ(files_in(folder), expected) << "a stalled request leaves nothing";
}

// What others may do while the worker stands at its rename, and what the
// request then leaves: the file the worker wrote under the destination's
// name, or nothing of the worker's at all.
TEST_F(GatedExtraction, TheRenameTakesTheWorkersOwnFile)
{
    WorkerGate gate(L"rename");
    ASSERT_TRUE(gate.ready());
    control(L"EXEXTRA_TEST_RENAME_GATE", gate.name.c_str());
    write_file(path("source.gz"), gzip_of("new content\n"));
    struct Case {
        char const* name;
        std::function<void(std::string const& temporary)> meanwhile;
        bool answer;
        std::string destination; // what out.txt holds afterwards; empty: no out.txt
    };
    std::vector<Case> const cases = {
        {"a destination appears",
         [&](std::string const&) { write_file(path("out.txt"), "old content\n"); }, false, "old content\n"},
        {"someone puts a file under the temporary name",
         [&](std::string const& temporary) {
             write_file(path("planted"), "planted content\n");
             // Refused while the worker holds the file; whatever the system says,
             // the worker renames the file it wrote.
             (void)MoveFileExA(path("planted").c_str(), path(temporary).c_str(), MOVEFILE_REPLACE_EXISTING);
             (void)DeleteFileA(path("planted").c_str());
         },
         true, "new content\n"},
        {"the worker is killed",
         [&](std::string const&) {
             DWORD const worker_id = find_process(L"Brindlecot.exe", GetCurrentProcessId());
             ChildProcess worker(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, worker_id));
             ASSERT_NE(worker.get(), nullptr);
             ASSERT_TRUE(TerminateProcess(worker.get(), 9));
             (void)WaitForSingleObject(worker.get(), GENEROUS_MILLISECONDS);
         },
         false, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        (void)DeleteFileA(path("out.txt").c_str());
        bool answer = !c.answer;
        std::thread request([&] { answer = extractor.extract_file(path("source.gz").c_str(), path("out.txt").c_str()); });
        bool const reached = gate.wait_until_reached();
        std::set<std::string> const temporaries = temporaries_in(folder);
        if (reached && temporaries.size() == 1) {
            c.meanwhile(*temporaries.begin());
        }
        gate.open();
        request.join();
        ASSERT_TRUE(reached) << "the worker never reached its rename";
        ASSERT_EQ(temporaries.size(), 1u);

        EXPECT_EQ(answer, c.answer);
        std::string kept;
        EXPECT_EQ(read_file(path("out.txt"), kept), !c.destination.empty());
        EXPECT_EQ(kept, c.destination);
        EXPECT_TRUE(temporaries_in(folder).empty()) << "no temporary file left";
        gate.close();
    }
}

// A worker whose host is killed while it works ends at once, and what it
// was writing goes with it.
TEST_F(GatedExtraction, EndsAndLeavesNothingWhenItsHostIsKilledDuringAnExtraction)
{
    WorkerGate gate(L"rename");
    ASSERT_TRUE(gate.ready());
    control(L"EXEXTRA_TEST_RENAME_GATE", gate.name.c_str());
    write_file(path("source.gz"), gzip_of(text_of(100000)));
    std::set<std::string> const before = files_in(folder);
    std::wstring const command = L"busy_host.exe " + std::wstring(folder.begin(), folder.end()) + L"\\source.gz "
                                 + std::wstring(folder.begin(), folder.end()) + L"\\out.txt";
    ChildProcess host(start_program(command.c_str()));
    ASSERT_NE(host.get(), nullptr);
    // Held at its rename, the worker has written everything under its temporary name.
    ASSERT_TRUE(gate.wait_until_reached());
    ChildProcess worker(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE,
                                    find_process(L"Brindlecot.exe", GetProcessId(host.get()))));
    ASSERT_NE(worker.get(), nullptr);
    EXPECT_EQ(temporaries_in(folder).size(), 1u);
    ASSERT_TRUE(TerminateProcess(host.get(), 9));
    EXPECT_EQ(wait_for_exit(worker.get(), GENEROUS_MILLISECONDS), DWORD(WORKER_EXIT_HOST_ENDED));
    EXPECT_EQ(files_in(folder), before) << "the partial output is gone with its worker";
}

// The temporary folder of a worker that is killed half-way stays, under a
// name that says whose it was; the next worker to unpack beside it removes it.
TEST_F(GatedExtraction, AWorkerKilledWhileUnpackingLeavesNothingThatTheNextDoesNotRemove)
{
    WorkerGate gate(L"rename");
    ASSERT_TRUE(gate.ready());
    control(L"EXEXTRA_TEST_RENAME_GATE", gate.name.c_str());
    bool answer = true;
    std::thread request(
        [&] { answer = extractor.extract_file("..\\corpus\\formats\\tar.tar.gz", path("out\\").c_str()); });
    bool const reached = gate.wait_until_reached();
    std::set<std::string> const left = files_in(folder);
    if (reached) {
        ChildProcess worker(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                        find_process(L"Brindlecot.exe", GetCurrentProcessId())));
        EXPECT_TRUE(worker.get() != nullptr && TerminateProcess(worker.get(), 9));
        (void)WaitForSingleObject(worker.get(), GENEROUS_MILLISECONDS);
    }
    gate.open();
    request.join();
    ASSERT_TRUE(reached) << "the worker never reached its rename";
    EXPECT_FALSE(answer);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->front(), '~');
    EXPECT_EQ(files_in(folder), left) << "nothing under the destination's name";

    control(L"EXEXTRA_TEST_RENAME_GATE", nullptr);
    EXPECT_TRUE(extractor.extract_file("..\\corpus\\formats\\tar.tar.gz", path("second\\").c_str()));
    EXPECT_EQ(files_in(folder), (std::set<std::string>{"second"})) << "the dead worker's folder is gone";
}

// Names made the way the worker once made them, from its process id and a
// counter, taken by someone else before the worker's next request.
TEST_F(GatedExtraction, PlantedTemporaryNamesDoNotStopTheWork)
{
    write_file(path("source.gz"), gzip_of("content\n"));
    ASSERT_TRUE(extractor.extract_file(path("source.gz").c_str(), path("first.txt").c_str()));
    DWORD const worker_id = find_process(L"Brindlecot.exe", GetCurrentProcessId());
    ASSERT_NE(worker_id, 0u);
    std::set<std::string> expected = files_in(folder);
    for (unsigned counter = 0; counter < 64; ++counter) {
        char name[32];
        (void)std::snprintf(name, sizeof name, "~%08lX%04X.tmp", static_cast<unsigned long>(worker_id), counter);
        write_file(path(name), "planted");
        expected.insert(name);
    }
    EXPECT_TRUE(extractor.extract_file(path("source.gz").c_str(), path("second.txt").c_str()));
    expected.insert("second.txt");
    EXPECT_EQ(files_in(folder), expected);
}

// A system call that fails, or behaves as it does elsewhere, at one step of
// an extraction: the answer, and nothing left unless it is true.
TEST_F(GatedExtraction, FailuresOnTheWayAreAnsweredAsTheyMatter)
{
    struct Case {
        char const* name;
        wchar_t const* control;
        wchar_t const* value;
        bool answer;
        DWORD reason;
    };
    std::vector<Case> const cases = {
        {"the file's flush fails", L"EXEXTRA_TEST_FAIL", L"flush-file", false, ERROR_WRITE_FAULT},
        // The folder's flush commits the name where the file system can.
        {"the folder's flush fails", L"EXEXTRA_TEST_FAIL", L"flush-folder", true, ERROR_SUCCESS},
        {"a marked file cannot be renamed", L"EXEXTRA_TEST_FAIL", L"rename-marked", true, ERROR_SUCCESS},
        // Past the checks on its name, only the opened handle tells.
        {"a device behind an ordinary source path", L"EXEXTRA_TEST_DEVICE_SOURCE", L"device-behind.txt", false,
         EXEXTRA_ERROR_NOT_A_DISK_FILE},
        {"nothing goes wrong", L"EXEXTRA_TEST_FAIL", L"", true, ERROR_SUCCESS},
    };
    int index = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        control(L"EXEXTRA_TEST_FAIL", nullptr);
        control(L"EXEXTRA_TEST_DEVICE_SOURCE", nullptr);
        control(c.control, c.value);
        std::string const source = "device-behind.txt";
        std::string const destination = "out" + std::to_string(index++) + ".txt";
        write_file(path(source), "text\n");
        std::set<std::string> expected = files_in(folder);
        EXPECT_EQ(extractor.extract_file(path(source).c_str(), path(destination).c_str()), c.answer);
        EXPECT_EQ(GetLastError(), c.reason);
        std::string written;
        if (c.answer) {
            expected.insert(destination);
            EXPECT_TRUE(read_file(path(destination), written));
            EXPECT_EQ(written, "text\n");
        }
        EXPECT_EQ(files_in(folder), expected);
    }
}

// Windows refuses a path of MAX_PATH or more without the extended-length
// prefix; the worker adds it to every path that needs it.
TEST_F(GatedExtraction, LongPathsWorkWhereTheSystemLimitsThem)
{
    control(L"EXEXTRA_TEST_MAX_PATH", L"1");
    std::string const deep = long_folder(folder, 600);
    std::string const content = text_of(10000);
    write_file(path("short.gz"), gzip_of(content));
    ASSERT_TRUE(CopyFileW(extended(path("short.gz")).c_str(), extended(deep + "\\long.gz").c_str(), FALSE));
    struct Case {
        char const* name;
        std::string source;
        std::string destination;
    };
    std::vector<Case> const cases = {
        {"short paths", path("short.gz"), path("short.txt")},
        {"a long destination", path("short.gz"), deep + "\\out.txt"},
        {"a long source", deep + "\\long.gz", path("from-long.txt")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.destination.size(), 779u);
        EXPECT_TRUE(extractor.extract_file(c.source.c_str(), c.destination.c_str()));
        WIN32_FILE_ATTRIBUTE_DATA data;
        ASSERT_TRUE(GetFileAttributesExW(extended(c.destination).c_str(), GetFileExInfoStandard, &data));
        EXPECT_EQ(data.nFileSizeLow, content.size());
    }
}
