/*
 * Judges what lies at a destination and returns the first problem as text, or an empty string when
 * there is none. A link is refused before the two cases part: a file destination goes through one
 * file check, while a folder is listed as a tree whose entries are tested for links and, if not
 * folders, sent through that same check. That check starts from attributes already gathered, then
 * opens the file, so that its type and number of names come from the handle.
 */
#include "output_check.h"

#include <vector>

#include "fuzz_files.h"
#include "handle.h"

namespace {

// Opened without following a link and without reading, so that no kind of
// file can block the check.
std::string check_regular_file(std::wstring const& path, DWORD attributes)
{
    if (is_link(attributes)) {
        return "a link";
    }
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        return "a device";
    }
    // The flags open a link itself instead of its target and let a folder open too, so a path that
    // has changed since it was listed is still caught by the attribute test below.
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return "a file that cannot be opened (error " + std::to_string(GetLastError()) + ")";
    }
    std::string problem;
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        problem = "not a disk file";
    } else if (!GetFileInformationByHandle(file, &information)) {
        problem = "a file whose information cannot be read";
    } else if ((information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        problem = "a file that opens as a folder or a link";
    } else if (information.nNumberOfLinks != 1) {
        problem = "a file of " + std::to_string(information.nNumberOfLinks) + " names (a hard link)";
    }
    close_handle(file, INVALID_HANDLE_VALUE);
    return problem;
}

} // namespace

std::string check_output(std::wstring const& destination, DWORD attributes, bool folder)
{
    std::wstring const path = extended(destination);
    bool const is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (is_link(attributes)) {
        return "the destination is a link";
    }
    if (!folder) {
        std::string const problem = is_folder ? "a folder" : check_regular_file(path, attributes);
        return problem.empty() ? problem : "the destination is " + problem;
    }
    if (!is_folder) {
        return "the destination is a file, not a folder";
    }
    std::vector<TreeEntry> entries;
    if (!list_tree(path, entries)) {
        return "the destination cannot be listed in full";
    }
    for (TreeEntry const& entry : entries) {
        std::string problem;
        if (is_link(entry.attributes)) {
            problem = "a link";
        } else if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            problem = check_regular_file(entry.path, entry.attributes);
        }
        if (!problem.empty()) {
            // Cuts the listed root off, so the message shows only the part below the destination.
            return problem + " inside the destination: " + utf8_of(entry.path.substr(path.size()));
        }
    }
    return std::string();
}
