#ifndef EXEXTRA_WORKER_BENEATH_H
#define EXEXTRA_WORKER_BENEATH_H

#include <windows.h>

#include <string>
#include <vector>

// What lies in a folder, reached through the folder's own handle one element
// at a time: no path is resolved again after the folder was opened, so
// nothing that someone swaps in between two calls can redirect the next one,
// and no link is ever followed.
//
// Every open names the object itself, never a link's target
// (FILE_OPEN_REPARSE_POINT), and a handle that turns out to be a link is
// refused. Wine follows a Unix symbolic link all the same and hands out the
// target; such a handle then carries the target's name, which is how it is
// told apart (is_named_beneath).

enum BeneathKind { BENEATH_FOLDER, BENEATH_FILE, BENEATH_EITHER };

// What a folder's listing says of one entry.
struct ListedEntry {
    std::wstring name;
    DWORD attributes;
    ULONGLONG file_id; // 0 where the file system has no file ids
};

// A file's number on its volume (the file id a listing gives).
struct FileIdentity {
    ULONGLONG index;
};

// A new `element` of `folder`, made by this call: never one that exists, not
// even a dangling link. INVALID_HANDLE_VALUE with the thread's last error on
// failure (ERROR_FILE_EXISTS for a name that is taken).
HANDLE create_beneath(HANDLE folder, std::wstring const& element, BeneathKind kind, ACCESS_MASK access, ULONG share);

// The existing `element` of `folder`, as it is: a link is opened as the link.
// INVALID_HANDLE_VALUE with the thread's last error on failure.
HANDLE open_beneath(HANDLE folder, std::wstring const& element, BeneathKind kind, ACCESS_MASK access, ULONG share);

// The file's number and attributes; cheap where names are not (under Wine a
// handle's name or volume costs a walk of its whole path).
bool identity_of(HANDLE handle, FileIdentity& identity, DWORD& attributes);
bool same_identity(FileIdentity const& left, FileIdentity const& right);

// The path of `handle` within its volume, as the system names it; under Wine
// that is the path a followed link led to.
bool name_of(HANDLE handle, std::wstring& name);

// Whether `child`, opened as `element` of the folder whose name is
// `folder_name`, is that very entry and not a link or what a link points to.
bool is_named_beneath(std::wstring const& folder_name, HANDLE child, std::wstring const& element);

// The entries of `folder` whose names match `mask` (wildcards as the system
// takes them; null for all), "." and ".." aside, read whole before anything
// in it changes. False when the folder cannot be read.
bool list_folder(HANDLE folder, wchar_t const* mask, std::vector<ListedEntry>& entries);

// Deletes the object behind `handle` once the handle closes; a read-only
// file loses that attribute first.
bool delete_on_close(HANDLE handle, DWORD attributes);

#endif
