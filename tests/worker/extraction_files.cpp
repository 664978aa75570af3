/*
 * Builds sample data in memory, packs it with zlib, and reads, writes, lists and clears the files
 * and folders the extraction tests work on. The generators use no outside randomness, so a given
 * size yields the same bytes in every run. Relative paths resolve against the current directory;
 * where a path may outgrow MAX_PATH, extended() turns it into a prefixed wide one first, as the
 * clearing and long-folder helpers do.
 */
#include "extraction_files.h"

#include <windows.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <zlib.h>

#include "links.h"

std::string text_of(size_t size)
{
    std::string text;
    for (unsigned line = 0; text.size() < size; ++line) {
        text += "line " + std::to_string(line) + " of the sample\n";
    }
    // The loop adds whole lines and may overshoot, so the last line can be cut short.
    text.resize(size);
    return text;
}

std::string noise_of(size_t size)
{
    std::string bytes(size, '\0');
    unsigned state = 12345;
    for (char& byte : bytes) {
        // Unsigned arithmetic wraps, as this generator needs; the top byte is taken because the
        // low bits repeat after short periods.
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string gzip_of(std::string const& data)
{
    // Adding 16 to the window bits, 15, makes zlib write a gzip header and trailer instead of its
    // own.
    z_stream stream = {};
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Room for the worst case lets a single deflate call with Z_FINISH reach the end.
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
    // Holds the buffer's capacity going into compress, and the packed length coming out.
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
    // A folder that cannot be searched gives the same empty set as an empty one.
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

namespace {

// Everything below `path` (extended-length form), deepest first.
void remove_below(std::wstring const& path)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        std::wstring const name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        std::wstring const full = path + L"\\" + name;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            // RemoveDirectoryW takes only empty folders, so the contents go first.
            remove_below(full);
            (void)RemoveDirectoryW(full.c_str());
        } else {
            (void)DeleteFileW(full.c_str());
        }
    } while (FindNextFileW(search, &found));
    (void)FindClose(search);
}

} // namespace

void make_empty_folder(std::string const& folder)
{
    // A test may leave links, which an ordinary walk would follow.
    if (running_under_wine()) {
        remove_without_following(extended(folder));
    } else {
        remove_below(extended(folder));
    }
    (void)CreateDirectoryA(folder.c_str(), nullptr);
}

std::string const LONG_NAME(200, 'd');

std::wstring extended(std::string const& relative)
{
    wchar_t current[1024];
    (void)GetCurrentDirectoryW(1024, current);
    // The prefix switches off path normalisation, so `relative` needs backslashes and no "." or
    // ".." parts.
    return std::wstring(L"\\\\?\\") + current + L"\\" + std::wstring(relative.begin(), relative.end());
}

std::string long_folder(std::string const& folder, size_t length)
{
    std::string path = folder;
    // With a 6-character `folder` and `length` 300, the path grows to 207, then 408: two folders.
    while (path.size() < length) {
        path += "\\" + LONG_NAME;
        EXPECT_TRUE(CreateDirectoryW(extended(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    }
    (void)DeleteFileW(extended(path + "\\out.txt").c_str());
    return path;
}
