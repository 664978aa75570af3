// The reference worker, through exextra.dll, on the corpus that
// make_corpus.py made at build time with Debian's own tools: each row a
// source, a destination, the answer, and what the destination must then
// hold, byte for byte; a false answer leaves nothing.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <exextra.h>

namespace {

char const CORPUS[] = "..\\corpus\\";

struct Row {
    std::string group;
    std::string name;
    std::string source;
    std::string destination;
    bool answer;
    std::string expected;
    std::string mtime;
};

std::vector<Row> read_rows()
{
    std::vector<Row> rows;
    std::ifstream file(std::string(CORPUS) + "rows.tsv", std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        std::string field;
        while (std::getline(stream, field, '\t')) {
            fields.push_back(field);
        }
        if (fields.size() == 7) {
            rows.push_back({fields[0], fields[1], fields[2], fields[3], fields[4] == "true", fields[5], fields[6]});
        }
    }
    return rows;
}

std::wstring wide(std::string const& utf8)
{
    std::wstring text(utf8.size() + 1, L'\0');
    int const length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &text[0], static_cast<int>(text.size()));
    text.resize(length > 0 ? static_cast<size_t>(length - 1) : 0);
    return text;
}

std::wstring corpus_path(std::string const& relative)
{
    std::wstring path = wide(CORPUS + relative);
    for (wchar_t& character : path) {
        if (character == L'/') {
            character = L'\\';
        }
    }
    return path;
}

// The full path in the extended-length form, for trees past MAX_PATH.
std::wstring extended(std::wstring const& path)
{
    wchar_t full[32768];
    DWORD const length = GetFullPathNameW(path.c_str(), 32768, full, nullptr);
    return length > 0 && length < 32768 ? L"\\\\?\\" + std::wstring(full, length) : path;
}

bool read_whole(std::wstring const& path, std::string& data)
{
    HANDLE file = CreateFileW(extended(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    data.clear();
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        data.append(buffer, read);
    }
    (void)CloseHandle(file);
    return true;
}

// Every file and folder below `folder`, by relative path; files with their bytes.
void list_tree(std::wstring const& folder, std::wstring const& prefix, std::map<std::wstring, std::string>& tree)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(extended(folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        std::wstring const name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        std::wstring const relative = prefix + name;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            tree[relative + L"\\"] = "";
            list_tree(folder + L"\\" + name, relative + L"\\", tree);
        } else {
            std::string data;
            EXPECT_TRUE(read_whole(folder + L"\\" + name, data)) << ::testing::PrintToString(relative);
            tree[relative] = data;
        }
    } while (FindNextFileW(search, &found));
    (void)FindClose(search);
}

std::vector<std::wstring> differences(std::map<std::wstring, std::string> const& expected,
                                      std::map<std::wstring, std::string> const& actual)
{
    std::vector<std::wstring> different;
    for (auto const& item : expected) {
        auto const found = actual.find(item.first);
        if (found == actual.end()) {
            different.push_back(L"missing " + item.first);
        } else if (found->second != item.second) {
            different.push_back(L"other bytes " + item.first);
        }
    }
    for (auto const& item : actual) {
        if (expected.count(item.first) == 0) {
            different.push_back(L"extra " + item.first);
        }
    }
    return different;
}

