// Brindlecot.exe, the reference worker, through exextra.dll and on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include <exextra.h>

#include "serve.h"
#include "worker_host.h"

namespace {

std::string text_of(size_t size)
{
    std::string text;
    for (unsigned line = 0; text.size() < size; ++line) {
        text += "line " + std::to_string(line) + " of the sample\n";
    }
    text.resize(size);
    return text;
}

// Bytes that do not compress, so that they span many reads.
std::string noise_of(size_t size)
{
    std::string bytes(size, '\0');
    unsigned state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string gzip_of(std::string const& data)
{
    z_stream stream = {};
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    (void)deflateEnd(&stream);
    return out;
}

std::string zlib_of(std::string const& data)
{
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(&out[0]), &size,
                       reinterpret_cast<Bytef const*>(data.data()), data.size()),
              Z_OK);
    out.resize(size);
    return out;
}

void write_file(std::string const& path, std::string const& data)
{
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool read_file(std::string const& path, std::string& data)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

std::set<std::string> files_in(std::string const& folder)
{
    std::set<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        std::string const name = found.cFileName;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    } while (FindNextFileA(search, &found));
    (void)FindClose(search);
    return names;
}

// A folder of the test's own, empty, beside the test program.
class WorkerExtraction : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = std::string("work-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // What an earlier run left; a folder in it holds nothing.
        for (std::string const& name : files_in(folder)) {
            std::string const leftover = folder + "\\" + name;
            if (!DeleteFileA(leftover.c_str())) {
                (void)RemoveDirectoryA(leftover.c_str());
            }
        }
        (void)CreateDirectoryA(folder.c_str(), nullptr);
    }

    void TearDown() override { extractor.Terminate(10000); }

    std::string path(std::string const& name) const { return folder + "\\" + name; }

    std::string folder;
    ExExtra extractor;
};

struct Sample {
    char const* name;
    std::string source;
    std::string expected;
};

} // namespace

TEST_F(WorkerExtraction, GzipSourceIsDecompressed)
{
    std::string const large = noise_of(700 * 1024);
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
        std::string const destination = path("out" + std::to_string(index++) + ".txt");
        write_file(source, sample.source);
        ASSERT_TRUE(extractor.extract_file(source.c_str(), destination.c_str())) << sample.name;
        std::string written;
        ASSERT_TRUE(read_file(destination, written)) << sample.name;
        EXPECT_TRUE(written == sample.expected) << sample.name << ": " << written.size() << " bytes";
    }
}

TEST_F(WorkerExtraction, OtherSourceIsCopiedAsIs)
{
    std::string const large = noise_of(300 * 1024);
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

TEST_F(WorkerExtraction, FailedExtractionAnswersFalseAndLeavesNoFile)
{
    std::string const good = gzip_of(text_of(200 * 1024));
    std::string bad_checksum = good;
    bad_checksum[bad_checksum.size() - 6] ^= 0x55;
    std::string bad_length = good;
    bad_length[bad_length.size() - 1] ^= 0x01;
    struct Case {
        char const* name;
        bool exists;
        std::string source;
    };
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
    std::set<std::string> const before = files_in(folder);

    EXPECT_FALSE(extractor.extract_file(path("source.gz").c_str(), path("taken.txt").c_str()));
    EXPECT_FALSE(extractor.extract_file(path("source.gz").c_str(), path("folder").c_str()));
    EXPECT_FALSE(extractor.extract_file(path("source.gz").c_str(), path("source.gz").c_str()));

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
    EXPECT_TRUE(extractor.extract_file(path("source.txt").c_str(), path("out.txt").c_str()))
        << "the worker serves on after refusals";
}

TEST(ReferenceWorker, EndsWhenItsHostEndsWithoutTerminate)
{
    write_file("host-source.txt", "text");
    (void)DeleteFileA("host-out.txt");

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
    wchar_t command_line[] = L"host_without_terminate.exe host-source.txt host-out.txt";
    ASSERT_TRUE(CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup_info, &host));
    (void)CloseHandle(host.hThread);
    (void)CloseHandle(input_read);
    (void)CloseHandle(output_write);

    char text[32] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(output_read, text, sizeof text - 1, &read, nullptr));
    DWORD const worker_id = std::strtoul(text, nullptr, 10);
    ASSERT_NE(worker_id, 0u) << "the host found no worker: " << text;
    HANDLE worker = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, worker_id);
    ASSERT_NE(worker, nullptr);
    ASSERT_EQ(wait_for_exit(worker, 0), STILL_ACTIVE);

    (void)CloseHandle(input_write);
    ASSERT_EQ(wait_for_exit(host.hProcess, GENEROUS_MILLISECONDS), 0u) << "the host ended";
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
        std::wstring const command_line = std::wstring(L"Brindlecot.exe") + c.arguments;
        HANDLE worker = start_program(command_line.c_str());
        ASSERT_NE(worker, nullptr);
        EXPECT_EQ(wait_for_exit(worker, GENEROUS_MILLISECONDS), DWORD(c.exit_code))
            << "Brindlecot.exe" << ::testing::PrintToString(std::wstring(c.arguments));
        (void)CloseHandle(worker);
    }
}
