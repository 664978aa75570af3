// Brindlecot.exe, the reference worker, through exextra.dll and on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include <exextra.h>

#include "extraction_files.h"
#include "serve.h"
#include "worker_host.h"

namespace {

// A folder of the test's own, empty, beside the test program.
class WorkerExtraction : public ::testing::Test {
protected:
    // Names the folder after the running test, so that two tests of this fixture never share
    // files: GzipSourceIsDecompressed works in work-GzipSourceIsDecompressed. The name is
    // relative, so it depends on the current directory.
    void SetUp() override
    {
        folder = std::string("work-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        make_empty_folder(folder);
    }

    // GoogleTest calls this even after an ASSERT_ has left the test body early, so a failed test
    // still reaches Terminate.
    void TearDown() override { extractor.Terminate(10000); }

    // Joins with one backslash and checks nothing. An empty name gives the folder with a trailing
    // backslash, which InputCases uses as a source that is a folder.
    std::string path(std::string const& name) const { return folder + "\\" + name; }

    std::string folder;
    // GoogleTest builds a new fixture for each test, so each has its own extractor. Within a test
    // all requests share it, so a later row also shows that an earlier one did not spoil it.
    ExExtra extractor;
};

// One request that must succeed: the bytes of the source file and those the destination must then
// hold. The strings carry binary data, zeros included; the name only labels failures.
struct Sample {
    char const* name;
    std::string source;
    std::string expected;
};

} // namespace

TEST_F(WorkerExtraction, GzipSourceIsDecompressed)
{
    // Made once and kept, since the same bytes are needed both as input and as the expected
    // result.
    std::string const large = noise_of(700 * 1024);
    // The empty row is a complete gzip member with no content, not a file of no bytes. The row
    // with two members expects their contents joined, as the gzip format has it.
    std::vector<Sample> const samples = {
        {"short text", gzip_of("hello\n"), "hello\n"},
        {"empty", gzip_of(""), ""},
        {"text over many reads", gzip_of(text_of(3 * 1024 * 1024)), text_of(3 * 1024 * 1024)},
        {"incompressible", gzip_of(large), large},
        {"two members", gzip_of("first part\n") + gzip_of("second part\n"), "first part\nsecond part\n"},
    };
    int index = 0;
    for (Sample const& sample : samples) {
        std::string const source = path("source" + std::to_string(index) + ".gz");
        // The index moves on only here, so source and destination share a number (source0.gz,
        // out0.txt). Each row needs a fresh destination, because an existing one is refused.
        std::string const destination = path("out" + std::to_string(index++) + ".txt");
        write_file(source, sample.source);
        ASSERT_TRUE(extractor.extract_file(source.c_str(), destination.c_str())) << sample.name;
        std::string written;
        ASSERT_TRUE(read_file(destination, written)) << sample.name;
        // Compared inside EXPECT_TRUE so that a mismatch prints a size, not megabytes of content.
        EXPECT_TRUE(written == sample.expected) << sample.name << ": " << written.size() << " bytes";
    }
}

TEST_F(WorkerExtraction, OtherSourceIsCopiedAsIs)
{
    std::string const large = noise_of(300 * 1024);
    // Gzip data starts with 1F 8B. The rows stop just short of that: one byte alone, 8A in place
    // of 8B, and a zlib stream, which is deflate data without the gzip header and so must come out
    // still compressed.
    std::vector<Sample> const samples = {
        {"empty", "", ""},
        {"text", "plain text\r\n", "plain text\r\n"},
        {"first magic byte only", "\x1F", "\x1F"},
        {"first magic byte, then other", "\x1F\x8A\x08", "\x1F\x8A\x08"},
        {"zlib data", zlib_of("not gzip"), zlib_of("not gzip")},
        {"binary over many reads", large, large},
    };
    int index = 0;
    for (Sample const& sample : samples) {
        std::string const source = path("source" + std::to_string(index) + ".bin");
        std::string const destination = path("out" + std::to_string(index++) + ".bin");
        write_file(source, sample.source);
        ASSERT_TRUE(extractor.extract_file(source.c_str(), destination.c_str())) << sample.name;
        std::string written;
        ASSERT_TRUE(read_file(destination, written)) << sample.name;
        EXPECT_TRUE(written == sample.expected) << sample.name;
    }
}

// All rows share one folder, so anything a failed request leaves behind, under whatever name,
// shows up in the listing after it.
TEST_F(WorkerExtraction, FailedExtractionAnswersFalseAndLeavesNoFile)
{
    std::string const good = gzip_of(text_of(200 * 1024));
    std::string bad_checksum = good;
    // A gzip member ends with four bytes of checksum and four of length. The sixth byte from the
    // end lies in the checksum, and an exclusive-or with a nonzero value is sure to change it.
    bad_checksum[bad_checksum.size() - 6] ^= 0x55;
    std::string bad_length = good;
    // The last byte is the highest of the little-endian length, so flipping its lowest bit puts
    // the stated length off by 16777216 while data and checksum stay right.
    bad_length[bad_length.size() - 1] ^= 0x01;
    struct Case {
        char const* name;
        bool exists;
        std::string source;
    };
    // Several of these faults lie at the very end of the source, after all the content has been
    // decoded, so output may already exist when they are found. Cutting four bytes removes the
    // length but leaves the checksum.
    std::vector<Case> const cases = {
        {"magic bytes only", true, "\x1F\x8B"},
        {"garbage after the magic bytes", true, "\x1F\x8B" + noise_of(1000)},
        {"cut in the middle", true, good.substr(0, good.size() / 2)},
        {"cut before the trailer", true, good.substr(0, good.size() - 4)},
        {"wrong checksum", true, bad_checksum},
        {"wrong length", true, bad_length},
        {"garbage after a member", true, good + "trailing"},
        {"missing source", false, ""},
    };
    // The names that may be in the folder, growing with each source written. The row without a
    // source adds none, so source7.gz must not appear either.
    std::set<std::string> sources;
    int index = 0;
    for (Case const& c : cases) {
        std::string const name = "source" + std::to_string(index) + ".gz";
        std::string const destination = path("out" + std::to_string(index++) + ".txt");
        if (c.exists) {
            write_file(path(name), c.source);
            sources.insert(name);
        }
        EXPECT_FALSE(extractor.extract_file(path(name).c_str(), destination.c_str())) << c.name;
        EXPECT_EQ(files_in(folder), sources) << c.name << ": only the sources remain";
    }
}

TEST_F(WorkerExtraction, ExistingDestinationIsNeverOverwritten)
{
    write_file(path("source.gz"), gzip_of("new content\n"));
    write_file(path("taken.txt"), "old content\n");
    ASSERT_TRUE(CreateDirectoryA(path("folder").c_str(), nullptr));
    // Taken after the folder is created and before the first request, so that any difference later
    // comes from the requests.
    std::set<std::string> const before = files_in(folder);

    EXPECT_FALSE(extractor.extract_file(path("source.gz").c_str(), path("taken.txt").c_str()));
    EXPECT_FALSE(extractor.extract_file(path("source.gz").c_str(), path("folder").c_str()));
    // Source and destination are the same file here, which exists and so is refused like any
    // other.
    EXPECT_FALSE(extractor.extract_file(path("source.gz").c_str(), path("source.gz").c_str()));

    // The list of names alone would not show a file that was emptied or rewritten in place, so the
    // content is read back too.
    std::string kept;
    ASSERT_TRUE(read_file(path("taken.txt"), kept));
    EXPECT_EQ(kept, "old content\n");
    EXPECT_EQ(files_in(folder), before);
    EXPECT_TRUE(files_in(path("folder")).empty());
}

TEST_F(WorkerExtraction, EmptyPathAnswersFalse)
{
    write_file(path("source.txt"), "text");
    EXPECT_FALSE(extractor.extract_file("", path("out.txt").c_str()));
    EXPECT_FALSE(extractor.extract_file(path("source.txt").c_str(), ""));
    // The control for both refusals, on the same extractor. It also needs out.txt to be absent
    // still, so the first refusal must not have created it.
    EXPECT_TRUE(extractor.extract_file(path("source.txt").c_str(), path("out.txt").c_str()))
        << "the worker serves on after refusals";
}

TEST_F(WorkerExtraction, InputCases)
{
    std::string const text = text_of(100 * 1024);
    std::string const gzip = gzip_of(text);
    std::string const padding(300 * 1024, '\0');
    // The path returned must start with the test's folder and a backslash: the last row cuts that
    // prefix off, and path() puts it back.
    std::string const deep = long_folder(folder, 600);
    // One request and its expected answer. With an empty source, source_bytes are written to a new
    // file; otherwise source is passed on as it stands. The destination is always taken relative
    // to the test's folder.
    struct Case {
        char const* name;
        std::string source_bytes;
        std::string source; // a path, when not a file written from source_bytes
        std::string destination;
        bool answer;
    };
    // Signatures with zero bytes need the explicit length, or the string would end at the first
    // zero. The xz literal is split after \xFD because the 7 that follows is a hex digit and would
    // join the escape.
    std::vector<Case> const cases = {
        // Compressed data that does not decode is refused, not copied.
        {"bzip2", "BZh91AY&SY" + noise_of(100), "", "out.bz", false},
        {"xz", std::string("\xFD" "7zXZ\0\0", 7) + noise_of(100), "", "out.xz", false},
        {"zstd", "\x28\xB5\x2F\xFD" + noise_of(100), "", "out.zst", false},
        {"zip", "PK\x03\x04" + noise_of(100), "", "out.zip", false},
        {"7z", "7z\xBC\xAF\x27\x1C" + noise_of(100), "", "out.7z", false},
        {"lz4", "\x04\x22\x4D\x18\x64" + noise_of(100), "", "out.lz4", false},
        {"compress", "\x1F\x9D\x90" + noise_of(100), "", "out.Z", false},
        {"old gzip", "\x1F\x9E" + noise_of(100), "", "out.z", false},
        {"lzip", std::string("LZIP\x01\x0C", 6) + noise_of(100), "", "out.lz", false},
        // Text that starts like a signature, but not with all of it.
        {"text that starts like bzip2", "BZh, then text", "", "out.txt", true},
        {"text that starts like bzip2 with a block size", "BZh9 is the block size of bzip2", "", "bz.txt", true},
        {"text that starts like lzip", "LZIP notes: version 1", "", "lz.txt", true},
        {"text that starts like rar", "Rar! is a format", "", "rar.txt", true},
        // Zeros after the last member, as gzip -d takes them; nothing else.
        {"gzip with zero padding", gzip + std::string(1000, '\0'), "", "padded.txt", true},
        {"gzip with padding over chunks", gzip + padding, "", "padded-long.txt", true},
        {"gzip with zeros, then data", gzip + std::string(1000, '\0') + "x", "", "padded-bad.txt", false},
        // Only regular disk files are sources.
        {"folder as source", "", path(""), "from-folder.txt", false},
        {"console as source", "", "CONIN$", "from-console.txt", false},
        {"device as source", "", "NUL", "from-nul.txt", false},
        // The destination must name a file.
        {"stream", gzip, "", "out.txt:hidden", false},
        {"device", gzip, "", "NUL", false},
        {"device with extension", gzip, "", "nul.txt", false},
        {"serial port", gzip, "", "COM1", false},
        // Any path the interface allows, past MAX_PATH.
        {"long destination", gzip, "", deep.substr(folder.size() + 1) + "\\out.txt", true},
    };
    // Grows with the rows and is never reset, so each listing also checks that earlier files are
    // still there and that a refused request added nothing.
    std::set<std::string> expected_files;
    int index = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = c.source;
        if (source.empty()) {
            std::string const name = "source" + std::to_string(index++);
            write_file(path(name), c.source_bytes);
            expected_files.insert(name);
            source = path(name);
        }
        // The device rows thus reach the worker as a name behind a folder, such as
        // work-InputCases\NUL, not as a bare device name.
        std::string const destination = path(c.destination);
        ASSERT_LE(destination.size(), 779u);
        EXPECT_EQ(extractor.extract_file(source.c_str(), destination.c_str()), c.answer);
        // A destination without a backslash lies directly in the folder, so it is listed and read
        // back. The long one lies deeper and is checked below by its size alone.
        if (c.answer && c.destination.find('\\') == std::string::npos) {
            expected_files.insert(c.destination);
            std::string written;
            ASSERT_TRUE(read_file(destination, written));
            // Decompressed rows yield the text and copied rows their own bytes; the one comparison
            // takes either.
            EXPECT_TRUE(written == text || written == c.source_bytes) << written.size() << " bytes";
        } else if (c.answer) {
            WIN32_FILE_ATTRIBUTE_DATA data;
            ASSERT_TRUE(GetFileAttributesExW(extended(destination).c_str(), GetFileExInfoStandard, &data));
            EXPECT_EQ(data.nFileSizeLow, text.size());
        }
        std::set<std::string> present = files_in(folder);
        // The top of the long path was made before the first request, so it is not something a
        // request left.
        present.erase(LONG_NAME);
        EXPECT_EQ(present, expected_files) << "what the request left";
    }
}

