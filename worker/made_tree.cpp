#include "made_tree.h"

#include <functional>

#include "commit.h"
#include "failure.h"
#include "handle.h"

namespace {

// Folders: to list, to make entries in, to flush (write data), to set their
// time. No delete sharing, so that nobody can rename or replace one while
// it is held.
ACCESS_MASK const FOLDER_ACCESS =
    FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES
    | FILE_WRITE_ATTRIBUTES;
ULONG const FOLDER_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Files are shared for reading only: a hard link's copy reads one while it
// may still be on its way to the disk.
ACCESS_MASK const FILE_ACCESS = GENERIC_WRITE;
ULONG const FILE_SHARE = FILE_SHARE_READ;
// Folder handles held at once; others are opened again when needed. Entries
// mostly come folder by folder, so few are ever opened twice, and a tree of
// fewer folders is finished without opening any again: under Wine each open
// walks the whole path, which costs tens of milliseconds a thousand deep.
size_t const HELD_FOLDER_LIMIT = 1024;

std::vector<std::wstring> elements_of(std::wstring const& relative)
{
    std::vector<std::wstring> elements;
    size_t start = 0;
    for (;;) {
        size_t const end = relative.find(L'\\', start);
        elements.push_back(relative.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos) {
            return elements;
        }
        start = end + 1;
    }
}

// Windows compares names without regard to case: so does the record, the
// same way whatever the locale.
std::wstring comparison_key(std::wstring const& name)
{
    std::wstring key(name.size(), L'\0');
    if (!name.empty()
        && LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.c_str(), static_cast<int>(name.size()), &key[0],
                         static_cast<int>(key.size()), nullptr, nullptr, 0)
               == 0) {
        return name;
    }
    return key;
}

} // namespace

size_t MadeTree::KeyHash::operator()(Key const& key) const
{
    return std::hash<std::wstring>()(key.name) * 31 + key.parent;
}

MadeTree::MadeTree(HANDLE root, DiskReserve& reserve, WorkProgress& progress)
    : root(root), reserve(reserve), progress(progress)
{
    records.push_back({0, std::wstring(), KIND_FOLDER, {}, root, 0, false, {}});
}

MadeTree::~MadeTree()
{
    close_folders();
}

void MadeTree::close_folders()
{
    // A folder finished is closed already; its place here stays till now.
    for (size_t index : held) {
        close_handle(records[index].handle, INVALID_HANDLE_VALUE);
    }
    held.clear();
}

void MadeTree::hold(size_t index, HANDLE handle)
{
    records[index].handle = handle;
    records[index].last_use = ++clock;
    held.push_back(index);
    if (held.size() <= HELD_FOLDER_LIMIT) {
        return;
    }
    // The least recently used goes; never the one just taken.
    size_t oldest = 0;
    for (size_t at = 1; at < held.size(); ++at) {
        if (records[held[at]].last_use < records[held[oldest]].last_use) {
            oldest = at;
        }
    }
    close_handle(records[held[oldest]].handle, INVALID_HANDLE_VALUE);
    held[oldest] = held.back();
    held.pop_back();
}

HANDLE MadeTree::reopen(size_t index, HANDLE parent)
{
    Record const& record = records[index];
    HANDLE folder = open_beneath(parent, record.name, BENEATH_FOLDER, FOLDER_ACCESS, FOLDER_SHARE);
    FileIdentity identity;
    DWORD attributes = 0;
    // A link or another folder in its place is not the folder made.
    if (folder == INVALID_HANDLE_VALUE) {
        (void)failed(reason_of_destination_error(GetLastError()));
    } else if (!identity_of(folder, identity, attributes) || !same_identity(identity, record.identity)
               || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        close_handle(folder, INVALID_HANDLE_VALUE);
        (void)failed(ERROR_ACCESS_DENIED);
    }
    return folder;
}

HANDLE MadeTree::folder_handle(size_t index)
{
    if (records[index].handle != INVALID_HANDLE_VALUE) {
        records[index].last_use = ++clock;
        return records[index].handle;
    }
    // Down from the nearest folder still held; each newly held one is the
    // newest, so that none of the chain goes before its child is open.
    std::vector<size_t> chain;
    for (size_t at = index; records[at].handle == INVALID_HANDLE_VALUE; at = records[at].parent) {
        chain.push_back(at);
    }
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
        HANDLE const folder = reopen(*at, records[records[*at].parent].handle);
        if (folder == INVALID_HANDLE_VALUE) {
            return INVALID_HANDLE_VALUE;
        }
        hold(*at, folder);
        progress.report();
    }
    return records[index].handle;
}

bool MadeTree::find(size_t folder, std::wstring const& element, size_t& child) const
{
    auto const found = children.find(Key{folder, comparison_key(element)});
    if (found == children.end()) {
        return false;
    }
    child = found->second;
    return true;
}