bool exists(std::wstring const& path)
{
    return GetFileAttributesW(extended(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

LONGLONG modification_seconds(std::wstring const& path)
{
    HANDLE file = CreateFileW(extended(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    FILETIME written = {};
    bool const known = file != INVALID_HANDLE_VALUE && GetFileTime(file, nullptr, nullptr, &written);
    if (file != INVALID_HANDLE_VALUE) {
        (void)CloseHandle(file);
    }
    ULONGLONG const ticks = (static_cast<ULONGLONG>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    return known ? static_cast<LONGLONG>(ticks / 10000000ULL) - 11644473600LL : -1;
}

class Corpus : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = L"work-" + wide(::testing::UnitTest::GetInstance()->current_test_info()->name());
        remove_tree(folder);
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    }

    void TearDown() override { extractor.Terminate(10000); }

    static void remove_tree(std::wstring const& path)
    {
        std::map<std::wstring, std::string> tree;
        list_tree(path, L"", tree);
        for (auto item = tree.rbegin(); item != tree.rend(); ++item) {
            std::wstring const full = extended(path + L"\\" + item->first);
            (void)(item->first.back() == L'\\' ? RemoveDirectoryW(full.c_str()) : DeleteFileW(full.c_str()));
        }
        (void)RemoveDirectoryW(path.c_str());
    }

    void check(Row const& row)
    {
        SCOPED_TRACE(row.name);
        std::wstring const source = corpus_path(row.source);
        ASSERT_TRUE(exists(source)) << "the corpus lacks " << row.source;
        std::wstring const destination = folder + L"\\" + wide(row.destination);
        // The work folder's name and the destinations are ASCII.
        std::string const first = CORPUS + row.source;
        std::string const second = std::string(folder.begin(), folder.end()) + "\\" + row.destination;
        EXPECT_EQ(extractor.extract_file(first.c_str(), second.c_str()), row.answer);

        std::wstring const target = destination.back() == L'/' ? destination.substr(0, destination.size() - 1)
                                                               : destination;
        if (!row.answer) {
            EXPECT_FALSE(exists(target)) << "a refused request left its destination";
        } else if (row.expected != "-") {
            std::map<std::wstring, std::string> expected;
            std::map<std::wstring, std::string> actual;
            if (row.destination.back() == '/') {
                list_tree(corpus_path(row.expected), L"", expected);
                list_tree(target, L"", actual);
            } else {
                std::string data;
                EXPECT_TRUE(read_whole(corpus_path(row.expected), data));
                expected[L"file"] = data;
                EXPECT_TRUE(read_whole(target, data));
                actual[L"file"] = data;
            }
            for (std::wstring const& difference : differences(expected, actual)) {
                ADD_FAILURE() << ::testing::PrintToString(difference);
            }
        }
        if (row.answer && row.mtime != "-") {
            size_t const at = row.mtime.find('@');
            std::wstring const entry = target + L"\\" + wide(row.mtime.substr(0, at));
            EXPECT_EQ(modification_seconds(entry), std::atoll(row.mtime.c_str() + at + 1));
        }
        // Nothing of the worker's own stays beside the destination.
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((folder + L"\\~*").c_str(), &found);
        EXPECT_EQ(search, INVALID_HANDLE_VALUE) << "a temporary file or folder was left";
        if (search != INVALID_HANDLE_VALUE) {
            (void)FindClose(search);
        }
    }

    void check_group(char const* group)
    {
        static std::vector<Row> const rows = read_rows();
        ASSERT_FALSE(rows.empty()) << "no rows in the corpus";
        int checked = 0;
        for (Row const& row : rows) {
            if (row.group == group) {
                check(row);
                ++checked;
            }
        }
        EXPECT_GT(checked, 0);
    }

    std::wstring folder;
    ExExtra extractor;
};

} // namespace

// Formats and compressions, compared with what went in.
TEST_F(Corpus, Formats)
{
    check_group("formats");
}

// libarchive's own rar files, compared with what Debian's bsdtar makes of them.
TEST_F(Corpus, Rar)
{
    check_group("rar");
}

// Single streams in a file's place and a folder's: good, flipped, cut, and
// what may follow their end.
TEST_F(Corpus, Streams)
{
    check_group("streams");
}

// What libarchive alone lets through; encryption, split sets, times.
TEST_F(Corpus, Rules)
{
    check_group("rules");
}

// What may follow an archive's end, from exactly where its reader stopped:
// zeros after tar and cpio, a zip's central directory, and nothing else.
TEST_F(Corpus, WhatFollowsTheEnd)
{
    check_group("ends");
}

// Entries that would land outside the folder, under another name, or over
// one another, each beside a control.
TEST_F(Corpus, HostileEntries)
{
    check_group("hostile");
}

// Names by each archive's own rules.
TEST_F(Corpus, Names)
{
    check_group("names");
}
