#ifndef EXEXTRA_WORKER_DISK_RESERVE_H
#define EXEXTRA_WORKER_DISK_RESERVE_H

#include <windows.h>

// Keeps an extraction from filling its volume: each write asks first, and
// is refused when it would leave less free space than the reserve, which is
// 5% of the volume, at most 256 MiB.
//
// The system is asked for the free space at the start, then again after
// every QUERY_INTERVAL_BYTES written and whenever the reserve comes near;
// in between the estimate is the space free at the last query less what was
// written since, so other writers are seen within one interval and this
// one's own writes always.
//
// Every file and folder made costs the disk at least one cluster beside its
// data (a small file's tail fills one, an empty one may take one), and on
// NTFS a record in its file table: a tree of empty entries stops at the
// reserve like a bomb of data.
class DiskReserve {
public:
    static ULONGLONG const LARGEST_RESERVE_BYTES = 256ull * 1024 * 1024;
    static ULONGLONG const QUERY_INTERVAL_BYTES = 16ull * 1024 * 1024;

    // `folder` names the destination's folder, with its trailing separator,
    // and must outlive the object; `handle` is that folder, open. False when
    // the volume cannot be asked.
    bool start(wchar_t const* folder, HANDLE handle);

    // True when `size` more bytes may be written.
    bool allow(ULONGLONG size);
    // True when one more file or folder may be made.
    bool allow_entry() { return allow(entry_cost); }

private:
    bool query();

    wchar_t const* folder = nullptr;
    ULONGLONG entry_cost = 0;
    ULONGLONG reserve = 0;
    ULONGLONG free_at_query = 0;
    ULONGLONG written_since_query = 0;
};

#endif
