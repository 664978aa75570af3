// Why Brindlecot.exe answered false, as the host's caller reads it after
// extract_file: one real input per reason, into a file and into a folder
// where both apply.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include <exextra.h>

#include "extraction_files.h"

namespace {

// The path is relative to the current directory, so the tests must be run from a folder that has
// corpus beside it.
std::string corpus(char const* relative)
{
    return std::string("..\\corpus\\") + relative;
}

// A zstd frame whose window, 2 GiB, is past what the worker may take.
std::string zstd_with_huge_window()
{
    // Magic; a descriptor with no content size and no checksum; a window
    // descriptor of exponent 21 (2^31 bytes); then a last raw block of 1 byte.
    std::string frame = {'\x28', '\xB5', '\x2F', '\xFD', '\x00', '\xA8'};
    // The explicit length 3 keeps the two zero bytes, where a plain C string would end. The block
    // header is little-endian: 0x09 is binary 1001, so bit 0 marks the last block, bits 1 and 2
    // give type 0 (raw), and the rest, 9 >> 3, gives the size of 1 byte, the "x".
    frame += std::string("\x09\x00\x00", 3) + "x";
    return frame;
}

// Googletest builds a new fixture for each test, so tests share neither a folder nor an extractor,
// while all requests within one test go through the same extractor.
class WorkerReasons : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Naming the folder after the running test keeps the files of one test out of another's
        // way.
        folder = std::string("work-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        make_empty_folder(folder);
        write_file(path("notes.txt"), "some notes\n");
        // A sound source: the cases about destinations use it, so that only the destination can be
        // the cause of their failure.
        write_file(path("notes.txt.gz"), gzip_of("some notes\n"));
        // This file and the folder "exists" below are the taken names for the two kinds of
        // destination.
        write_file(path("exists.txt"), "here already\n");
        (void)CreateDirectoryA(path("exists").c_str(), nullptr);
        (void)CreateDirectoryA(path("a-folder").c_str(), nullptr);
        write_file(path("huge-window.zst"), zstd_with_huge_window());
        // The length 9 keeps the zero byte inside the signature. Only the signature is real; the
        // 64 bytes after it are filler, so the case rests on the format being recognised, not on
        // its data.
        write_file(path("lzop.lzo"), std::string("\x89LZO\x00\r\n\x1a\n", 9) + std::string(64, 'x'));
    }

    // Googletest calls this even after a failed ASSERT in the test body, and before the extractor
    // member is destroyed.
    void TearDown() override { extractor.Terminate(10000); }

    // A trailing backslash in the name is kept, and it is what makes a destination a folder:
    // "out\\" asks for a folder, "out.txt" for a file.
    std::string path(std::string const& name) const { return folder + "\\" + name; }

    // The reason after one request, and that it left nothing.
    DWORD reason_of(std::string const& source, std::string const& destination)
    {
        // A marker that no case expects: if the request set no error, the marker would come back
        // and the comparison would fail, rather than pass on a code left by an earlier call.
        SetLastError(0xDEADBEEF);
        bool const answer = extractor.extract_file(source.c_str(), destination.c_str());
        // Read before the check below, since reporting a failure may itself change the thread's
        // last error.
        DWORD const reason = GetLastError();
        EXPECT_FALSE(answer);
        return reason;
    }

    std::string folder;
    ExExtra extractor;
};

} // namespace

