#ifndef EXEXTRA_WORKER_COMMIT_H
#define EXEXTRA_WORKER_COMMIT_H

#include <windows.h>

#include <string>

#include "output/beneath.h"
#include "output/disk_reserve.h"
#include "output/temporary_name.h"
#include "request/work_progress.h"
#include "source/paths.h"

// How a worker's output becomes the destination: written under a temporary
// name, flushed, and renamed through its open handle, so that nobody can
// swap it meanwhile and no existing file or folder is ever replaced.

// Paths come from the host: a named pipe's server behind one of them learns
// nothing of the worker's identity, which is the host's.
DWORD const PATH_OPEN_FLAGS = SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS;

// The folder `folder` names, the one path of a destination that is
// followed: the sweep, the check for the destination and the temporary file
// or folder all go through this handle, which may list, make entries, and
// flush. INVALID_HANDLE_VALUE when it cannot be opened or is not a folder.
HANDLE open_destination_folder(WidePath const& folder);

// Whether nothing is named `element` in `folder`; the final rename checks again.
bool is_free_beneath(HANDLE folder, std::wstring const& element);

// A new file or folder under a temporary name in `folder`, so that the final
// rename stays on one volume, made by create_beneath; a taken name is tried
// again with another. INVALID_HANDLE_VALUE on failure.
HANDLE create_temporary_beneath(HANDLE folder, BeneathKind kind, ACCESS_MASK access, ULONG share);

// Writes all of `data`, within the volume's reserve.
bool write_all(HANDLE file, unsigned char const* data, DWORD size, DiskReserve& reserve, WorkProgress& progress);

// While the mark is on, closing the file deletes it, and so does the end of
// a worker that is killed in the middle of the work.
bool mark_for_deletion(HANDLE file, bool marked);

// The open file or folder takes the name `destination`, which must be free.
bool rename_handle(HANDLE handle, WidePath const& destination);

// Renames `file` while its deletion mark still stands, so that a worker
// killed at any moment leaves nothing: before the rename the temporary file
// goes, after it the destination. A file system that refuses to rename a
// file marked for deletion gets the mark cleared first (`marked` says what
// holds), and put back should the rename fail; a worker killed between the
// two leaves its temporary file for the next worker to remove.
bool rename_marked(HANDLE file, WidePath const& destination, bool& marked);

// Writes a file's or folder's data and metadata out of the system's cache;
// where the system can (Windows 8 and later) without the storage device's
// own cache, which one full flush at the end of a request commits for every
// file at once: a full flush of each would wait for the device every time.
bool flush_without_device_sync(HANDLE handle);

// Commits the entries of `folder`, a handle open for writing, to the disk
// where the file system lets a folder be flushed (NTFS, FAT, exFAT and ReFS
// do); where it does not, a power cut may lose a new name while the data stay.
void flush_folder(HANDLE folder);

#endif
