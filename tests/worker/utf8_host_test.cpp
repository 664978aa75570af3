// A host whose manifest makes UTF-8 its active code page, with the worker
// that reads its strings as UTF-8 beside it: names outside any single-byte
// code page arrive whole.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include <exextra.h>

#include "extraction_files.h"

namespace {

std::wstring wide(std::string const& utf8)
{
    std::wstring text(utf8.size(), L'\0');
    int const length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &text[0],
                                           static_cast<int>(text.size()));
    text.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return text;
}

} // namespace

TEST(Utf8Host, NamesOutsideTheSystemCodePageArriveWhole)
{
    ASSERT_EQ(GetACP(), UINT(CP_UTF8)) << "the manifest did not take";
    make_empty_folder("work-utf8");
    std::vector<std::string> const names = {
        "caf\xC3\xA9",                     // in the system's code page too, as other bytes
        "\xCE\xB1\xCE\xB2\xCE\xB3",        // Greek
        "\xE6\x97\xA5\xE6\x9C\xAC",        // Japanese
        "fox \xF0\x9F\xA6\x8A",            // outside the Basic Multilingual Plane
    };
    ExExtra extractor;
    for (std::string const& name : names) {
        SCOPED_TRACE(name);
        std::string const source = "work-utf8\\source-" + name + ".txt";
        std::string const destination = "work-utf8\\out-" + name + ".txt";
        HANDLE file = CreateFileW(wide(source).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file, name.data(), static_cast<DWORD>(name.size()), &written, nullptr));
        (void)CloseHandle(file);

        EXPECT_TRUE(extractor.extract_file(source.c_str(), destination.c_str()));
        WIN32_FILE_ATTRIBUTE_DATA data;
        ASSERT_TRUE(GetFileAttributesExW(wide(destination).c_str(), GetFileExInfoStandard, &data))
            << "no file under the name the host gave";
        EXPECT_EQ(data.nFileSizeLow, name.size());
    }
    EXPECT_EQ(files_in("work-utf8").size(), 2 * names.size()) << "no file under another name";
    extractor.Terminate(10000);
}