bool MadeTree::step(size_t folder, std::wstring const& element, bool named, FILETIME const* time, size_t& child)
{
    if (find(folder, element, child)) {
        Record& record = records[child];
        // A file in the way, another spelling of the folder, or a folder
        // named twice.
        if (record.kind == KIND_FILE || record.name != element || (named && record.kind == KIND_FOLDER)) {
            return failed(EXEXTRA_ERROR_DUPLICATE_ENTRY);
        }
        if (named) {
            record.kind = KIND_FOLDER;
            record.has_time = time != nullptr;
            record.time = time != nullptr ? *time : FILETIME();
        }
        return true;
    }
    HANDLE const parent = folder_handle(folder);
    if (parent == INVALID_HANDLE_VALUE || !reserve.allow_entry()) {
        return false;
    }
    HANDLE made = create_beneath(parent, element, BENEATH_FOLDER, FOLDER_ACCESS, FOLDER_SHARE);
    Record record = {folder, element, named ? KIND_FOLDER : KIND_IMPLIED_FOLDER, {}, INVALID_HANDLE_VALUE, 0,
                     named && time != nullptr, named && time != nullptr ? *time : FILETIME()};
    DWORD attributes = 0;
    if (made == INVALID_HANDLE_VALUE || !identity_of(made, record.identity, attributes)) {
        (void)failed(reason_of_destination_error(GetLastError()));
        close_handle(made, INVALID_HANDLE_VALUE);
        return false;
    }
    child = records.size();
    records.push_back(record);
    children.emplace(Key{folder, comparison_key(element)}, child);
    hold(child, made);
    progress.report();
    return true;
}

bool MadeTree::parent_of(std::vector<std::wstring> const& elements, size_t& folder)
{
    folder = 0;
    for (size_t at = 0; at + 1 < elements.size(); ++at) {
        if (!step(folder, elements[at], false, nullptr, folder)) {
            return false;
        }
    }
    return true;
}

bool MadeTree::make_folder(std::wstring const& relative, FILETIME const* time)
{
    std::vector<std::wstring> const elements = elements_of(relative);
    size_t folder = 0;
    size_t made = 0;
    return parent_of(elements, folder) && step(folder, elements.back(), true, time, made);
}

HANDLE MadeTree::create_file(std::wstring const& relative)
{
    std::vector<std::wstring> const elements = elements_of(relative);
    size_t folder = 0;
    size_t taken = 0;
    if (!parent_of(elements, folder)) {
        return INVALID_HANDLE_VALUE;
    }
    if (find(folder, elements.back(), taken)) {
        (void)failed(EXEXTRA_ERROR_DUPLICATE_ENTRY);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE const parent = folder_handle(folder);
    if (parent == INVALID_HANDLE_VALUE || !reserve.allow_entry()) {
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = create_beneath(parent, elements.back(), BENEATH_FILE, FILE_ACCESS, FILE_SHARE);
    Record record = {folder, elements.back(), KIND_FILE, {}, INVALID_HANDLE_VALUE, 0, false, {}};
    DWORD attributes = 0;
    // Its number, so that a hard link's copy knows it again.
    if (file == INVALID_HANDLE_VALUE || !identity_of(file, record.identity, attributes)) {
        (void)failed(reason_of_destination_error(GetLastError()));
        close_handle(file, INVALID_HANDLE_VALUE);
    }
    if (file != INVALID_HANDLE_VALUE) {
        children.emplace(Key{folder, comparison_key(elements.back())}, records.size());
        records.push_back(record);
    }
    return file;
}

HANDLE MadeTree::open_file(std::wstring const& relative)
{
    std::vector<std::wstring> const elements = elements_of(relative);
    size_t at = 0;
    for (std::wstring const& element : elements) {
        if (!find(at, element, at) || records[at].name != element) {
            // A hard link to no file this archive holds has nothing to copy.
            (void)failed(EXEXTRA_ERROR_SPECIAL_ENTRY);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (records[at].kind != KIND_FILE) {
        (void)failed(EXEXTRA_ERROR_SPECIAL_ENTRY);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE const folder = folder_handle(records[at].parent);
    if (folder == INVALID_HANDLE_VALUE) {
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = open_beneath(folder, records[at].name, BENEATH_FILE, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    FileIdentity identity;
    DWORD attributes = 0;
    // Only the file made, never a link or what a link points to.
    if (file == INVALID_HANDLE_VALUE) {
        (void)failed(reason_of_destination_error(GetLastError()));
    } else if (!identity_of(file, identity, attributes) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
               || !same_identity(identity, records[at].identity)) {
        close_handle(file, INVALID_HANDLE_VALUE);
        (void)failed(ERROR_ACCESS_DENIED);
    }
    return file;
}

bool MadeTree::finish_folders()
{
    // Each folder's entries, then the folder: its time is set after
    // everything in it is made. A folder no longer held is opened relative
    // to its parent, which is open on the way down.
    std::vector<std::vector<size_t>> contents(records.size());
    for (size_t index = 1; index < records.size(); ++index) {
        if (records[index].kind != KIND_FILE) {
            contents[records[index].parent].push_back(index);
        }
    }
    struct Visit {
        size_t index;
        size_t next;
    };
    std::vector<Visit> path = {{0, 0}};
    bool finished = true;
    while (finished && !path.empty()) {
        Visit& visit = path.back();
        if (visit.next < contents[visit.index].size()) {
            size_t const child = contents[visit.index][visit.next++];
            if (records[child].handle == INVALID_HANDLE_VALUE) {
                records[child].handle = reopen(child, records[visit.index].handle);
            }
            finished = records[child].handle != INVALID_HANDLE_VALUE;
            path.push_back({child, 0});
            continue;
        }
        Record& record = records[visit.index];
        if (visit.index != 0) {
            finished = ((!record.has_time || SetFileTime(record.handle, nullptr, nullptr, &record.time))
                        && flush_without_device_sync(record.handle))
                       || failed(reason_of_write_error(GetLastError()));
            close_handle(record.handle, INVALID_HANDLE_VALUE);
            progress.report();
        }
        path.pop_back();
    }
    // What a failure left open on the way, and what was never reached.
    for (Visit const& visit : path) {
        if (visit.index != 0) {
            close_handle(records[visit.index].handle, INVALID_HANDLE_VALUE);
        }
    }
    close_folders();
    return finished;
}