TEST_F(WorkerReasons, EachFailureSaysWhy)
{
    // One source with the reason it must give, whichever kind of destination it is sent to.
    struct Case {
        char const* what;
        std::string source;
        // A file and a folder destination; an empty one is not tried.
        std::string file;
        std::string into_folder;
        DWORD reason;
    };
    // Most cases share the names out.txt and out, so they also depend on one another: a failed
    // request that left its output behind could make a later case answer ERROR_FILE_EXISTS instead
    // of its own reason.
    std::vector<Case> const cases = {
        // The source.
        {"a missing source", path("missing.gz"), path("out.txt"), path("out\\"), ERROR_FILE_NOT_FOUND},
        {"a source in a missing folder", path("nowhere\\a.gz"), path("out.txt"), path("out\\"), ERROR_PATH_NOT_FOUND},
        {"a folder as the source", path("a-folder"), path("out.txt"), path("out\\"), EXEXTRA_ERROR_NOT_A_DISK_FILE},
        {"a named pipe as the source", "\\\\.\\pipe\\exextra-none", path("out.txt"), path("out\\"), ERROR_INVALID_NAME},
        // The destination.
        {"an existing destination", path("notes.txt.gz"), path("exists.txt"), path("exists\\"), ERROR_FILE_EXISTS},
        {"a destination in a missing folder", path("notes.txt.gz"), path("nowhere\\out.txt"), path("nowhere\\out\\"),
         ERROR_PATH_NOT_FOUND},
        {"a stream as the destination", path("notes.txt.gz"), path("out.txt:hidden"), path("out:hidden\\"),
         ERROR_INVALID_NAME},
        {"a device as the destination", path("notes.txt.gz"), path("nul.txt"), path("con\\"), ERROR_INVALID_NAME},
        // The format.
        {"plain text into a folder", path("notes.txt"), "", path("out\\"), EXEXTRA_ERROR_UNKNOWN_FORMAT},
        {"an archive of many files into a file", corpus("formats\\zip-deflate.zip"), path("out.txt"), "",
         EXEXTRA_ERROR_NEEDS_FOLDER},
        {"a compression nothing here decodes", path("lzop.lzo"), path("out.txt"), path("out\\"),
         EXEXTRA_ERROR_UNSUPPORTED_METHOD},
        // The data.
        {"a flipped bit", corpus("streams\\notes.txt.gz.flipped"), path("out.txt"), path("out\\"),
         EXEXTRA_ERROR_DAMAGED},
        {"a check that fails, the data intact", corpus("streams\\notes.txt.xz.check"), path("out.txt"), path("out\\"),
         EXEXTRA_ERROR_DAMAGED},
        {"a cut stream", corpus("streams\\notes.txt.zst.cut"), path("out.txt"), path("out\\"), EXEXTRA_ERROR_DAMAGED},
        {"garbage after a stream", corpus("streams\\notes.txt.bz2.garbage"), path("out.txt"), path("out\\"),
         EXEXTRA_ERROR_DAMAGED},
        {"data after a tar's end", corpus("ends\\data-just-after.tgz"), "", path("out\\"), EXEXTRA_ERROR_DAMAGED},
        {"a tar cut inside a header", corpus("rules\\cut-header.tar"), "", path("out\\"), EXEXTRA_ERROR_DAMAGED},
        {"a tar header's checksum", corpus("rules\\bad-header.tar"), "", path("out\\"), EXEXTRA_ERROR_DAMAGED},
        {"a part of a split set", corpus("rules\\volume-2.tar"), "", path("out\\"), EXEXTRA_ERROR_DAMAGED},
        // An entry.
        {"an entry that climbs out", corpus("hostile\\refused-9.zip"), "", path("out\\"), EXEXTRA_ERROR_UNSAFE_NAME},
        {"an entry named as a device", corpus("hostile\\refused-18.tar"), "", path("out\\"), EXEXTRA_ERROR_UNSAFE_NAME},
        {"a hard link out of the folder", corpus("hostile\\types-4.tar"), "", path("out\\"), EXEXTRA_ERROR_UNSAFE_NAME},
        {"a name that is not UTF-8", corpus("names\\latin-1.a"), "", path("out\\"), EXEXTRA_ERROR_UNDECODABLE_NAME},
        {"a symbolic link", corpus("hostile\\types-0.tar"), "", path("out\\"), EXEXTRA_ERROR_SPECIAL_ENTRY},
        {"a FIFO", corpus("hostile\\types-6.tar"), "", path("out\\"), EXEXTRA_ERROR_SPECIAL_ENTRY},
        {"a hard link to nothing", corpus("hostile\\types-3.tar"), "", path("out\\"), EXEXTRA_ERROR_SPECIAL_ENTRY},
        {"a name twice", corpus("hostile\\types-7.tar"), "", path("out\\"), EXEXTRA_ERROR_DUPLICATE_ENTRY},
        {"two spellings of one folder", corpus("hostile\\types-9.tar"), "", path("out\\"),
         EXEXTRA_ERROR_DUPLICATE_ENTRY},
        {"an encrypted zip", corpus("rules\\encrypted.zip"), "", path("out\\"), EXEXTRA_ERROR_ENCRYPTED},
        {"an encrypted 7z", corpus("rules\\encrypted.7z"), "", path("out\\"), EXEXTRA_ERROR_ENCRYPTED},
        {"a method libarchive cannot decode", corpus("rules\\deflate64.zip"), "", path("out\\"),
         EXEXTRA_ERROR_UNSUPPORTED_METHOD},
        // The limits.
        {"a path past 32,000 characters", corpus("hostile\\too-long.tar"), "", path("out\\"),
         EXEXTRA_ERROR_ARCHIVE_LIMIT},
        {"a tree past the depth limit", corpus("held\\deep-1025.tar.gz"), "", path("out\\"),
         EXEXTRA_ERROR_ARCHIVE_LIMIT},
        {"a window past the memory the worker may take", path("huge-window.zst"), path("out.txt"), path("out\\"),
         ERROR_NOT_ENOUGH_MEMORY},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is tried first, then the folder. "A missing source" thus makes two requests,
        // "plain text into a folder" only one.
        for (std::string const& destination : {c.file, c.into_folder}) {
            if (destination.empty()) {
                continue;
            }
            SCOPED_TRACE(destination);
            // EXPECT rather than ASSERT, so that one wrong reason does not hide the cases after
            // it; the two traces name the case and the destination that failed.
            EXPECT_EQ(reason_of(c.source, destination), c.reason);
        }
    }
}

// A source that another program holds open without sharing it.
TEST_F(WorkerReasons, ASourceInUseSaysSo)
{
    // The share mode of 0 refuses every other open of the file until this handle is closed, even
    // one that only reads.
    HANDLE const held = CreateFileA(path("notes.txt.gz").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Without the hold the requests below would prove nothing, so the test stops here.
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(reason_of(path("notes.txt.gz"), path("out.txt")), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(reason_of(path("notes.txt.gz"), path("out\\")), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    (void)CloseHandle(held);
    // Set again so that the last check shows that success, too, sets the code, to ERROR_SUCCESS.
    SetLastError(0xDEADBEEF);
    // The same source and destination now work, which shows that the open handle was the only
    // obstacle and that the refused requests left no out.txt in the way.
    EXPECT_TRUE(extractor.extract_file(path("notes.txt.gz").c_str(), path("out.txt").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}
