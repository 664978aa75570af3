#include "disk_reserve.h"

#include <cwchar>
#include <string>

#include "failure.h"

namespace {

ULONGLONG const RESERVE_DIVISOR = 20; // 5%
// An NTFS file record; other file systems keep their entries in the
// folder's own clusters, which the cluster per entry covers.
ULONGLONG const NTFS_RECORD_BYTES = 1024;

// The cluster of most volumes, for one that will not say.
ULONGLONG const COMMON_CLUSTER_BYTES = 4096;

// What one more file or folder costs on the volume of `folder`, open as `handle`.
ULONGLONG cost_of_entry(wchar_t const* folder, HANDLE handle)
{
    std::wstring root(std::wcslen(folder) + 1, L'\0');
    DWORD sectors_per_cluster = 0;
    DWORD bytes_per_sector = 0;
    DWORD free_clusters = 0;
    DWORD clusters = 0;
    if (!GetVolumePathNameW(folder, &root[0], static_cast<DWORD>(root.size()))
        || !GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster, &bytes_per_sector, &free_clusters, &clusters)) {
        return COMMON_CLUSTER_BYTES + NTFS_RECORD_BYTES;
    }
    ULONGLONG cost = static_cast<ULONGLONG>(sectors_per_cluster) * bytes_per_sector;
    wchar_t file_system[MAX_PATH + 1] = {};
    if (GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, file_system, MAX_PATH + 1)
        && std::wcscmp(file_system, L"NTFS") == 0) {
        cost += NTFS_RECORD_BYTES;
    }
    return cost;
}

} // namespace

bool DiskReserve::start(wchar_t const* folder_path, HANDLE handle)
{
    folder = folder_path;
    ULARGE_INTEGER available = {};
    ULARGE_INTEGER total = {};
    if (!GetDiskFreeSpaceExW(folder, &available, &total, nullptr)) {
        return failed(reason_of_destination_error(GetLastError()));
    }
    entry_cost = cost_of_entry(folder, handle);
    ULONGLONG const share = total.QuadPart / RESERVE_DIVISOR;
    reserve = share < LARGEST_RESERVE_BYTES ? share : LARGEST_RESERVE_BYTES;
    free_at_query = available.QuadPart;
    written_since_query = 0;
    return true;
}

bool DiskReserve::query()
{
    ULARGE_INTEGER available = {};
    if (!GetDiskFreeSpaceExW(folder, &available, nullptr, nullptr)) {
        return failed(ERROR_WRITE_FAULT);
    }
    // The system may not count this worker's newest writes yet: trust
    // whichever of the two says less.
    ULONGLONG const estimate = free_at_query - written_since_query;
    free_at_query = available.QuadPart < estimate ? available.QuadPart : estimate;
    written_since_query = 0;
    return true;
}

bool DiskReserve::allow(ULONGLONG size)
{
    ULONGLONG const needed = reserve + written_since_query + size;
    if ((needed > free_at_query || written_since_query + size > QUERY_INTERVAL_BYTES) && !query()) {
        return false;
    }
    if (reserve + written_since_query + size > free_at_query) {
        return failed(ERROR_DISK_FULL);
    }
    written_since_query += size;
    return true;
}
