// Files and folders as the archive fuzzer handles them: whole reads and
// writes, listings, and removal that never goes through a link.
#ifndef EXEXTRA_BENCH_FUZZ_FILES_H
#define EXEXTRA_BENCH_FUZZ_FILES_H

#include <windows.h>

#include <string>
#include <vector>

std::wstring widen(std::string const& utf8);
std::string utf8_of(std::wstring const& text);
// In the system's code page, as the reference worker decodes requests.
std::string in_code_page(std::wstring const& text);

// The extended-length form of a path, for trees past MAX_PATH.
std::wstring extended(std::wstring const& path);

bool read_whole_file(std::wstring const& path, std::string& data);
bool write_whole_file(std::wstring const& path, std::string const& data);

struct FolderEntry {
    std::wstring name;
    DWORD attributes;
};

// What `folder` holds, "." and ".." aside; false when it cannot be listed.
bool list_folder(std::wstring const& folder, std::vector<FolderEntry>& entries);

bool is_link(DWORD attributes);

struct TreeEntry {
    std::wstring path;
    DWORD attributes;
};

// Every entry below `folder`, each folder before what it holds, links not
// entered; false when a folder could not be listed.
bool list_tree(std::wstring const& folder, std::vector<TreeEntry>& entries);

// Removes `path`, a file or a folder tree, as the listing shows it. A link
// (a reparse point) is neither followed nor removed: under Wine deleting one
// deletes its target. False when anything stays; `links` counts the links met.
bool remove_tree(std::wstring const& path, unsigned& links);

#endif
