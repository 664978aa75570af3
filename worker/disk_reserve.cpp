#include "disk_reserve.h"

namespace {

ULONGLONG const RESERVE_DIVISOR = 20; // 5%

} // namespace

bool DiskReserve::start(wchar_t const* folder_path)
{
    folder = folder_path;
    ULARGE_INTEGER available = {};
    ULARGE_INTEGER total = {};
    if (!GetDiskFreeSpaceExW(folder, &available, &total, nullptr)) {
        return false;
    }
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
        return false;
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
        return false;
    }
    written_since_query += size;
    return true;
}
