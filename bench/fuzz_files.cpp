/*
 * Converts text between UTF-16 and bytes, reads and writes whole files, and lists and removes
 * folder trees. Removal is built on listing: remove_tree finds its target in the parent's listing,
 * takes what lies below from list_tree, and that calls list_folder once per folder. The attributes
 * in those listings decide what counts as a link, and no path is queried again for them. Nothing
 * is shared between calls. File operations report failure by returning false, the conversions by
 * an empty string.
 */
#include "fuzz_files.h"

#include "handle.h"

std::wstring widen(std::string const& utf8)
{
    // The API treats a source length of 0 as an error, so empty text is answered here.
    if (utf8.empty()) {
        return std::wstring();
    }
    // The first call only measures and the second fills. The source length is passed explicitly,
    // so no terminator is counted or written.
    int const length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(length > 0 ? static_cast<size_t>(length) : 0, L'\0');
    if (length > 0) {
        (void)MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &text[0], length);
    }
    return text;
}

namespace {

std::string encode(std::wstring const& text, UINT code_page)
{
    if (text.empty()) {
        return std::string();
    }
    // Both last arguments have to be null for CP_UTF8. In another code page, a character it lacks
    // is replaced without any sign to the caller.
    int const length = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string bytes(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        (void)WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), &bytes[0], length,
                                  nullptr, nullptr);
    }
    return bytes;
}

} // namespace

std::string utf8_of(std::wstring const& text)
{
    return encode(text, CP_UTF8);
}

std::string in_code_page(std::wstring const& text)
{
    return encode(text, CP_ACP);
}

// Normalised first: the extended form takes ".." literally.
std::wstring extended(std::wstring const& path)
{
    // A path that has the prefix passes unchanged, so extending twice is harmless: remove_tree
    // extends its path and list_folder extends it again.
    if (path.compare(0, 4, L"\\\\?\\") == 0) {
        return path;
    }
    // With no buffer the call returns the size including the terminator, with one the length
    // without it: "C:\a" gives 5, then 4. A second result not below the first means the path did
    // not fit, and the path is returned as it came.
    DWORD const needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(needed, L'\0');
    DWORD const length = needed == 0 ? 0 : GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
    if (length == 0 || length >= needed) {
        return path;
    }
    full.resize(length);
    return L"\\\\?\\" + full;
}

bool read_whole_file(std::wstring const& path, std::string& data)
{
    // Sharing for reading alone makes the open fail while another handle has the file open for
    // writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Cleared only once the file is open: a failed open leaves the caller's data as it was, a
    // failed read leaves the part read so far.
    data.clear();
    bool read_all = true;
    char buffer[65536];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &read, nullptr)) {
            read_all = false;
            break;
        }
        // A successful read of 0 bytes is the end of the file.
        if (read == 0) {
            break;
        }
        data.append(buffer, read);
    }
    close_handle(file, INVALID_HANDLE_VALUE);
    return read_all;
}

bool write_whole_file(std::wstring const& path, std::string const& data)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    // Creating the file is all an empty input needs. Otherwise the count must match too, so a
    // short write is reported as a failure.
    bool const whole = data.empty()
        || (WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size());
    close_handle(file, INVALID_HANDLE_VALUE);
    return whole;
}

bool list_folder(std::wstring const& folder, std::vector<FolderEntry>& entries)
{
    entries.clear();
    WIN32_FIND_DATAW found;
    HANDLE const search = FindFirstFileExW((extended(folder) + L"\\*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    do {
        std::wstring const name = found.cFileName;
        if (name != L"." && name != L"..") {
            entries.push_back({name, found.dwFileAttributes});
        }
    } while (FindNextFileW(search, &found));
    // Read before FindClose, which may change the last error. Any other code means the listing
    // broke off, and the entries found so far stay in the list.
    bool const complete = GetLastError() == ERROR_NO_MORE_FILES;
    (void)FindClose(search);
    return complete;
}

bool is_link(DWORD attributes)
{
    // Covers every kind of reparse point, symbolic links and junctions among them.
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool list_tree(std::wstring const& folder, std::vector<TreeEntry>& entries)
{
    entries.clear();
    bool complete = true;
    std::vector<std::wstring> pending{folder};
    std::vector<FolderEntry> listed;
    // A stack of its own: a tree may be as deep as a path is long.
    while (!pending.empty()) {
        std::wstring const current = pending.back();
        pending.pop_back();
        // The call stands left of the && so that the remaining folders are still listed after one
        // has failed.
        complete = list_folder(current, listed) && complete;
        for (FolderEntry const& entry : listed) {
            std::wstring const path = current + L"\\" + entry.name;
            entries.push_back({path, entry.attributes});
            // A link to a folder is listed but never entered, so the walk stays inside the tree
            // and cannot loop.
            if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_link(entry.attributes)) {
                pending.push_back(path);
            }
        }
    }
    return complete;
}

namespace {

bool remove_one(std::wstring const& path, DWORD attributes, unsigned& links)
{
    // A link that stays also keeps its parent folders, since RemoveDirectoryW refuses a folder
    // that is not empty.
    if (is_link(attributes)) {
        ++links;
        return false;
    }
    // DeleteFileW refuses a read-only file, so the attribute goes first.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        (void)SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(path.c_str()) != 0
                                                         : DeleteFileW(path.c_str()) != 0;
}

} // namespace

bool remove_tree(std::wstring const& path, unsigned& links)
{
    std::wstring const full = extended(path);
    // The attributes of the name itself come from its parent's listing: a
    // query of the name follows a link under Wine.
    size_t const separator = full.find_last_of(L'\\');
    std::vector<FolderEntry> siblings;
    if (separator == std::wstring::npos || !list_folder(full.substr(0, separator), siblings)) {
        return false;
    }
    for (FolderEntry const& sibling : siblings) {
        // Compared without regard to case, as Windows matches file names.
        if (lstrcmpiW(sibling.name.c_str(), full.c_str() + separator + 1) != 0) {
            continue;
        }
        bool removed_all = true;
        if ((sibling.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_link(sibling.attributes)) {
            std::vector<TreeEntry> entries;
            removed_all = list_tree(full, entries);
            // Children come after their folder in the list: backwards, each
            // folder is empty by the time it is removed.
            for (size_t index = entries.size(); index > 0; --index) {
                // remove_one stands first so that each entry is tried, even after an earlier one
                // could not be removed.
                removed_all = remove_one(entries[index - 1].path, entries[index - 1].attributes, links) && removed_all;
            }
        }
        return remove_one(full, sibling.attributes, links) && removed_all;
    }
    return true; // nothing of that name
}