// A pipe's server would see the worker connect, with the host's identity.
TEST_F(WorkerExtraction, NamedPipeSourceIsRefusedWithoutOpeningIt)
{
    // Outbound, so a client that opens the pipe for reading could connect. PIPE_NOWAIT makes
    // ConnectNamedPipe return at once; a blocking pipe would hang the test in the very case it
    // hopes for, when nobody connects.
    HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\exextra-test-source", PIPE_ACCESS_OUTBOUND,
                                   PIPE_TYPE_BYTE | PIPE_NOWAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    // Without a live pipe every refusal below would prove nothing.
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // Different spellings that lead to the same pipe: the device prefixes, the system's global
    // root, and the share syntax with this machine as server.
    for (char const* source : {"\\\\.\\pipe\\exextra-test-source", "\\\\?\\pipe\\exextra-test-source",
                               "\\\\?\\GLOBALROOT\\Device\\NamedPipe\\exextra-test-source",
                               "\\\\localhost\\pipe\\exextra-test-source",
                               "\\\\?\\UNC\\localhost\\pipe\\exextra-test-source"}) {
        EXPECT_FALSE(extractor.extract_file(source, path("out.txt").c_str())) << source;
        // A client that had connected would be seen here.
        EXPECT_FALSE(ConnectNamedPipe(pipe, nullptr)) << source;
        // ERROR_PIPE_LISTENING means that no client has come. One that had connected, even if it
        // closed again at once, would give another error. The error must be read before any other
        // system call can replace it.
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_LISTENING)) << source;
        EXPECT_TRUE(files_in(folder).empty()) << source;
    }
    (void)CloseHandle(pipe);
}

