#ifndef EXEXTRA_WORKER_MADE_TREE_H
#define EXEXTRA_WORKER_MADE_TREE_H

#include <windows.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "output/beneath.h"
#include "output/disk_reserve.h"
#include "request/work_progress.h"

// What one request has made in its temporary folder, and how it makes more:
// every folder is created relative to its parent's handle and held while
// entries go into it (or opened again relative to its parent and checked to
// be the folder made), every file is created new in its folder, and nothing
// is ever reached by a path. No entry replaces another: a name made twice, a
// file and a folder at one path, and two spellings of one folder under
// Windows' case-insensitive comparison ("Dir/a" beside "dir/b") all fail.
//
// Paths are relative to the temporary folder, their elements joined by
// backslashes, as is_local_entry_name gives them.
class MadeTree {
public:
    // `root` is the held temporary folder; it stays the caller's.
    MadeTree(HANDLE root, DiskReserve& reserve, WorkProgress& progress);
    ~MadeTree();
    MadeTree(MadeTree const&) = delete;
    MadeTree& operator=(MadeTree const&) = delete;

    // The folder entry `relative`, with its entry's time where it has one;
    // its parents are made as needed.
    bool make_folder(std::wstring const& relative, FILETIME const* time);
    // A new file at `relative`, its parents made as needed, open to write;
    // INVALID_HANDLE_VALUE when it cannot be made.
    HANDLE create_file(std::wstring const& relative);
    // The file this request made at `relative`, open to read (a hard link's
    // copy); INVALID_HANDLE_VALUE when there is none or it is not the one made.
    HANDLE open_file(std::wstring const& relative);

    // Closes every folder's handle, then gives each folder its time and
    // flushes it, each after everything in it, walking the tree once.
    bool finish_folders();
    // Closes every folder's handle but the root's (before a removal or the
    // final rename, which open handles below the folder would stop).
    void close_folders();

private:
    enum Kind { KIND_FILE, KIND_IMPLIED_FOLDER, KIND_FOLDER };

    struct Record {
        size_t parent;
        std::wstring name;
        Kind kind;
        FileIdentity identity;
        HANDLE handle; // a folder's while it is held
        ULONGLONG last_use;
        bool has_time;
        FILETIME time;
    };

    // A child by its folder and its name under the comparison of names.
    struct Key {
        size_t parent;
        std::wstring name;
        bool operator==(Key const& other) const { return parent == other.parent && name == other.name; }
    };
    struct KeyHash {
        size_t operator()(Key const& key) const;
    };

    // The folder that holds the last element of `elements`, every folder
    // on the way made (as implied folders) or found; false when one is in
    // the way.
    bool parent_of(std::vector<std::wstring> const& elements, size_t& folder);
    // The folder `element` of `folder`: found, or made.
    bool step(size_t folder, std::wstring const& element, bool named, FILETIME const* time, size_t& child);
    // The child `element` of `folder` as recorded, or false.
    bool find(size_t folder, std::wstring const& element, size_t& child) const;
    // The handle of folder record `index`, opened again if it is not held.
    HANDLE folder_handle(size_t index);
    void hold(size_t index, HANDLE handle);
    // Opens folder record `index` relative to `parent` and checks it is the
    // folder made.
    HANDLE reopen(size_t index, HANDLE parent);

    HANDLE root;
    DiskReserve& reserve;
    WorkProgress& progress;
    std::vector<Record> records; // records[0] is the temporary folder
    std::unordered_map<Key, size_t, KeyHash> children;
    std::vector<size_t> held;
    ULONGLONG clock = 0;
};

#endif
