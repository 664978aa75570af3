#include "output/tree.h"

#include <string>
#include <vector>

#include "handle.h"
#include "output/beneath.h"
#include "output/temporary_name.h"

namespace {

ULONG const SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A folder being emptied: its handle, its attributes, what its listing
// showed, and what the system names it, asked when first needed.
struct Level {
    HANDLE folder;
    DWORD attributes;
    std::vector<ListedEntry> entries;
    size_t next;
    std::wstring name;
};

bool is_link(DWORD attributes)
{
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool is_folder(DWORD attributes)
{
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Whether `child`, opened as `entry` of `level`, is that entry itself: a
// link exactly when the listing said so, and the file the listing showed.
// A folder swapped for a link after the listing is told by its file id; a
// link to a file, which Wine lists as a file with its target's id, only by
// the name the handle carries. Names are the dear check under Wine (a walk
// of the whole path), so folders with an id go without it.
bool is_listed_entry(Level& level, HANDLE child, ListedEntry const& entry, DWORD& attributes)
{
    FileIdentity identity;
    if (!identity_of(child, identity, attributes)) {
        return false;
    }
    bool const link = is_link(entry.attributes);
    if (is_link(attributes) != link || (!link && entry.file_id != 0 && identity.index != entry.file_id)) {
        return false;
    }
    bool const folder = is_folder(entry.attributes) && !link;
    if (folder && entry.file_id != 0) {
        return true;
    }
    return (!level.name.empty() || name_of(level.folder, level.name)) && is_named_beneath(level.name, child, entry.name);
}

// A file, or a link of either kind, deleted through its own handle.
bool remove_leaf(Level& level, ListedEntry const& entry)
{
    BeneathKind const kind = is_link(entry.attributes) ? BENEATH_EITHER : BENEATH_FILE;
    HANDLE child = open_beneath(level.folder, entry.name, kind, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                SHARE_ALL);
    if (child == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD attributes = 0;
    bool const removed = is_listed_entry(level, child, entry, attributes) && delete_on_close(child, attributes);
    close_handle(child, INVALID_HANDLE_VALUE);
    return removed;
}

// Opens the folder `entry` of `level` and puts it on the stack to be emptied.
bool enter(Level& level, ListedEntry const& entry, std::vector<Level>& levels)
{
    if (levels.size() >= LONGEST_REMOVAL_DEPTH) {
        return false;
    }
    Level child = {INVALID_HANDLE_VALUE, 0, {}, 0, std::wstring()};
    child.folder = open_beneath(level.folder, entry.name, BENEATH_FOLDER,
                                DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (child.folder == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (!is_listed_entry(level, child.folder, entry, child.attributes)
        || !list_folder(child.folder, nullptr, child.entries)) {
        close_handle(child.folder, INVALID_HANDLE_VALUE);
        return false;
    }
    levels.push_back(std::move(child));
    return true;
}

// Removes `entry` of `top` and, for a folder, everything in it: depth
// first, with a stack of its own, as deep as the tree goes.
bool remove_entry(Level& top, ListedEntry const& entry, WorkProgress& progress)
{
    progress.report();
    if (is_link(entry.attributes) || !is_folder(entry.attributes)) {
        return remove_leaf(top, entry);
    }
    std::vector<Level> levels;
    if (!enter(top, entry, levels)) {
        return false;
    }
    bool removed_all = true;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.entries.size()) {
            // Refused while anything stays in it.
            removed_all = delete_on_close(level.folder, level.attributes) && removed_all;
            close_handle(level.folder, INVALID_HANDLE_VALUE);
            levels.pop_back();
            continue;
        }
        ListedEntry const child = level.entries[level.next++];
        progress.report();
        if (is_folder(child.attributes) && !is_link(child.attributes)) {
            removed_all = enter(level, child, levels) && removed_all;
        } else {
            removed_all = remove_leaf(level, child) && removed_all;
        }
    }
    return removed_all;
}

// `folder` as the top of a removal, listed with `mask`.
bool top_level(HANDLE folder, wchar_t const* mask, Level& level)
{
    FileIdentity identity;
    level.folder = folder;
    level.next = 0;
    return identity_of(folder, identity, level.attributes) && list_folder(folder, mask, level.entries);
}

} // namespace

bool remove_held_tree(HANDLE& folder, WorkProgress& progress)
{
    Level top = {folder, 0, {}, 0, std::wstring()};
    bool removed_all = top_level(folder, nullptr, top);
    for (ListedEntry const& entry : top.entries) {
        removed_all = remove_entry(top, entry, progress) && removed_all;
    }
    removed_all = removed_all && delete_on_close(folder, top.attributes);
    close_handle(folder, INVALID_HANDLE_VALUE);
    return removed_all;
}

void remove_leftovers(HANDLE parent, WorkProgress& progress)
{
    Level top = {parent, 0, {}, 0, std::wstring()};
    if (!top_level(parent, L"~*.tmp", top)) {
        return;
    }
    for (ListedEntry const& entry : top.entries) {
        if (is_temporary_name(entry.name.c_str()) && temporary_owner_is_gone(entry.name.c_str())) {
            // What cannot go now stays for the next worker.
            (void)remove_entry(top, entry, progress);
        }
    }
}