// Starts a host that stays alive until its input closes, learns the worker's id from its output,
// closes that input, and then times how long the worker outlives the host.
TEST(ReferenceWorker, EndsWhenItsHostEndsWithoutTerminate)
{
    write_file("host-source.txt", "text");
    (void)DeleteFileA("host-out.txt");

    // Makes all four pipe ends inheritable; the test's own two are taken back below. If the host
    // inherited the write end of its own input, closing it here would never give the host an end
    // of file.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE input_read = nullptr;
    HANDLE input_write = nullptr;
    HANDLE output_read = nullptr;
    HANDLE output_write = nullptr;
    ASSERT_TRUE(CreatePipe(&input_read, &input_write, &inherit, 0));
    ASSERT_TRUE(CreatePipe(&output_read, &output_write, &inherit, 0));
    (void)SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);
    (void)SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup_info = {};
    startup_info.cb = sizeof startup_info;
    startup_info.dwFlags = STARTF_USESTDHANDLES;
    startup_info.hStdInput = input_read;
    startup_info.hStdOutput = output_write;
    startup_info.hStdError = output_write;
    PROCESS_INFORMATION host = {};
    // An array and not a pointer to a literal, because CreateProcessW may write to the command
    // line it is given.
    wchar_t command_line[] = L"host_without_terminate.exe host-source.txt host-out.txt";
    ASSERT_TRUE(CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup_info, &host));
    (void)CloseHandle(host.hThread);
    (void)CloseHandle(input_read);
    (void)CloseHandle(output_write);

    // Zeroed, and read with one byte to spare, so the text is always terminated for strtoul.
    char text[32] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(output_read, text, sizeof text - 1, &read, nullptr));
    DWORD const worker_id = std::strtoul(text, nullptr, 10);
    ASSERT_NE(worker_id, 0u) << "the host found no worker: " << text;
    // Opened while the host still keeps the worker alive. The handle keeps the exit code readable
    // after the worker ends and its id from being given to another process.
    HANDLE worker = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, worker_id);
    ASSERT_NE(worker, nullptr);
    // A wait of zero only asks. A worker that had already ended would say nothing about how it
    // reacts to the host's end.
    ASSERT_EQ(wait_for_exit(worker, 0), STILL_ACTIVE);

    (void)CloseHandle(input_write);
    ASSERT_EQ(wait_for_exit(host.hProcess, GENEROUS_MILLISECONDS), 0u) << "the host ended";
    // Read after the wait has seen the host's end, so the time reported can come out slightly
    // shorter than the real delay, never longer.
    auto const host_ended = std::chrono::steady_clock::now();
    DWORD const exit_code = wait_for_exit(worker, GENEROUS_MILLISECONDS);
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - host_ended);
    ::testing::Test::RecordProperty("worker_exit_after_host_ms", static_cast<int>(took.count()));
    std::printf("the worker ended %lld ms after its host\n", static_cast<long long>(took.count()));
    // Either sign of the host's end may come first: the host handle or the broken pipe.
    EXPECT_TRUE(exit_code == DWORD(WORKER_EXIT_HOST_ENDED) || exit_code == DWORD(WORKER_EXIT_PIPE_BROKEN))
        << "exit code " << exit_code;

    (void)CloseHandle(worker);
    (void)CloseHandle(host.hProcess);
    (void)CloseHandle(output_read);
}

