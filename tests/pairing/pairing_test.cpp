// A host of this build's architecture served by the reference worker of the
// other one: a 64-bit host with a 32-bit worker, or a 32-bit host with a
// 64-bit worker. The worker is copied in from the other build folder, named
// by EXEXTRA_PEER_WORKER.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>

#include "exextra.h"
#include "handle.h"
#include "process_snapshot.h"

namespace {

std::wstring program_folder()
{
    wchar_t path[MAX_PATH];
    DWORD const length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.rfind(L'\\'));
}

// The machine an executable's headers name, or 0 when it cannot be read.
WORD machine_of(std::wstring const& path)
{
    std::ifstream file(path.c_str(), std::ios::binary);
    IMAGE_DOS_HEADER dos = {};
    IMAGE_FILE_HEADER header = {};
    DWORD signature = 0;
    if (!file.read(reinterpret_cast<char*>(&dos), sizeof dos) || !file.seekg(dos.e_lfanew)
        || !file.read(reinterpret_cast<char*>(&signature), sizeof signature)
        || !file.read(reinterpret_cast<char*>(&header), sizeof header) || signature != IMAGE_NT_SIGNATURE) {
        return 0;
    }
    return header.Machine;
}

// The process id of this process's child named Brindlecot.exe, or 0.
DWORD find_worker()
{
    return find_process(L"Brindlecot.exe", GetCurrentProcessId());
}

std::string contents(char const* path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class Pairing : public testing::Test {
protected:
    void SetUp() override
    {
        wchar_t peer[MAX_PATH];
        DWORD const length = GetEnvironmentVariableW(L"EXEXTRA_PEER_WORKER", peer, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) {
            GTEST_SKIP() << "no build folder of the other architecture: configure with "
                            "-DEXEXTRA_PEER_BUILD_DIR=<that build folder> (tools/run-tests does)";
        }
        worker = program_folder() + L"\\Brindlecot.exe";
        ASSERT_TRUE(CopyFileW(peer, worker.c_str(), FALSE))
            << "the other architecture's worker was not built: " << testing::PrintToString(std::wstring(peer));
        std::ofstream(SOURCE, std::ios::binary) << "served across architectures\n";
        for (char const* destination : {FIRST, SECOND}) {
            (void)DeleteFileA(destination);
        }
    }

    static constexpr char const* SOURCE = "pairing-source.txt";
    static constexpr char const* FIRST = "pairing-first.txt";
    static constexpr char const* SECOND = "pairing-second.txt";
    std::wstring worker;
};

} // namespace

TEST_F(Pairing, HostIsServedByAWorkerOfTheOtherArchitecture)
{
#if defined(_WIN64)
    ASSERT_EQ(machine_of(worker), IMAGE_FILE_MACHINE_I386) << "a 64-bit host needs a 32-bit worker here";
#else
    ASSERT_EQ(machine_of(worker), IMAGE_FILE_MACHINE_AMD64) << "a 32-bit host needs a 64-bit worker here";
#endif
    ExExtra extractor;
    ASSERT_TRUE(extractor.extract_file(SOURCE, FIRST));
    DWORD const worker_id = find_worker();
    ASSERT_NE(worker_id, 0u);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, worker_id);
    ASSERT_NE(process, nullptr);

    EXPECT_TRUE(extractor.extract_file(SOURCE, SECOND));
    EXPECT_EQ(find_worker(), worker_id) << "the running worker served the second request";
    EXPECT_EQ(contents(FIRST), contents(SOURCE));
    EXPECT_EQ(contents(SECOND), contents(SOURCE));
    EXPECT_FALSE(extractor.extract_file("pairing-no-such-source.txt", "pairing-never.txt"));

    // Stopped through its stop event: exit code 0, not killed.
    extractor.Terminate(20000);
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    DWORD exit_code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(process, &exit_code));
    EXPECT_EQ(exit_code, 0u);
    close_handle(process, nullptr);
}
