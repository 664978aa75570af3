// The reference worker's code with its volume and its final rename in the
// test's hands (see gated_worker.cpp), through exextra.dll.
#include <gtest/gtest.h>

#include <windows.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <exextra.h>

#include "extraction_files.h"

namespace {

class GatedExtraction : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = std::string("work-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        make_empty_folder(folder);
    }

    void TearDown() override
    {
        extractor.Terminate(10000);
        (void)SetEnvironmentVariableW(L"EXEXTRA_TEST_VOLUME", nullptr);
        (void)SetEnvironmentVariableW(L"EXEXTRA_TEST_RENAME_GATE", nullptr);
    }

    std::string path(std::string const& name) const { return folder + "\\" + name; }

    std::string folder;
    ExExtra extractor;
};

} // namespace

TEST_F(GatedExtraction, OutputStopsAtTheVolumesReserve)
{
    // 32 MiB with 8 MiB free: the reserve is 5% of the volume, 1.6 MiB.
    ASSERT_TRUE(SetEnvironmentVariableW(L"EXEXTRA_TEST_VOLUME", L"33554432:8388608"));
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
        if (c.answer) {
            expected.insert(destination);
        }
        EXPECT_EQ(files_in(folder), expected) << "a refused extraction leaves nothing";
    }
}

TEST_F(GatedExtraction, DestinationThatAppearsDuringTheWorkIsKept)
{
    std::wstring const gate = L"exextra-test-gate-" + std::to_wstring(GetCurrentProcessId());
    HANDLE reached = CreateEventW(nullptr, TRUE, FALSE, (gate + L"-reached").c_str());
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (gate + L"-go").c_str());
    ASSERT_NE(reached, nullptr);
    ASSERT_NE(go, nullptr);
    ASSERT_TRUE(SetEnvironmentVariableW(L"EXEXTRA_TEST_RENAME_GATE", gate.c_str()));
    write_file(path("source.gz"), gzip_of("new content\n"));

    bool answer = true;
    std::thread request([&] { answer = extractor.extract_file(path("source.gz").c_str(), path("out.txt").c_str()); });
    bool const gated = WaitForSingleObject(reached, 60000) == WAIT_OBJECT_0;
    if (gated) {
        write_file(path("out.txt"), "old content\n");
    }
    (void)SetEvent(go);
    request.join();
    ASSERT_TRUE(gated) << "the worker never reached its rename";

    EXPECT_FALSE(answer);
    std::string kept;
    ASSERT_TRUE(read_file(path("out.txt"), kept));
    EXPECT_EQ(kept, "old content\n");
    EXPECT_EQ(files_in(folder), (std::set<std::string>{"source.gz", "out.txt"})) << "no temporary file left";
    (void)CloseHandle(reached);
    (void)CloseHandle(go);
}