TEST(ReferenceWorker, GarbageOnItsCommandLineEndsItAtOnce)
{
    struct Case {
        wchar_t const* arguments;
        int exit_code;
    };
    // The accepted form is five groups of eight upper-case hex digits. The rows with 0x, G and a
    // minus sign keep eight characters in the group, so a check of length alone would not refuse
    // them.
    std::vector<Case> const cases = {
        {L"", WORKER_EXIT_BAD_COMMAND_LINE},
        {L" 000001A4 000001B0 000001C8 000001CC", WORKER_EXIT_BAD_COMMAND_LINE},
        {L" 000001A4 000001B0 000001C8 000001CC 000001B8 000001BC", WORKER_EXIT_BAD_COMMAND_LINE},
        {L" 000001a4 000001B0 000001C8 000001CC 000001B8", WORKER_EXIT_BAD_COMMAND_LINE},
        {L" 00001A4 000001B0 000001C8 000001CC 000001B8", WORKER_EXIT_BAD_COMMAND_LINE},
        {L" 0000001A4 000001B0 000001C8 000001CC 000001B8", WORKER_EXIT_BAD_COMMAND_LINE},
        {L" 0x0001A4 000001B0 000001C8 000001CC 000001B8", WORKER_EXIT_BAD_COMMAND_LINE},
        {L" 000001G4 000001B0 000001C8 000001CC 000001B8", WORKER_EXIT_BAD_COMMAND_LINE},
        {L" -00001A4 000001B0 000001C8 000001CC 000001B8", WORKER_EXIT_BAD_COMMAND_LINE},
        {L" --help", WORKER_EXIT_BAD_COMMAND_LINE},
        // Well formed, but naming nothing this worker holds.
        {L" 00000000 00000000 00000000 00000000 00000000", WORKER_EXIT_INVALID_HANDLE},
        {L" FFFFFFF0 FFFFFFF0 FFFFFFF0 FFFFFFF0 FFFFFFF0", WORKER_EXIT_INVALID_HANDLE},
    };
    for (Case const& c : cases) {
        // Each non-empty argument string brings its own leading space, so the name and the
        // arguments can simply be joined.
        std::wstring const command_line = std::wstring(L"Brindlecot.exe") + c.arguments;
        HANDLE worker = start_program(command_line.c_str());
        ASSERT_NE(worker, nullptr);
        // The exact code matters: it tells a command line that was refused while being parsed from
        // one that parsed but named unusable handles.
        EXPECT_EQ(wait_for_exit(worker, GENEROUS_MILLISECONDS), DWORD(c.exit_code))
            << "Brindlecot.exe" << ::testing::PrintToString(std::wstring(c.arguments));
        (void)CloseHandle(worker);
    }
}
