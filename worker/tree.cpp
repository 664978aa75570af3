/*
 * Deletes whole folder trees, and the entries in a folder that ended workers left behind. The
 * leftover scan chooses by name, then hands real folders to the tree walk and files and links to
 * the single-entry removal. The walk keeps one open search per nested folder on a stack, while all
 * levels share one path string and one find record. A failed removal does not stop either pass.
 */
#include "tree.h"

#include <windows.h>

#include <vector>

#include "temporary_name.h"

namespace {

bool is_dot_name(wchar_t const* name)
{
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

bool remove_entry(std::wstring const& path, DWORD attributes)
{
    // A read-only file refuses deletion until the attribute goes.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        (void)SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    // A link to a folder carries the directory attribute too; RemoveDirectoryW then takes away the
    // link and leaves its target alone.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return RemoveDirectoryW(path.c_str()) != 0;
    }
    return DeleteFileW(path.c_str()) != 0;
}

struct Level {
    HANDLE search;
    size_t length; // of the folder's path, without the separator
};

} // namespace

// Depth first, with a stack of its own: a tree may be as deep as a path is long.
bool remove_tree(std::wstring const& root)
{
    bool removed_all = true;
    std::wstring path = root;
    std::vector<Level> levels;
    WIN32_FIND_DATAW found;
    auto enter = [&](std::wstring const& folder) {
        HANDLE const search = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found,
                                               FindExSearchNameMatch, nullptr, 0);
        // Pushed even when the search failed, so that the loop still tries to remove the folder
        // and then returns to its parent.
        levels.push_back({search, folder.size()});
        return search;
    };
    bool have = enter(path) != INVALID_HANDLE_VALUE;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (!have) {
            // This folder is empty now, as far as it can be: leave it.
            if (level.search != INVALID_HANDLE_VALUE) {
                (void)FindClose(level.search);
            }
            // Must come before the pop, which ends `level`. With "C:\a" as the folder, "C:\a\b" is
            // cut back to 4 characters.
            path.resize(level.length);
            levels.pop_back();
            // The removal stands first so that an earlier failure cannot skip it.
            removed_all = RemoveDirectoryW(path.c_str()) && removed_all;
            if (!levels.empty()) {
                path.resize(levels.back().length);
                have = FindNextFileW(levels.back().search, &found) != 0;
            }
            continue;
        }
        if (!is_dot_name(found.cFileName)) {
            path.resize(level.length);
            path += L'\\';
            path += found.cFileName;
            bool const folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            bool const link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            if (folder && !link) {
                // The push inside may move the stack's storage and leave `level` dangling, so the
                // loop starts over without using it again.
                have = enter(path) != INVALID_HANDLE_VALUE;
                continue;
            }
            removed_all = remove_entry(path, found.dwFileAttributes) && removed_all;
        }
        have = FindNextFileW(level.search, &found) != 0;
    }
    return removed_all;
}

void remove_leftovers(std::wstring const& folder)
{
    WIN32_FIND_DATAW found;
    HANDLE const search = FindFirstFileExW((folder + L"~*.tmp").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if (!is_temporary_name(found.cFileName) || temporary_owner_may_run(found.cFileName)) {
            // In a do-while this still runs the condition, which fetches the next entry.
            continue;
        }
        std::wstring const path = folder + found.cFileName;
        bool const tree = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                          && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        // What cannot go now stays for the next worker.
        (void)(tree ? remove_tree(path) : remove_entry(path, found.dwFileAttributes));
    } while (FindNextFileW(search, &found));
    (void)FindClose(search);
}
